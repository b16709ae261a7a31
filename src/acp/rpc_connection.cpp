/*
 * Runs JSON-RPC 2.0 as one JSON object per line over file descriptors. `run` polls the input and
 * the optional wake descriptor, splits the bytes into lines capped at `kMaxLineBytes`, and passes
 * each non-blank line to `handle_line`. That method answers malformed input, routes replies to our
 * own requests, and hands requests and notifications to the handler. `request` registers a
 * one-shot sender in `waiting_` under a string id; `handle_reply` later removes it and sends the
 * reply. `fail_waiting` sets `reading_ended_` and fails every sender still waiting; it runs when
 * `run` ends and in the destructor. All writes go through `write_message`, which holds
 * `write_mutex_` and latches `broken_` on the first failure.
 */
#include "acp/rpc_connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/uuid.hpp"

namespace vesk::acp {

namespace {

auto connection_log() { return support::logging::logger("vesk_acp"); }

// `data` is added only when set, so errors without data have just `code` and `message`.
Json error_object(const RpcError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

// The envelope of one message, before it is told apart.
struct Envelope {
  // A non-string `jsonrpc` is stored as an empty string. It still counts as present for the
  // duplicate check, and it then fails the "2.0" check.
  std::optional<std::string> jsonrpc;
  // These point into the parsed node and are valid only while that node lives, which is the span
  // of one `handle_line` call.
  const support::json::Node* id = nullptr;
  const support::json::Node* method = nullptr;
  const support::json::Node* params = nullptr;
  const support::json::Node* result = nullptr;
  const support::json::Node* error = nullptr;
};

// The members an envelope is made of; any other member is ignored.
std::expected<Envelope, std::string> read_envelope(const support::json::Node& node) {
  Envelope out;
  // Members are walked by index, so a key that appears twice is seen twice and refused here.
  // Callers must pass an object.
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    const support::json::Node* value = &node[i];
    const support::json::Node** slot = nullptr;
    if (key == "jsonrpc") {
      if (out.jsonrpc) return std::unexpected(std::string(support::json::duplicate_field(key).message));
      out.jsonrpc = value->is_string() ? value->as_string() : std::string();
      continue;
    }
    if (key == "id") slot = &out.id;
    if (key == "method") slot = &out.method;
    if (key == "params") slot = &out.params;
    if (key == "result") slot = &out.result;
    if (key == "error") slot = &out.error;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::unexpected(support::json::duplicate_field(key).message);
    *slot = value;
  }
  // An absent `jsonrpc` is an empty optional, which also fails this comparison.
  if (out.jsonrpc != "2.0") return std::unexpected(std::string("`jsonrpc` must be \"2.0\""));
  return out;
}

bool valid_id(const support::json::Node& id) { return id.is_string() || id.is_number() || id.is_null(); }

// Our own request ids are strings; a reply is matched on the id's JSON text.
std::string id_key(const support::json::Node& id) {
  // A numeric or null id yields the empty key.
  return id.is_string() ? id.as_string() : std::string();
}

}  // namespace

RpcError internal_error(std::string data) { return {kInternalError, "Internal error", std::move(data)}; }
RpcError invalid_params(std::string data) { return {kInvalidParams, "Invalid params", std::move(data)}; }
RpcError method_not_found(std::string_view method) {
  return {kMethodNotFound, "Method not found", std::string(method)};
}

Connection::Connection(int in_fd, int out_fd, int wake_fd) : in_fd_(in_fd), out_fd_(out_fd), wake_fd_(wake_fd) {}

// Any request still waiting when the connection is destroyed is answered with "the connection is
// closed".
Connection::~Connection() { fail_waiting(); }

// The message is serialised before the lock is taken. The lock is then held for the whole write
// loop, so two threads' lines cannot interleave.
bool Connection::write_message(const Json& message) {
  // Serialising never throws: the writer replaces bytes that are not UTF-8.
  support::json::Writer writer;
  writer.value(message);
  std::string line = writer.take();
  line.push_back('\n');
  std::lock_guard guard(write_mutex_);
  if (broken_.load()) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
    // EINTR is retried. A zero write or any other error latches `broken_`, after which every write
    // returns false without trying.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      connection_log()->debug("the protocol output failed: {}", std::strerror(errno));
      broken_.store(true);
      return false;
    }
    // A partial write continues from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connection::notify(std::string_view method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  return write_message(message);
}

bool Connection::respond(const Json& id, const Json& result) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = result;
  return write_message(message);
}

bool Connection::respond_error(const Json& id, const RpcError& error) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = error_object(error);
  return write_message(message);
}

// The sender is registered before the message is written, so a reply read on the reader thread
// always finds its entry. Once reading has ended, the request is answered at once.
support::OneShotReceiver<Reply> Connection::request(std::string_view method, const Json& params) {
  auto [sender, receiver] = support::oneshot<Reply>();
  const std::string id = support::new_uuid_v4().to_string();
  {
    std::lock_guard guard(waiting_mutex_);
    if (reading_ended_) {
      (void)sender.send(std::unexpected(internal_error("the connection is closed")));
      return std::move(receiver);
    }
    waiting_.emplace(id, std::move(sender));
  }
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  // If the write fails, the request is failed through the normal reply path. If the entry is
  // already gone, that call does nothing.
  if (!write_message(message)) handle_reply(id, std::unexpected(internal_error("the connection is closed")));
  return std::move(receiver);
}

void Connection::handle_reply(const std::string& id, Reply reply) {
  std::optional<support::OneShotSender<Reply>> sender;
  {
    std::lock_guard guard(waiting_mutex_);
    auto it = waiting_.find(id);
    // Because the entry is erased on first use, a second reply with the same id is dropped.
    if (it == waiting_.end()) return;  // not ours, or answered already
    sender.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  (void)sender->send(std::move(reply));
}

// The map is swapped out under the lock and the senders are fired outside it. Setting
// `reading_ended_` makes later requests fail immediately.
void Connection::fail_waiting() {
  std::map<std::string, support::OneShotSender<Reply>, std::less<>> waiting;
  {
    std::lock_guard guard(waiting_mutex_);
    reading_ended_ = true;
    waiting.swap(waiting_);
  }
  for (auto& [id, sender] : waiting) (void)sender.send(std::unexpected(internal_error("the connection is closed")));
}

// Checks run in order: parse, batch, object, envelope, id type, then reply or request. Each
// failure is answered and ends the line without closing the connection.
void Connection::handle_line(std::string_view line, Handler& handler) {
  auto parsed = support::json::parse(line);
  if (!parsed) {
    respond_error(nullptr, {kParseError, "Parse error", parsed.error().to_string()});
    return;
  }
  const support::json::Node& node = *parsed;
  if (node.is_array()) {
    respond_error(nullptr, {kInvalidRequest, "Invalid Request", "batches are not supported"});
    return;
  }
  if (!node.is_object()) {
    respond_error(nullptr, {kInvalidRequest, "Invalid Request", "a message must be a JSON object"});
    return;
  }
  auto envelope = read_envelope(node);
  // The id is echoed when it can be read, else the error goes to null.
  Json reply_id = nullptr;
  // The id is read straight from the node, so even an envelope that fails to read still echoes a
  // valid id.
  if (const auto* id = node.find("id"); id != nullptr && valid_id(*id)) reply_id = id->to_ordered();
  if (!envelope) {
    respond_error(reply_id, {kInvalidRequest, "Invalid Request", envelope.error()});
    return;
  }
  // An id of the wrong type cannot be echoed, so the error goes to null.
  if (envelope->id != nullptr && !valid_id(*envelope->id)) {
    respond_error(nullptr, {kInvalidRequest, "Invalid Request", "an id must be a string, a number or null"});
    return;
  }

  if (envelope->method == nullptr) {
    // A message without `method` is a reply. It needs an id and exactly one of `result` or
    // `error`.
    if (envelope->id == nullptr || (envelope->result == nullptr && envelope->error == nullptr) ||
        (envelope->result != nullptr && envelope->error != nullptr)) {
      respond_error(reply_id, {kInvalidRequest, "Invalid Request", "neither a request nor a reply"});
      return;
    }
    if (envelope->result != nullptr) {
      handle_reply(id_key(*envelope->id), envelope->result->to_ordered());
    } else {
      // Only a `code` of integer kind replaces the default -32603, and only a string `message`
      // replaces "error reply". The error's `data` is not kept.
      RpcError error{kInternalError, "error reply", std::nullopt};
      if (envelope->error->is_object()) {
        if (const auto* code = envelope->error->find("code"); code && code->kind() == support::json::Node::Kind::number_integer) {
          error.code = static_cast<int>(code->as_integer());
        }
        if (const auto* message = envelope->error->find("message"); message && message->is_string()) {
          error.message = message->as_string();
        }
      }
      handle_reply(id_key(*envelope->id), std::unexpected(std::move(error)));
    }
    return;
  }
  if (!envelope->method->is_string()) {
    respond_error(reply_id, {kInvalidRequest, "Invalid Request", "`method` must be a string"});
    return;
  }
  Incoming incoming;
  incoming.method = envelope->method->as_string();
  // A message without `id` is a notification, while `"id": null` gives a request whose id is JSON
  // null.
  if (envelope->id != nullptr) incoming.id = envelope->id->to_ordered();
  // Without `params` the field keeps its default node.
  if (envelope->params != nullptr) incoming.params = *envelope->params;
  handler.on_message(std::move(incoming));
}

std::expected<void, std::string> Connection::run(Handler& handler) {
  std::string pending;
  bool discarding = false;
  std::array<char, 1 << 16> buffer{};
  std::expected<void, std::string> outcome;

  for (;;) {
    std::array<pollfd, 2> fds{{{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    // With `wake_fd_` at -1, only the input is polled.
    const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      outcome = std::unexpected(fmt::format("waiting for standard input: {}", std::strerror(errno)));
      break;
    }
    // A wake-up ends the loop even if input is also readable in the same poll.
    if (count == 2 && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      outcome = std::unexpected(fmt::format("reading standard input: {}", std::strerror(errno)));
      break;
    }
    // A read of zero bytes is end of input, which counts as success.
    if (n == 0) break;

    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      // Each piece runs up to the next line feed. A piece with no line feed is the tail of an
      // unfinished line and stays in `pending` until the next read.
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      chunk = lf == std::string_view::npos ? std::string_view() : chunk.substr(lf + 1);
      if (!discarding) {
        // The cap applies to the line's total length without its line feed. A line one byte over
        // `kMaxLineBytes` gets one error, and the rest of it, up to its line feed, is thrown away
        // without further errors.
        if (pending.size() + piece.size() > kMaxLineBytes) {
          discarding = true;
          pending.clear();
          pending.shrink_to_fit();
          respond_error(nullptr, {kInvalidRequest, "Invalid Request",
                                  fmt::format("a message is longer than {} bytes", kMaxLineBytes)});
        } else {
          pending.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      // The line feed that ends a discarded line only resets the flag; nothing is handled.
      if (discarding) {
        discarding = false;
        continue;
      }
      std::string_view line = pending;
      // A trailing carriage return is dropped, so CRLF lines are read the same as LF ones. Lines
      // made only of spaces and tabs are ignored.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") != std::string_view::npos) handle_line(line, handler);
      pending.clear();
    }
  }
  // This runs on every exit from the loop, so no request waits past the end of reading.
  fail_waiting();
  return outcome;
}

}  // namespace vesk::acp
