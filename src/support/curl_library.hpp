// libcurl, opened with dlopen on first need instead of linked: the library and
// the two dozen it pulls in cost every run tens of milliseconds in the dynamic
// loader, and most runs (`--version`, `--help`, local commands) never send a
// request. The HTTP client and the URL checks call libcurl only through the
// table below; <curl/curl.h> is used for its types and constants alone.
//
//   preload_curl();                      // when an HTTP client is made: loads in the background
//   auto curl = curl_library();          // before the first call: waits for that load
//   if (!curl) return error(curl.error());  // "libcurl could not be loaded: …"
//   (*curl)->easy_init();
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace vesk::support {

// The functions vesk uses, named as in libcurl without the `curl_` prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic like the original: pass longs, pointers and curl_off_t exactly as
  // libcurl reads them, since no type check stands between.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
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
};

// Starts loading libcurl on a background thread unless a load has started
// already; returns at once. The thread is joined at exit.
void preload_curl();

// The process's libcurl (soname libcurl.so.4), loaded once; waits for a load
// under way. Thread-safe. Fails, for good, with "libcurl could not be loaded:
// <reason>". curl_global_init is left to the first transfer.
std::expected<const CurlLibrary*, std::string> curl_library();

// Loads the named library and binds the table, without caching (the handle is
// never closed). For tests; everything else uses curl_library().
std::expected<CurlLibrary, std::string> open_curl_library(const std::string& soname);

}  // namespace vesk::support
