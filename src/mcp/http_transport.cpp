/*
 * Carries JSON-RPC calls to an MCP server over HTTP POST. request() and notify() build a compact
 * JSON body and hand it to post(), which adds the configured headers, a bearer token with one
 * refresh on 401, and the session id that capture_session() keeps from earlier answers. Without
 * `streamed_`, read_answer() reads the answer from the POST's own body, either plain JSON or an
 * event stream searched for the message with the request's id. With it, request() waits on a
 * PendingAnswers slot keyed by that id, which deliver() fills and fail_all() empties with an
 * error; the slot is registered before the POST and forgotten on every way out.
 */
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "http-client/http_status_text.hpp"
#include "http-client/http_url.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/read_buffer.hpp"
#include "mcp/server.hpp"
#include "support/ascii.hpp"
#include "support/deadline.hpp"
#include "support/utf8.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

// A notification's answer, or the answer to a POST whose reply travels on
// the event stream, is read only to keep the connection reusable.
constexpr std::size_t kIgnoredBodyBytes = std::size_t{1} << 20;

// Only tab and visible ASCII pass; the callers here treat a header value with anything else, bytes
// above 126 included, as if it were absent.
bool printable(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// A prefix match, so a type with parameters such as a charset still counts.
bool is_event_stream(const http_client::HttpResponse& answer) {
  auto type = answer.header("content-type");
  return type && printable(*type) && type->starts_with("text/event-stream");
}

}  // namespace

// Only integer ids count, and only non-negative ones: a string, a fraction such as 1.5 or -1
// yields no id, so such a message matches no request.
std::optional<std::uint64_t> answer_id(const support::JsonValue& value) {
  const ordered_json& message = *value;
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  auto number = id->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

namespace {

std::string too_large(std::string_view server) {
  return fmt::format("MCP server `{}` sent a message over {} MiB", server, kMaxServerMessageBytes >> 20);
}

RpcError unusable(std::string_view method, std::string detail) {
  return RpcError{RpcError::Unusable{std::string(method), std::move(detail)}};
}

// No indentation, non-ASCII kept as UTF-8, and invalid UTF-8 in strings replaced with U+FFFD
// instead of throwing.
std::string compact(const ordered_json& message) {
  return message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::expected<std::shared_ptr<const http_client::HttpClient>, std::string> mcp_http_client() {
  // A function-local static is built once, thread-safely; a failure is kept too, so each later
  // call gets the same error without a second attempt.
  static const auto client = []() -> std::expected<std::shared_ptr<const http_client::HttpClient>, std::string> {
    auto made = http_client::HttpClient::create();
    if (!made) return std::unexpected(fmt::format("could not build an HTTP client: {}", made.error().message));
    return std::shared_ptr<const http_client::HttpClient>(std::move(*made));
  }();
  return client;
}

http_client::HttpHeaders expand(const std::vector<std::pair<std::string, std::string>>& headers) {
  http_client::HttpHeaders out;
  out.reserve(headers.size());
  // Only values go through expand_vars; names and order stay as configured.
  for (const auto& [name, value] : headers) out.push_back({name, expand_vars(value)});
  return out;
}

std::string sign_in_required(std::string_view server, const http_client::HttpResponse& answer) {
  auto challenge = answer.header("www-authenticate");
  // The scheme is matched case-insensitively anywhere in the challenge, so "Bearer realm=..." gets
  // the login hint.
  if (challenge && printable(*challenge) && support::ascii::lower(*challenge).find("bearer") != std::string::npos) {
    return fmt::format("`{}` needs authorization — run `vesk mcp login {}`", server, server);
  }
  return fmt::format("`{}` refused the request as unauthorized (401)", server);
}

std::string absolute(std::string_view base, std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  // From the root: a relative endpoint is never taken against the base's path.
  const std::string from_root = endpoint.starts_with('/') ? std::string(endpoint) : fmt::format("/{}", endpoint);
  // Left as it came when either cannot be read: the origin check refuses it then.
  return http_client::http_url_against(base, from_root).value_or(from_root);
}

void PendingAnswers::forget(std::uint64_t id) {
  std::lock_guard guard(mu);
  slots.erase(id);
}

// The slot leaves the map under the lock and is sent after the lock is released; an id already
// answered or forgotten is ignored, so each request gets at most one answer.
void PendingAnswers::deliver(std::uint64_t id, RpcResult result) {
  std::optional<support::OneShotSender<RpcResult>> slot;
  {
    std::lock_guard guard(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return;
    slot.emplace(std::move(it->second));
    slots.erase(it);
  }
  (void)slot->send(std::move(result));
}

// The map is swapped out under the lock, so slots registered afterwards are untouched; every
// drained waiter gets its own copy of the error.
void PendingAnswers::fail_all(const RpcError& error) {
  std::map<std::uint64_t, support::OneShotSender<RpcResult>> drained;
  {
    std::lock_guard guard(mu);
    drained.swap(slots);
  }
  for (auto& [id, slot] : drained) (void)slot.send(std::unexpected(error));
}

HttpConnection::HttpConnection(HttpSetup setup, std::shared_ptr<const http_client::HttpClient> client)
    : setup_(std::move(setup)), client_(std::move(client)) {}

// The stop is signalled before the join, and the join happens only when a reader thread was
// started.
HttpConnection::~HttpConnection() {
  stream_stop_.cancel();
  if (reader_.joinable()) reader_.join();
}

// Zero when the connection has no pending table; otherwise the number of requests still waiting
// for an answer.
std::size_t HttpConnection::awaited() const {
  if (!pending_) return 0;
  std::lock_guard guard(pending_->mu);
  return pending_->slots.size();
}

std::expected<std::shared_ptr<HttpConnection>, std::string> HttpConnection::streamable(HttpSetup setup) {
  auto client = mcp_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::shared_ptr<HttpConnection>(new HttpConnection(std::move(setup), std::move(*client)));
}

std::expected<http_client::HttpResponse, http_client::HttpError> HttpConnection::send(
    const std::optional<std::string>& bearer, const std::string& body, const support::CancelToken& cancel,
    bool bounded) {
  http_client::HttpRequest request;
  request.method = "POST";
  request.url = setup_.url;
  // Both types are accepted because read_answer handles a JSON body and an event stream alike.
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  request.headers.insert(request.headers.end(), setup_.headers.begin(), setup_.headers.end());
  if (bearer) request.headers.push_back({"authorization", fmt::format("Bearer {}", *bearer)});
  {
    // Read under session_mu_ because capture_session may replace the id from another exchange
    // meanwhile.
    std::lock_guard guard(session_mu_);
    if (session_) request.headers.push_back({"mcp-session-id", *session_});
  }
  request.body = body;
  // A tool may work for long before it answers; the caller's deadline
  // bounds the wait. Notifications have no deadline: the client's limit stays.
  if (!bounded) request.idle_timeout = std::chrono::milliseconds(0);
  return client_->send(std::move(request), cancel);
}

void HttpConnection::capture_session(const http_client::HttpResponse& answer) {
  // An absent or non-printable id leaves the stored session as it was; any non-401 answer that
  // carries one replaces it, error statuses included.
  auto id = answer.header("mcp-session-id");
  if (!id || !printable(*id)) return;
  std::lock_guard guard(session_mu_);
  session_ = std::string(*id);
}

std::expected<http_client::HttpResponse, RpcError> HttpConnection::post(std::string_view method,
                                                                        const std::string& body,
                                                                        const support::CancelToken& cancel,
                                                                        bool bounded) {
  auto failed = [&](std::string reason) {
    return std::unexpected(RpcError{RpcError::Send{std::string(method), std::move(reason)}});
  };
  std::optional<std::string> token;
  if (setup_.auth) token = setup_.auth->bearer(cancel);
  auto answer = send(token, body, cancel, bounded);
  if (!answer) return failed(answer.error().message);
  // At most one refresh: if refresh() gives no token, or the second attempt is also 401, the
  // sign-in text below is the error.
  if (answer->status() == 401 && setup_.auth) {
    if (auto renewed = setup_.auth->refresh(cancel)) {
      answer = send(renewed, body, cancel, bounded);
      if (!answer) return failed(answer.error().message);
    }
  }
  if (answer->status() == 401) return failed(sign_in_required(setup_.server, *answer));
  capture_session(*answer);
  const int status = answer->status();
  // Any 2xx is passed on with its body unread; a 404, say, becomes a Send error carrying the
  // status text.
  if (status >= 200 && status <= 299) return std::move(*answer);
  return failed(fmt::format("the server answered {}", http_client::http_status_text(status)));
}

RpcResult HttpConnection::read_answer(http_client::HttpResponse& answer, std::uint64_t id, std::string_view method,
                                      const support::CancelToken& cancel) {
  if (is_event_stream(answer)) {
    EventReader events(setup_.server, kMaxServerMessageBytes);
    std::optional<RpcResult> found;
    // Returning true skips events that are not JSON or carry another id; returning false stops the
    // reader at the matching answer.
    auto take = [&](const EventView& event) {
      auto message = parse_server_json(event.data);
      if (!message || answer_id(*message) != id) return true;
      found = mcp::answer(std::move(*message));
      return false;
    };
    for (;;) {
      auto piece = answer.read_some(cancel);
      if (!piece) return std::unexpected(unusable(method, piece.error().message));
      // The body ended without the answer.
      if (!*piece) return std::unexpected(RpcError{RpcError::Closed{std::string(method)}});
      auto fed = events.feed(**piece, take);
      // Checked before the feed's error, so a matching answer in the same piece wins over a later
      // oversized event.
      if (found) return std::move(*found);
      if (!fed) return std::unexpected(unusable(method, std::move(fed.error())));
    }
  }
  ReadBuffer body;
  for (;;) {
    auto piece = answer.read_some(cancel);
    if (!piece) return std::unexpected(unusable(method, piece.error().message));
    if (!*piece) break;
    // Written as a subtraction so the check cannot overflow; every append is checked first, so
    // body never exceeds kMaxServerMessageBytes and the subtraction never wraps.
    if ((*piece)->size() > kMaxServerMessageBytes - body.size()) {
      return std::unexpected(unusable(method, too_large(setup_.server)));
    }
    if (!body.append(**piece)) return std::unexpected(unusable(method, "out of memory"));
  }
  // The parser refuses bytes that are not UTF-8: only then is the body
  // worth a repaired copy.
  const std::string_view text = body.view();
  auto message = parse_server_json(text);
  // The lossy copy is tried only when the first parse failed and the text is not valid UTF-8, so
  // ordinary bodies are parsed once.
  if (!message && !support::utf8::is_valid(text)) message = parse_server_json(support::utf8::decode_lossy(text));
  if (!message) return std::unexpected(unusable(method, fmt::format("its body is not JSON: {}", message.error())));
  return mcp::answer(std::move(*message));
}

RpcResult HttpConnection::request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                                  const support::CancelToken& cancel) {
  const std::string name(method);
  // Every wait of the exchange (bearer, POST, answer) ends on this one token,
  // so the caller's deadline and cancel end the exchange where it stands.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto limit = support::Deadline::start(deadline, cancel);
  if (!limit) return std::unexpected(RpcError{RpcError::Send{name, std::move(limit.error())}});
  const support::CancelToken token = limit->token();
  // What a failure means once the token fired: the time ran out or the caller left.
  auto stopped = [&]() -> RpcResult {
    if (limit->passed()) return std::unexpected(RpcError{RpcError::TimedOut{name, timeout_ms}});
    return std::unexpected(RpcError{RpcError::Cancelled{std::string(method)}});
  };

  // fetch_add gives concurrent requests distinct ids.
  const std::uint64_t id = next_id_.fetch_add(1);
  const std::string body =
      compact(ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(*params)}});
  if (!streamed_) {
    auto answer = post(name, body, token, false);
    RpcResult result = answer ? read_answer(*answer, id, name, token) : std::unexpected(std::move(answer.error()));
    // Once the token fired, the failure is reported as a timeout or a cancel, whichever stopped
    // it, not as the transport error it caused.
    if (!result && token.cancelled()) return stopped();
    return result;
  }

  auto [slot, reply] = support::oneshot<RpcResult>();
  {
    // In place before the POST: the stream may carry the answer before the
    // POST's own answer is in.
    std::lock_guard guard(pending_->mu);
    pending_->slots.emplace(id, std::move(slot));
  }
  // A caller that stopped waiting leaves no pending entry for a late answer.
  struct Forget {
    PendingAnswers& pending;
    std::uint64_t id;
    ~Forget() { pending.forget(id); }
  } forget{*pending_, id};
  auto answer = post(name, body, token, false);
  if (!answer) return token.cancelled() ? stopped() : std::unexpected(std::move(answer.error()));
  (void)answer->read_all(token, kIgnoredBodyBytes);
  // No time limit of its own: the token already carries the deadline and the caller's cancel. Any
  // other receive failure is reported as Closed.
  auto got = reply.recv_until(support::OneShotReceiver<RpcResult>::time_point::max(), token);
  if (got) return std::move(*got);
  if (got.error() == support::RecvError::cancelled) return stopped();
  return std::unexpected(RpcError{RpcError::Closed{name}});
}

std::expected<void, std::string> HttpConnection::notify(std::string_view method, support::JsonValue params) {
  const std::string body = compact(ordered_json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(*params)}});
  // A source that is never cancelled: a notification waits only on the client's own limits, which
  // bounded=true keeps.
  support::CancelSource never;
  auto answer = post(method, body, never.token(), true);
  if (!answer) return std::unexpected(answer.error().text());
  (void)answer->read_all(never.token(), kIgnoredBodyBytes);
  return {};
}

}  // namespace vesk::mcp
