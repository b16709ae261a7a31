#include "http-client/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/logging.hpp"
#include "support/thread_start.hpp"

namespace vesk::http_client {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

std::string load_failure(std::string_view reason) { return fmt::format("libcurl could not be loaded: {}", reason); }

template <class F>
bool bind(void* handle, const char* name, F& target) {
  target = reinterpret_cast<F>(::dlsym(handle, name));
  return target != nullptr;
}

// The outcome of the one load. Never destroyed: an HTTP client held by
// another static may still call libcurl during exit.
struct Loaded {
  std::once_flag once;
  std::expected<CurlLibrary, std::string> library = std::unexpected(std::string());
};

// The table's OpenSSL entries are written out by hand (to keep OpenSSL's
// headers out of the table's); these keep them true to the real ones.
template <class Entry, class Real>
constexpr bool same_type = std::is_same_v<Entry, Real>;
static_assert(same_type<decltype(CurlOpenSsl::bio_new_file), decltype(&::BIO_new_file)>);
static_assert(same_type<decltype(CurlOpenSsl::bio_free), decltype(&::BIO_free)>);
static_assert(same_type<decltype(CurlOpenSsl::pem_read_bio_x509), decltype(&::PEM_read_bio_X509)>);
static_assert(same_type<decltype(CurlOpenSsl::x509_free), decltype(&::X509_free)>);
static_assert(same_type<decltype(CurlOpenSsl::err_clear_error), decltype(&::ERR_clear_error)>);
static_assert(same_type<decltype(CurlOpenSsl::ssl_ctx_get_cert_store), decltype(&::SSL_CTX_get_cert_store)>);
static_assert(same_type<decltype(CurlOpenSsl::x509_store_add_cert), decltype(&::X509_STORE_add_cert)>);

// All or nothing: a half-bound table would fail in the middle of a handshake.
CurlOpenSsl bind_openssl(void* handle) {
  CurlOpenSsl ssl;
  const bool all = bind(handle, "BIO_new_file", ssl.bio_new_file) && bind(handle, "BIO_free", ssl.bio_free) &&
                   bind(handle, "PEM_read_bio_X509", ssl.pem_read_bio_x509) &&
                   bind(handle, "X509_free", ssl.x509_free) && bind(handle, "ERR_clear_error", ssl.err_clear_error) &&
                   bind(handle, "SSL_CTX_get_cert_store", ssl.ssl_ctx_get_cert_store) &&
                   bind(handle, "X509_STORE_add_cert", ssl.x509_store_add_cert);
  return all ? ssl : CurlOpenSsl{};
}

Loaded& loaded() {
  static Loaded* state = new Loaded;
  return *state;
}

}  // namespace

std::expected<CurlLibrary, std::string> open_curl_library(const std::string& soname) {
  // Never closed: the libraries under libcurl keep global state (OpenSSL's
  // among them) that must not be unloaded under a live process.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(load_failure(why != nullptr ? why : soname + ": unknown error"));
  }
  CurlLibrary lib;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& target) {
    if (missing == nullptr && !bind(handle, name, target)) missing = name;
  };
  need("curl_global_init", lib.global_init);
  need("curl_easy_init", lib.easy_init);
  need("curl_easy_cleanup", lib.easy_cleanup);
  need("curl_easy_setopt", lib.easy_setopt);
  need("curl_easy_strerror", lib.easy_strerror);
  need("curl_easy_getinfo", lib.easy_getinfo);
  need("curl_multi_init", lib.multi_init);
  need("curl_multi_cleanup", lib.multi_cleanup);
  need("curl_multi_add_handle", lib.multi_add_handle);
  need("curl_multi_remove_handle", lib.multi_remove_handle);
  need("curl_multi_perform", lib.multi_perform);
  need("curl_multi_poll", lib.multi_poll);
  need("curl_multi_wakeup", lib.multi_wakeup);
  need("curl_multi_info_read", lib.multi_info_read);
  need("curl_multi_strerror", lib.multi_strerror);
  need("curl_slist_append", lib.slist_append);
  need("curl_slist_free_all", lib.slist_free_all);
  need("curl_url", lib.url);
  need("curl_url_set", lib.url_set);
  need("curl_url_get", lib.url_get);
  need("curl_url_cleanup", lib.url_cleanup);
  need("curl_url_strerror", lib.url_strerror);
  need("curl_free", lib.free);
  if (missing != nullptr) return std::unexpected(load_failure(fmt::format("{} has no {}", soname, missing)));
  // Looked up through libcurl's handle, which searches the libraries it
  // loaded: its OpenSSL, when it has one.
  lib.openssl = bind_openssl(handle);
  return lib;
}

std::expected<const CurlLibrary*, std::string> curl_library() {
  Loaded& state = loaded();
  // A caller that comes while the background load runs waits here for it.
  std::call_once(state.once, [&] {
    support::startup_trace::mark("libcurl: loading");
    state.library = open_curl_library(kSoname);
    support::startup_trace::mark("libcurl: loaded");
  });
  if (!state.library) return std::unexpected(state.library.error());
  return &*state.library;
}

std::expected<const CurlLibrary*, std::string> curl_set_up() {
  auto curl = curl_library();
  if (!curl) return curl;
  static std::once_flag once;
  std::call_once(once, [&] {
    (*curl)->global_init(CURL_GLOBAL_DEFAULT);
    support::startup_trace::mark("libcurl: set up");
  });
  return curl;
}

namespace {

// Never destroyed: it is joined by settle_curl_preload, not by the exit
// handlers, which the load itself adds to (OpenSSL registers its clean-up
// while libcurl initialises it) and which would then run while it goes on.
std::jthread*& preload_thread() {
  static std::jthread* thread = nullptr;
  return thread;
}

struct PreloadState {
  std::mutex mutex;
  bool started = false;
  bool held = false;
  std::optional<CurlPreload> asked;  // while held
};

PreloadState& preload_state() {
  static PreloadState state;
  return state;
}

// Under the state's lock.
void start_preload(PreloadState& state, CurlPreload what) {
  state.started = true;
  auto thread = support::start_thread("vesk-curl-load", [what] {
    if (what == CurlPreload::load_set_up) {
      (void)curl_set_up();
    } else {
      (void)curl_library();
    }
  });
  // No thread to be had: the first caller loads it instead.
  if (thread) preload_thread() = new std::jthread(std::move(*thread));
}

}  // namespace

void preload_curl(CurlPreload what) {
  PreloadState& state = preload_state();
  std::lock_guard lock(state.mutex);
  if (state.started) return;
  if (state.held) {
    if (!state.asked || what == CurlPreload::load_set_up) state.asked = what;
    return;
  }
  start_preload(state, what);
}

void hold_curl_preload() {
  PreloadState& state = preload_state();
  std::lock_guard lock(state.mutex);
  if (!state.started) state.held = true;
}

void release_curl_preload() {
  PreloadState& state = preload_state();
  std::lock_guard lock(state.mutex);
  if (!state.held) return;
  state.held = false;
  if (state.asked && !state.started) start_preload(state, *state.asked);
}

void settle_curl_preload() {
  static std::once_flag settled;
  std::call_once(settled, [] {
    if (std::jthread* thread = preload_thread(); thread != nullptr && thread->joinable()) thread->join();
  });
}

}  // namespace vesk::http_client
