// Streaming HTTP client on libcurl, shared by every component that talks to a
// server (above all the wire client of the model providers). `send` returns as
// soon as the response headers are in; the body is then pulled piece by piece
// by its consumer, so a reply can be decoded while it streams. Every wait takes
// a CancelToken and ends within milliseconds of a cancel; errors are values.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel_token.hpp"

namespace vesk::http_client {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// Headers in the order they were given or received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// The first value of `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Only these headers go out, plus Host and Content-Length (HTTP/2: their
// pseudo-header forms); no Accept, Content-Type, Expect or User-Agent is added.
struct HttpRequest {
  std::string method = "GET";
  std::string url;           // http:// or https://
  HttpHeaders headers = {};  // sent in this order, duplicates included
  std::string body = {};     // sent with a Content-Length when not empty (or when the method is POST, PUT or PATCH)
  // Replaces the client's stream_idle_timeout for this request alone (zero:
  // none), for a stream that may rightly stay silent for long.
  std::optional<std::chrono::milliseconds> idle_timeout = {};
};

enum class HttpErrorKind {
  invalid_request,  // bad header, method or URL: nothing was sent
  connect,          // DNS, refused, unreachable, proxy, TLS handshake or certificate
  timeout,          // connect timeout, or the stream idle timeout ran out
  send,             // the connection failed before the response headers were in
  receive,          // the connection failed while the body was being read
  cancelled,        // the caller's CancelToken fired
  other,            // anything else (a malformed response, out of memory, …)
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // short, lower-case start, with curl's own description; never header values
};

// Lower-case name of the kind ("connect", "timeout", …).
std::string_view to_string(HttpErrorKind kind);

struct HttpProxy {
  // http://host:port, https://host:port, socks4://, socks4a://, socks5:// or
  // socks5h:// (the proxy resolves names).
  std::string url;
  std::optional<std::string> username = {};
  std::optional<std::string> password = {};
};

struct HttpClientSettings {
  // PEM file whose certificates are trusted in addition to the system roots.
  std::optional<std::string> extra_ca_file = {};
  // Where the system roots are read from; empty means the platform bundle
  // libcurl was built with. Meant for unusual installs and for tests.
  std::optional<std::string> system_ca_file = {};
  // A proxy for every request. Without one, the usual http_proxy / https_proxy
  // / no_proxy environment variables apply unless proxy_from_environment is off.
  std::optional<HttpProxy> proxy = {};
  bool proxy_from_environment = true;
  // Offer HTTP/2 in the TLS handshake; plain http:// stays HTTP/1.1.
  bool http2 = true;
  bool tcp_keepalive = true;
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
  // Limit on establishing a connection (TCP, proxy and TLS); unset leaves libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout = {};
  // A request or body that moves no byte for this long fails as a timeout, so a
  // dead peer cannot hang a turn. Zero turns the limit off.
  std::chrono::milliseconds stream_idle_timeout{std::chrono::seconds(300)};
};

class HttpClient;
namespace detail {
struct HttpTransfer;
struct HttpClientState;
}  // namespace detail

// A response whose headers are in. Its body is read with read_some/read_all by
// one consumer at a time; destroying it ends the transfer at once (the
// connection is closed unless the body was read to its end).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const noexcept;
  // As received: names keep their case (HTTP/2 sends them lower-case).
  const HttpHeaders& headers() const noexcept;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body, or nullopt at its end. After an error every
  // later call returns the same error.
  std::expected<std::optional<std::string>, HttpError> read_some(const support::CancelToken& token);
  // The rest of the body. A body longer than max_bytes fails (kind other).
  std::expected<std::string, HttpError> read_all(const support::CancelToken& token,
                                                 std::size_t max_bytes = std::size_t(-1));

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer);
  std::unique_ptr<detail::HttpTransfer> transfer_;
};

// Held by std::shared_ptr and shared by any number of threads; keeps a few idle
// connections for reuse. Settings are fixed at creation. Making one starts
// loading libcurl in the background; when it cannot be loaded, every send
// fails (kind other) with "libcurl could not be loaded: …".
class HttpClient {
 public:
  // Fails (kind invalid_request) when the extra CA file cannot be read or
  // holds no certificate, or the proxy URL is not one of the kinds above. An
  // extra CA file is read with libcurl's OpenSSL, so it waits for libcurl to
  // load and fails (kind other) when it cannot.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientSettings settings = {});
  ~HttpClient();

  const HttpClientSettings& settings() const noexcept;

  // Sends the request and waits for the response headers. Header names and
  // values are checked first (no control characters other than tab in a value,
  // visible ASCII only); a bad one fails with invalid_request before any
  // connection is made. Any status comes back as a response, not an error.
  std::expected<HttpResponse, HttpError> send(HttpRequest request, const support::CancelToken& token) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpClientState> state);
  std::shared_ptr<detail::HttpClientState> state_;
};

// Checks one header as `send` does; the message names the header, never its value.
std::expected<void, HttpError> check_header(const HttpHeader& header);

}  // namespace vesk::http_client
