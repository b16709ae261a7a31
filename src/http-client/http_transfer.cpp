/*
 * Runs one libcurl easy transfer on a multi handle borrowed from its client's pool, driven by
 * whichever call is waiting on it. pump loops over perform, reading finished messages and polling,
 * until the wanted headers or body bytes are in, the transfer ends, it is cancelled, or the idle
 * limit runs out. The header, body and progress callbacks fill status, headers and pending and
 * refresh last_activity, which the idle check reads. curl_failure turns the final libcurl code
 * into an HttpErrorKind. release hands the multi back to the pool, which keeps at most 8 idle
 * handles per client and 16 per process.
 */
#include "http-client/http_transfer.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "support/descriptor_limit.hpp"

namespace vesk::http_client::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll may sleep when nothing else bounds it; cancellation does
// not depend on this (it wakes the poll), only the idle check does.
constexpr auto max_poll = std::chrono::milliseconds(1000);

HttpError make_error(HttpErrorKind kind, std::string_view lead, std::string_view detail) {
  return HttpError{kind, fmt::format("{}: {}", lead, detail)};
}

// Header lines arrive from libcurl with their line ending, so the back also drops CR and LF: "
// text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Idle multi handles across every client of the process. Each holds
// descriptors (its wake-up pair and the connections it keeps), and a process
// with thousands of clients (one per editor session) would otherwise keep
// thousands of them for transfers that may never come.
constexpr std::size_t kMaxIdleInProcess = 16;
std::atomic<std::size_t> g_idle_in_process{0};

// Claims one of the 16 process-wide slots without a lock. A failed compare_exchange_weak reloads
// idle, so the limit is checked again against the current count. Returns false when all slots are
// taken, and the caller must then clean up the handle itself.
bool reserve_idle_slot() {
  std::size_t idle = g_idle_in_process.load();
  while (idle < kMaxIdleInProcess) {
    if (g_idle_in_process.compare_exchange_weak(idle, idle + 1)) return true;
  }
  return false;
}

}  // namespace

// Reuses the most recently returned idle multi and frees its process slot. The lock covers only
// the list, so a fresh multi_init runs outside it.
CURLM* HttpClientState::take_multi(const CurlLibrary& curl) {
  {
    std::lock_guard lock(mutex);
    if (!idle_multis.empty()) {
      CURLM* multi = idle_multis.back();
      idle_multis.pop_back();
      --g_idle_in_process;
      return multi;
    }
  }
  return curl.multi_init();
}

// Keeps the handle only while this client holds fewer than 8 and a process slot is free. Otherwise
// it is cleaned up after the lock is dropped, closing the connections it held.
void HttpClientState::give_back(const CurlLibrary& curl, CURLM* multi) {
  constexpr std::size_t max_idle = 8;
  {
    std::lock_guard lock(mutex);
    if (idle_multis.size() < max_idle && reserve_idle_slot()) {
      idle_multis.push_back(multi);
      return;
    }
  }
  curl.multi_cleanup(multi);
}

// The slots of all idle handles are given back first, even when libcurl cannot be loaded below.
HttpClientState::~HttpClientState() {
  g_idle_in_process -= idle_multis.size();
  // Handles and certificates exist only once libcurl has loaded.
  if (idle_multis.empty() && extra_roots.empty()) return;
  auto curl = curl_library();
  if (!curl) return;
  for (CURLM* multi : idle_multis) (*curl)->multi_cleanup(multi);
  for (X509* cert : extra_roots) (*curl)->openssl.x509_free(cert);
}

HttpTransfer::~HttpTransfer() { release(); }

void HttpTransfer::release() {
  // The easy handle leaves the multi before it is cleaned up, and the multi goes back to the pool
  // only afterwards. This way a pooled multi never still holds this transfer's easy handle.
  if (easy != nullptr) {
    if (multi != nullptr) curl->multi_remove_handle(multi, easy);
    curl->easy_cleanup(easy);
    easy = nullptr;
  }
  if (header_list != nullptr) {
    curl->slist_free_all(header_list);
    header_list = nullptr;
  }
  if (multi != nullptr) {
    client->give_back(*curl, multi);
    multi = nullptr;
  }
}

std::expected<void, HttpError> HttpTransfer::pump(const support::CancelToken& token, bool want_body) {
  auto ready = [&] { return want_body ? !pending.empty() : headers_done; };
  const auto idle = idle_timeout;
  // Time the consumer spends between calls is not the peer's silence.
  last_activity = Clock::now();
  // Kept for the length of pump. On cancel its callback wakes multi_poll, so the check at the top
  // of the loop runs at once instead of after up to max_poll.
  support::CancelCallback wake;
  if (token.can_be_cancelled()) {
    wake = token.on_cancel([wakeup = curl->multi_wakeup, m = multi] { wakeup(m); });
  }
  for (;;) {
    if (token.cancelled()) {
      return std::unexpected(HttpError{HttpErrorKind::cancelled, "the request was cancelled"});
    }
    int running = 0;
    CURLMcode code = curl->multi_perform(multi, &running);
    if (code != CURLM_OK) {
      return std::unexpected(make_error(HttpErrorKind::other, "http transfer failed", curl->multi_strerror(code)));
    }
    int queued = 0;
    // Drains every queued message. Only a DONE message for this easy handle sets done and result.
    while (CURLMsg* message = curl->multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
    // Returns success even when the transfer ended in failure; the caller reads done and result.
    if (ready() || done) return {};

    auto wait = max_poll;
    if (idle.count() > 0) {
      // With a 30000 ms limit and the last activity 29600 ms ago, left is 400 ms, so wait is 400.
      // ceil turns a sub-millisecond remainder into 1 ms rather than a zero-length poll.
      auto left = last_activity + idle - Clock::now();
      if (left <= Clock::duration::zero()) {
        return std::unexpected(HttpError{HttpErrorKind::timeout,
                                         fmt::format("timed out: the server sent nothing for {} ms", idle.count())});
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    code = curl->multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (code != CURLM_OK) {
      return std::unexpected(make_error(HttpErrorKind::other, "http transfer failed", curl->multi_strerror(code)));
    }
  }
}

HttpError HttpTransfer::curl_failure() const {
  // Prefers the specific text libcurl wrote into the error buffer, and falls back to the generic
  // text for the code.
  std::string_view detail = error_text[0] != '\0' ? std::string_view(error_text) : curl->easy_strerror(result);
  // A socket that could not be made reads as a refused connection; say
  // that the process ran out of descriptors instead.
  long os_error = 0;
  std::string out_of_descriptors;
  if (easy != nullptr && curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
      support::out_of_descriptors(static_cast<int>(os_error))) {
    out_of_descriptors = support::system_error_text(static_cast<int>(os_error));
    detail = out_of_descriptors;
  }
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return make_error(HttpErrorKind::connect, "cannot connect", detail);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(HttpErrorKind::timeout, "timed out", detail);
    case CURLE_URL_MALFORMAT:
      return make_error(HttpErrorKind::invalid_request, "invalid request", detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      // Before the headers the request simply got no answer; after them the
      // body was cut short.
      if (!headers_done) return make_error(HttpErrorKind::send, "request failed", detail);
      return make_error(HttpErrorKind::receive, "the response body broke off", detail);
    default:
      return make_error(HttpErrorKind::other, "http transfer failed", detail);
  }
}

namespace {

// Called once per header line. Every path returns the full length, because libcurl treats any
// other return value as an error and aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  const std::size_t length = size * count;
  transfer->last_activity = std::chrono::steady_clock::now();
  if (transfer->headers_done) return length;  // trailers are not kept
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is replaced by the final one.
    transfer->headers.clear();
    int status = 0;
    auto space = line.find(' ');
    // For "HTTP/1.1 404 Not Found\r\n" the first space is at 8, and the next three digits give
    // 404. Any non-digit among them, or a line too short, leaves status 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
    }
    transfer->status = status;
    return length;
  }
  std::string_view trimmed = trim_ows(line);
  // Only a blank line after a final status (200 or above) ends the headers. After a "100 Continue"
  // block, collection goes on with the next block.
  if (trimmed.empty() && (line == "\r\n" || line == "\n")) {
    if (transfer->status >= 200) transfer->headers_done = true;
    return length;
  }
  // A folded line with no earlier header to extend falls through to the colon check below.
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->headers.empty()) {
    // A folded continuation of the previous header.
    auto& value = transfer->headers.back().value;
    if (!trimmed.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(trimmed);
    }
    return length;
  }
  auto colon = line.find(':');
  // A line without a colon is dropped. The name is kept exactly as written; only the value is
  // trimmed.
  if (colon == std::string_view::npos) return length;
  transfer->headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

// Appends every chunk to pending for the reader to hand out; nothing here limits how much
// accumulates.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  const std::size_t length = size * count;
  transfer->last_activity = std::chrono::steady_clock::now();
  transfer->pending.append(data, length);
  return length;
}

// Only a change in the upload count counts as activity, since libcurl also calls this while
// nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  if (uploaded != transfer->uploaded) {
    transfer->uploaded = uploaded;
    transfer->last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

}  // namespace

// Each callback gets this as user data, so the transfer must stay at one address while curl runs.
// NOPROGRESS is set to 0 because otherwise the progress callback is never called.
void HttpTransfer::attach_callbacks() {
  curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl->easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl->easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl->easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace vesk::http_client::detail
