// libcurl, opened with dlopen on first need instead of linked: the library and
// the two dozen it pulls in cost every run tens of milliseconds in the dynamic
// loader, and most runs (`--version`, `--help`, local commands) never send a
// request. The HTTP client and the URL checks call libcurl only through the
// table below; <curl/curl.h> is used for its types and constants alone. The
// few OpenSSL calls that add a CA file to libcurl's roots come through the same
// table, so vesk itself links no OpenSSL either.
//
//   preload_curl();                      // when an HTTP client is made: loads in the background
//   auto curl = curl_library();          // before the first call: waits for that load
//   if (!curl) return error(curl.error());  // "libcurl could not be loaded: …"
//   (*curl)->easy_init();
//   curl_set_up();                       // before the first transfer: libcurl's global set-up, once
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>
#include <openssl/types.h>

namespace vesk::http_client {

// The OpenSSL under libcurl, for adding certificates to the store of a TLS
// context libcurl made. Bound through libcurl's own handle, so these are the
// very copy its contexts come from: a certificate made by any other copy could
// not be mixed into their stores. Null throughout when libcurl was built on
// another TLS library.
struct CurlOpenSsl {
  BIO* (*bio_new_file)(const char* path, const char* mode) = nullptr;
  int (*bio_free)(BIO*) = nullptr;
  X509* (*pem_read_bio_x509)(BIO*, X509**, int (*)(char*, int, int, void*), void*) = nullptr;
  void (*x509_free)(X509*) = nullptr;
  void (*err_clear_error)() = nullptr;
  X509_STORE* (*ssl_ctx_get_cert_store)(const SSL_CTX*) = nullptr;
  int (*x509_store_add_cert)(X509_STORE*, X509*) = nullptr;

  bool available() const noexcept { return x509_store_add_cert != nullptr; }
};

// The functions vesk uses, named as in libcurl without the `curl_` prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic like the original: pass longs, pointers and curl_off_t exactly as
  // libcurl reads them, since no type check stands between.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  CurlOpenSsl openssl;
};

enum class CurlPreload {
  load,         // load the library only
  load_set_up,  // and then run its global set-up: for a caller sure to send soon
};

// Starts loading libcurl on a background thread unless a preload has started
// already (the first call decides what it does); returns at once.
void preload_curl(CurlPreload what = CurlPreload::load);

// While held, preloads asked for are kept (the strongest of them) and start
// only when released. Loading holds the dynamic loader's lock, which every
// new thread waits for: the interactive interface holds the preload until
// its first frame is drawn, since its first request waits for a person.
void hold_curl_preload();
void release_curl_preload();

// Waits for a preload under way to end. The process's entry calls it before
// returning: exit handlers must not run while libcurl is still being loaded
// and set up (its TLS library adds exit handlers of its own meanwhile).
void settle_curl_preload();

// The process's libcurl (soname libcurl.so.4), loaded once; waits for a load
// under way. Thread-safe. Fails, for good, with "libcurl could not be loaded:
// <reason>". Its global set-up is left to curl_set_up().
std::expected<const CurlLibrary*, std::string> curl_library();

// curl_library() after curl_global_init, run once per process: what a transfer
// needs. The set-up always sets up OpenSSL (reading its configuration among
// other things), so only a run that sends anything pays for it.
std::expected<const CurlLibrary*, std::string> curl_set_up();

// Loads the named library and binds the table, without caching (the handle is
// never closed). For tests; everything else uses curl_library().
std::expected<CurlLibrary, std::string> open_curl_library(const std::string& soname);

}  // namespace vesk::http_client
