// JSON-RPC as MCP servers speak it: the failure of one request, the decoding
// of a response, and the stdio connection to a server process (one compact
// JSON document per line each way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "support/cancel_token.hpp"
#include "support/json_value.hpp"
#include "support/process.hpp"

namespace vesk::mcp {

// What an error names in place of the method when the connection ends under
// requests still waiting for their answers.
inline constexpr std::string_view kPendingRequest = "a pending request";

struct RpcError {
  // The connection ended before the answer came: the server closed its
  // output, or its input before the request went out. `unread`: none of the
  // request reached the server, or its input still held all of it when the
  // connection ended (a run the sandbox stopped, whose launcher kept the pipe
  // open after the server was gone), so sending it again cannot run it twice.
  // A server gone before or after the request went out is told alike.
  struct Closed {
    std::string method;
    bool unread = false;
  };
  // The request could not be sent whole. `unsent`: none of it reached the
  // server, so sending it again cannot run it twice; otherwise part or all
  // of it may have.
  struct Send {
    std::string method;
    std::string source;
    bool unsent = false;
  };
  struct Unusable {
    std::string method;
    std::string detail;
  };
  // No answer came within the caller's time limit.
  struct TimedOut {
    std::string method;
    std::uint64_t millis = 0;
  };
  struct Server {
    std::string message;
    std::int64_t code = 0;
    std::optional<support::JsonValue> data;
  };
  // The caller stopped waiting before the answer came.
  struct Cancelled {
    std::string method;
  };
  std::variant<Closed, Send, Unusable, TimedOut, Server, Cancelled> kind;

  std::string text() const;
};

using RpcResult = std::expected<support::JsonValue, RpcError>;

// A received response as the caller's result: its "error" wins over "result".
RpcResult answer(support::JsonValue message);

// One JSON document from a server, nested at most 128 levels deep; the
// error is the parser's message.
std::expected<support::JsonValue, std::string> parse_server_json(std::string_view text);

// Longest line a server may send; a longer one ends the connection.
inline constexpr std::size_t kMaxServerMessageBytes = std::size_t{64} << 20;

// The way requests reach one server, whatever carries them.
class Wire {
 public:
  virtual ~Wire() = default;
  // Waits for the answer at most `timeout_ms`, or until `cancel` fires.
  virtual RpcResult request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                            const support::CancelToken& cancel) = 0;
  virtual std::expected<void, std::string> notify(std::string_view method, support::JsonValue params) = 0;
  // What the program behind the wire left for the person after a failure:
  // how it ended and the last lines of its standard error. Empty where there
  // is no program of ours (a remote server) or it said nothing.
  virtual std::string account() { return {}; }
  // How far the program behind the wire has written to its standard error,
  // and the last lines it wrote after such a mark (ErrorTail's): what it
  // said during one call. Nothing where there is no program of ours.
  virtual std::uint64_t errors_mark() { return 0; }
  virtual std::vector<std::string> errors_after(std::uint64_t /*mark*/) { return {}; }
};

// A server process attached through its standard input and output. Dropping
// the last reference ends the process group: its input is closed first, then
// TERM, a grace period and KILL, and the leader is reaped.
class Connection final : public Wire {
 public:
  // `server` names the server in the texts of oversized messages.
  static std::expected<std::shared_ptr<Connection>, std::string> attach(support::ChildProcess child,
                                                                       std::string server);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  RpcResult request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                    const support::CancelToken& cancel) override;
  std::expected<void, std::string> notify(std::string_view method, support::JsonValue params) override;
  // The exit status once the server has closed its output (waiting a moment
  // for it to end) and the last lines it wrote to standard error.
  std::string account() override;
  std::uint64_t errors_mark() override;
  std::vector<std::string> errors_after(std::uint64_t mark) override;

  pid_t pid() const { return child_.pid(); }

  struct Shared;
  struct WriteStop;

 private:
  using time_point = std::chrono::steady_clock::time_point;

  Connection(support::ChildProcess child, support::PipeEnd input);
  // Where in what was ever written to the server the line began.
  std::expected<std::uint64_t, WriteStop> write_line(const std::string& line, time_point deadline,
                                                     const support::CancelToken& cancel);
  std::expected<void, WriteStop> write_all(const std::string& line, time_point deadline,
                                           const support::CancelToken& cancel);

  support::ChildProcess child_;
  std::mutex child_mu_;  // account() waits on child_
  // One whole line at a time: a writer takes the turn, and one waiting for it
  // still keeps its own deadline and cancellation.
  std::mutex write_mu_;
  std::condition_variable write_turn_;
  bool writing_ = false;
  support::PipeEnd input_;  // non-blocking
  // Bytes written to input_ so far; changed only by the writer holding the
  // turn, read under write_mu_ while nobody holds it.
  std::uint64_t written_ = 0;
  bool unread_since(std::uint64_t offset);
  std::shared_ptr<Shared> shared_;
  std::jthread reader_;
};

}  // namespace vesk::mcp
