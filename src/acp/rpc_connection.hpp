// The JSON-RPC 2.0 side of the editor server: one JSON object per line on a
// pair of descriptors, strict and bounded. `Connection::run` is the reader
// loop (the caller's thread); every other member may be called from any
// thread. Outgoing messages go through one writer, so each leaves as one
// whole line and lines never interleave.
//
//   Connection connection(in_fd, out_fd, wake_fd);
//   auto ended = connection.run(handler);   // until end of input or a wake-up
//
// Bad lines are answered here (parse errors, batches, invalid envelopes,
// oversized lines) and the connection stays open; well-formed requests and
// notifications go to the handler, replies to our own requests to whoever
// waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The full header: replies hold JSON values by value. Only the editor
// server and its command include this.
#include <nlohmann/json.hpp>

#include "support/json_node.hpp"
#include "support/one_shot.hpp"

namespace vesk::acp {

using Json = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A line longer than this is discarded up to its line feed.
inline constexpr std::size_t kMaxLineBytes = std::size_t{32} << 20;

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<std::string> data;
};

// -32603 "Internal error" with the text as data: every refusal of our own
// but a refused option value (a failed turn, an unknown session, a session
// that cannot be opened).
RpcError internal_error(std::string data);
// -32602 "Invalid params" with the text as data.
RpcError invalid_params(std::string data);
RpcError method_not_found(std::string_view method);

// One request or notification from the client. `id` is the request's id as
// sent (to be echoed exactly); none for a notification. `params` is null when
// the message had none.
struct Incoming {
  std::string method;
  std::optional<Json> id;
  support::json::Node params;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the reader thread, one message at a time; must not block for long.
  virtual void on_message(Incoming message) = 0;
};

using Reply = std::expected<Json, RpcError>;

class Connection {
 public:
  // `wake_fd`, when not -1, ends `run` once it polls readable (a signal's
  // self-pipe). The descriptors stay the caller's.
  Connection(int in_fd, int out_fd, int wake_fd = -1);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads until end of input or a wake-up: success. A read error fails with
  // its text. Every request still waiting for a reply then fails.
  std::expected<void, std::string> run(Handler& handler);

  // False once the output can no longer be written.
  bool notify(std::string_view method, const Json& params);
  bool respond(const Json& id, const Json& result);
  bool respond_error(const Json& id, const RpcError& error);
  // Sends a request of ours; its reply arrives on the receiver. A request
  // that cannot be sent, or whose reply cannot come any more (end of input),
  // is answered with an error.
  support::OneShotReceiver<Reply> request(std::string_view method, const Json& params);

  // Whether the writer has failed.
  bool broken() const { return broken_.load(); }

 private:
  bool write_message(const Json& message);
  void handle_line(std::string_view line, Handler& handler);
  void handle_reply(const std::string& id_key, Reply reply);
  void fail_waiting();

  int in_fd_;
  int out_fd_;
  int wake_fd_;
  std::mutex write_mutex_;
  std::atomic<bool> broken_{false};

  std::mutex waiting_mutex_;
  bool reading_ended_ = false;
  std::map<std::string, support::OneShotSender<Reply>, std::less<>> waiting_;
};

}  // namespace vesk::acp
