// Internals of the HTTP client: one libcurl transfer on its own multi handle,
// driven by whichever call (send, read_some) is waiting on it. Only the
// client's .cpp files include this.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/types.h>

#include "http-client/curl_library.hpp"
#include "http-client/http_client.hpp"

namespace vesk::http_client::detail {

struct HttpClientState {
  HttpClientSettings settings;
  std::vector<X509*> extra_roots;  // owned; made by libcurl's OpenSSL

  // Idle multi handles. A multi keeps the connections of finished transfers,
  // so taking one back from here reuses a warm connection to the same server;
  // each is used by one transfer (one thread) at a time.
  std::mutex mutex;
  std::vector<CURLM*> idle_multis;  // only ever filled once libcurl is loaded

  CURLM* take_multi(const CurlLibrary& curl);
  void give_back(const CurlLibrary& curl, CURLM* multi);
  ~HttpClientState();
};

struct HttpTransfer {
  std::shared_ptr<HttpClientState> client;
  const CurlLibrary* curl = nullptr;  // set before any handle is made
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // must outlive the transfer: curl reads it in place
  char error_text[CURL_ERROR_SIZE] = {};

  int status = 0;
  HttpHeaders headers;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string pending;                        // body bytes not yet handed out
  std::optional<HttpError> failure;           // sticky once set
  std::chrono::milliseconds idle_timeout{0};  // zero: no limit
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t uploaded = 0;

  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer();

  // Drives curl until the headers are in (want_body false) or a piece of body
  // is pending or the transfer ended (want_body true). Fails on cancel or when
  // the idle limit runs out.
  std::expected<void, HttpError> pump(const support::CancelToken& token, bool want_body);
  // The error the finished transfer ended with.
  HttpError curl_failure() const;
  // Points curl's header, body and progress callbacks at this transfer.
  void attach_callbacks();
  // Ends the transfer now, closing its connection if it was not complete.
  void release();
};

}  // namespace vesk::http_client::detail

namespace vesk::http_client {
// A method or header name: one or more RFC 9110 token characters.
bool is_http_token(std::string_view text);
}  // namespace vesk::http_client
