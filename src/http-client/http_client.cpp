/*
 * Implements the client's request path. `create` checks the settings and, when an extra CA file is
 * set, reads its PEM certificates through libcurl's OpenSSL into the shared client state. `send`
 * checks the method, URL and headers, then builds a libcurl easy handle from the settings and the
 * request. It attaches that handle to a multi handle taken from the state and pumps it until the
 * response headers are in. HttpResponse then owns the transfer and pulls body pieces by pumping
 * again. A failure is stored on the transfer so later reads repeat it, and `release` is called
 * once the transfer is complete, failed or cut off.
 */
#include "http-client/http_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "http-client/http_transfer.hpp"

namespace vesk::http_client {

namespace {

using detail::HttpClientState;
using detail::HttpTransfer;

// Builds an invalid_request error, the kind used for anything refused before a connection is made.
std::unexpected<HttpError> invalid(std::string message) {
  return std::unexpected(HttpError{HttpErrorKind::invalid_request, std::move(message)});
}

// Reads every PEM certificate in the file, in file order, using libcurl's OpenSSL functions; the
// returned X509 pointers end up in the client state, where add_extra_roots reads them on each TLS
// handshake.
std::expected<std::vector<X509*>, HttpError> read_certificates(const CurlOpenSsl& ssl, const std::string& path) {
  BIO* bio = ssl.bio_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    // Clears the OpenSSL error queue so the failed open does not surface later through an
    // unrelated OpenSSL call.
    ssl.err_clear_error();
    return invalid(fmt::format("cannot read the CA file {}", path));
  }
  std::vector<X509*> certs;
  while (X509* cert = ssl.pem_read_bio_x509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // The loop ends on an "no start line" error at the end of the file.
  ssl.err_clear_error();
  // The BIO is freed on both the success path and the no-certificate path below.
  ssl.bio_free(bio);
  // A readable file without a single PEM block is refused rather than silently adding no roots.
  if (certs.empty()) return invalid(fmt::format("the CA file {} holds no PEM certificate", path));
  return certs;
}

// Runs after curl loaded the system roots into the context, so the extra
// certificates join them instead of replacing them. Roots were read, so
// libcurl is loaded.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  // The user pointer is the HttpClientState that send registers as CURLOPT_SSL_CTX_DATA.
  auto* state = static_cast<HttpClientState*>(user);
  auto curl = curl_library();
  // Returning an error here makes curl abort the handshake instead of going on without the extra
  // roots.
  if (!curl) return CURLE_SSL_CERTPROBLEM;
  const CurlOpenSsl& ssl = (*curl)->openssl;
  X509_STORE* store = ssl.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Each extra root is added without checking the result, so a duplicate does not stop the loop.
  for (X509* cert : state->extra_roots) ssl.x509_store_add_cert(store, cert);
  ssl.err_clear_error();  // a certificate already in the store is no failure
  return CURLE_OK;
}

// Reported when libcurl's OpenSSL is not available or curl refuses the SSL context callback.
HttpError no_extra_roots() {
  return HttpError{HttpErrorKind::other, "this libcurl cannot add a CA file to the system roots"};
}

bool valid_proxy_scheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

std::expected<void, HttpError> check_url(const CurlLibrary& curl, const std::string& url) {
  CURLU* parsed = curl.url();
  if (parsed == nullptr) return std::unexpected(HttpError{HttpErrorKind::other, "out of memory"});
  CURLUcode code = curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    curl.url_cleanup(parsed);
    return invalid(fmt::format("invalid url: {}", curl.url_strerror(code)));
  }
  char* scheme = nullptr;
  code = curl.url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  // If the scheme cannot be read, found stays empty and the check below reports an empty scheme.
  std::string found = code == CURLUE_OK ? scheme : "";
  curl.free(scheme);
  curl.url_cleanup(parsed);
  if (found != "http" && found != "https") return invalid(fmt::format("unsupported url scheme `{}`", found));
  return {};
}

// These methods always get a body (and so a Content-Length, even when empty); other methods carry
// one only when it is non-empty.
bool method_sends_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

HttpClient::HttpClient(std::shared_ptr<detail::HttpClientState> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

const HttpClientSettings& HttpClient::settings() const noexcept { return state_->settings; }

// The extra CA file is checked first, then the proxy scheme; the settings move into the state only
// after both checks pass.
std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientSettings settings) {
  auto state = std::make_shared<HttpClientState>();
  if (settings.extra_ca_file) {
    // The certificates must come from libcurl's own OpenSSL, so a CA file
    // waits for libcurl here rather than at the first request.
    auto curl = curl_library();
    if (!curl) return std::unexpected(HttpError{HttpErrorKind::other, curl.error()});
    if (!(*curl)->openssl.available()) return std::unexpected(no_extra_roots());
    auto certs = read_certificates((*curl)->openssl, *settings.extra_ca_file);
    if (!certs) return std::unexpected(certs.error());
    state->extra_roots = std::move(*certs);
  }
  if (settings.proxy && !valid_proxy_scheme(settings.proxy->url)) {
    return invalid("the proxy url must start with http://, https://, socks4://, socks4a://, socks5:// or socks5h://");
  }
  state->settings = std::move(settings);
  // A client is made well before its first request: libcurl loads meanwhile.
  preload_curl();
  // Built with new because the constructor is private and make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

// Checks run in this order: method, libcurl load, URL, headers, cancel. Only then is an easy
// handle made, configured, added to a multi handle and pumped until the headers arrive. The
// transfer owns the body, header list and error buffer that curl points into, so it must outlive
// the easy handle; on success it moves into the returned response.
std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest request, const support::CancelToken& token) const {
  // Everything about the request is checked before a connection is made.
  if (!is_http_token(request.method)) return invalid("invalid http method");
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(HttpError{HttpErrorKind::other, loaded.error()});
  const CurlLibrary& curl = **loaded;
  if (auto ok = check_url(curl, request.url); !ok) return std::unexpected(ok.error());
  for (const auto& header : request.headers) {
    if (auto ok = check_header(header); !ok) return std::unexpected(ok.error());
  }
  // Case-insensitive lookups that decide which of curl's default headers are switched off further
  // down.
  const bool has_accept = find_header(request.headers, "accept").has_value();
  const bool has_content_type = find_header(request.headers, "content-type").has_value();
  const bool has_expect = find_header(request.headers, "expect").has_value();
  // A token already cancelled fails here, so nothing is connected.
  if (token.cancelled()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "the request was cancelled"});

  const HttpClientSettings& s = state_->settings;
  (void)curl_set_up();  // the library is loaded: this only sets it up, once
  auto transfer = std::make_unique<HttpTransfer>();
  transfer->client = state_;
  transfer->curl = &curl;
  transfer->body = std::move(request.body);
  // The per-request value wins over the client setting; zero turns the idle limit off.
  transfer->idle_timeout = request.idle_timeout.value_or(s.stream_idle_timeout);
  transfer->easy = curl.easy_init();
  if (transfer->easy == nullptr)
    return std::unexpected(HttpError{HttpErrorKind::other, "cannot start an http transfer"});
  CURL* easy = transfer->easy;
  transfer->attach_callbacks();
  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when many threads share
  // the client.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // curl writes its detail text into this buffer, which is why the buffer lives in the transfer.
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
  // Restricts curl to http and https, matching what check_url allows.
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx comes back as an ordinary response.
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // The proxy's own "200 Connection established" block is not the response.
  curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s.tcp_keepalive) {
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  }
  if (s.connect_timeout) {
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  }
  if (s.proxy) {
    curl.easy_setopt(easy, CURLOPT_PROXY, s.proxy->url.c_str());
    if (s.proxy->username) curl.easy_setopt(easy, CURLOPT_PROXYUSERNAME, s.proxy->username->c_str());
    if (s.proxy->password) curl.easy_setopt(easy, CURLOPT_PROXYPASSWORD, s.proxy->password->c_str());
  } else if (!s.proxy_from_environment) {
    curl.easy_setopt(easy, CURLOPT_PROXY, "");  // an empty proxy also ignores the environment
  }
  if (s.system_ca_file) {
    curl.easy_setopt(easy, CURLOPT_CAINFO, s.system_ca_file->c_str());
    // Clearing CAPATH makes the given file the only source of system roots.
    curl.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!state_->extra_roots.empty()) {
    // Silently trusting less than asked would be worse than failing.
    if (curl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots) != CURLE_OK ||
        curl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, state_.get()) != CURLE_OK) {
      return std::unexpected(no_extra_roots());
    }
  }

  // Method and body.
  const bool with_body = !transfer->body.empty() || method_sends_body(request.method);
  // A GET without a body uses curl's plain GET; a GET with a body falls to the last branch and
  // goes out as POSTFIELDS under a custom GET method line.
  if (request.method == "GET" && !with_body) {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // NOBODY makes curl send HEAD and not wait for a body.
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (with_body) {
      // POSTFIELDS does not copy the data, so it points into transfer->body, which lives as long
      // as the transfer; the explicit size allows NUL bytes and an empty body.
      curl.easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    }
    // POSTFIELDS makes curl use POST, so any other method name replaces it in the request line.
    if (request.method != "POST") curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Headers exactly as given; curl's own defaults that the caller did not ask
  // for are switched off ("Name:" removes one) so what is sent is predictable.
  auto add_line = [&](const std::string& line) {
    // slist_append returns null on failure and leaves the list as it was, so the stored pointer
    // only advances on success.
    curl_slist* next = curl.slist_append(transfer->header_list, line.c_str());
    if (next != nullptr) transfer->header_list = next;
    return next != nullptr;
  };
  // After one append fails, && skips every later append and the request is refused below.
  bool lines_ok = true;
  for (const auto& header : request.headers) {
    // "Name;" is curl's way of sending a header whose value is empty.
    lines_ok = lines_ok && add_line(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_accept) lines_ok = lines_ok && add_line("Accept:");
  // Content-Type is switched off only when a body goes out, since only then would curl add its
  // own.
  if (with_body && !has_content_type) lines_ok = lines_ok && add_line("Content-Type:");
  // Switching Expect off keeps curl from sending 100-continue and waiting for it on larger bodies.
  if (!has_expect) lines_ok = lines_ok && add_line("Expect:");
  if (!lines_ok) return std::unexpected(HttpError{HttpErrorKind::other, "out of memory building the request"});
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

  // The transfer takes a multi handle from the shared client state to drive this easy handle.
  transfer->multi = state_->take_multi(curl);
  if (transfer->multi == nullptr)
    return std::unexpected(HttpError{HttpErrorKind::other, "cannot start an http transfer"});
  if (CURLMcode code = curl.multi_add_handle(transfer->multi, easy); code != CURLM_OK) {
    return std::unexpected(
        HttpError{HttpErrorKind::other, fmt::format("cannot start an http transfer: {}", curl.multi_strerror(code))});
  }

  // An error from the pump, such as a cancel or a timeout, is returned as it is.
  if (auto pumped = transfer->pump(token, false); !pumped) return std::unexpected(pumped.error());
  // When the pump stopped without headers, curl's own result gives the reason if it is an error.
  if (!transfer->headers_done) {
    if (transfer->result != CURLE_OK) return std::unexpected(transfer->curl_failure());
    // Only reachable if curl finished without a final header block.
    return std::unexpected(HttpError{HttpErrorKind::other, "the server sent no response headers"});
  }
  // The response takes over the transfer, together with the connection and any body data already
  // buffered.
  return HttpResponse(std::move(transfer));
}

HttpResponse::HttpResponse(std::unique_ptr<detail::HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const noexcept { return transfer_->status; }
const HttpHeaders& HttpResponse::headers() const noexcept { return transfer_->headers; }

// Buffered data is served first; the transfer is pumped only when nothing is pending and no
// outcome is known yet. After a failure, that failure is stored and every later call returns it.
// At a clean end the transfer is released and nullopt comes back.
std::expected<std::optional<std::string>, HttpError> HttpResponse::read_some(const support::CancelToken& token) {
  HttpTransfer& t = *transfer_;
  if (t.pending.empty() && !t.done && !t.failure) {
    if (auto pumped = t.pump(token, true); !pumped) {
      t.failure = pumped.error();
      t.release();  // a cancelled or silent transfer must not go on in the background
    }
  }
  if (!t.pending.empty()) {
    std::string piece;
    // The swap hands out everything buffered and leaves pending empty, so the next call pumps
    // again.
    piece.swap(t.pending);
    return piece;
  }
  // Buffered pieces go out before a stored failure, so data received before a reset still reaches
  // the caller.
  if (t.failure) return std::unexpected(*t.failure);
  if (t.done) {
    // curl's failure is stored so that later calls repeat it.
    if (t.result != CURLE_OK) {
      t.failure = t.curl_failure();
      t.release();
      return std::unexpected(*t.failure);
    }
    t.release();  // complete: the connection goes back for reuse
    return std::optional<std::string>();
  }
  // Reached when the pump returned with no data, no end and no failure.
  return std::unexpected(HttpError{HttpErrorKind::other, "the transfer stopped without an outcome"});
}

// Joins read_some pieces until the body ends; the size check runs before each append, so all never
// grows past max_bytes.
std::expected<std::string, HttpError> HttpResponse::read_all(const support::CancelToken& token, std::size_t max_bytes) {
  std::string all;
  for (;;) {
    auto piece = read_some(token);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return all;
    // Written as a subtraction so it cannot overflow, since all.size() never exceeds max_bytes
    // here. With max_bytes 100 and a 1000-byte body, the first piece longer than 100 minus what is
    // already held fails. With the default of SIZE_MAX the check cannot fire.
    if ((*piece)->size() > max_bytes - all.size()) {
      // The failure is stored and the transfer released, so later reads return the same error.
      transfer_->failure =
          HttpError{HttpErrorKind::other, fmt::format("the response body is longer than {} bytes", max_bytes)};
      transfer_->release();
      return std::unexpected(*transfer_->failure);
    }
    // Moving the first piece avoids a copy when the body arrives as a single piece.
    if (all.empty()) {
      all = std::move(**piece);
    } else {
      all.append(**piece);
    }
  }
}

}  // namespace vesk::http_client
