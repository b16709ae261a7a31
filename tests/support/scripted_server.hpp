// A scripted HTTP/1.1 server on loopback for tests that talk to a "vendor".
// Tests queue responses (a status with a body, an event stream, or a script of
// pieces, pauses, stalls and resets), point a client at base_url(), and then
// check the requests the server recorded. See tests/support/README.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line (absolute-form when it came through as a proxy)
  std::string path;    // the target without query, scheme or host
  HeaderList headers;  // in order, names as sent
  std::string body;    // de-chunked
  std::chrono::steady_clock::time_point first_byte_at;  // when its first byte reached the server
  // When the server wrote the last byte of an answer that leaves the
  // connection open; empty until then, and for any other answer.
  std::optional<std::chrono::steady_clock::time_point> answered_at;

  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// How the body's end is told to the client.
enum class Framing {
  content_length,  // Content-Length: the sum of all pieces (a script cut short leaves it unmet)
  chunked,         // Transfer-Encoding: chunked, one chunk per piece
  close,           // neither: the connection closes after the last piece
};

// A response, or a script of one. Builders return *this so calls chain:
//   ScriptedResponse::sse(events).pause(50ms).send("data: x\n\n").reset();
class ScriptedResponse {
 public:
  struct Step {
    enum class Kind { send, pause, stall, reset, close, await_requests, await_gate };
    Kind kind;
    std::string bytes;                     // send; the gate's name for await_gate
    std::chrono::milliseconds duration{};  // pause
    std::size_t requests = 0;              // await_requests
  };

  // A status with a body (sent with Content-Length).
  static ScriptedResponse status(int code, std::string body = "",
                                 std::string content_type = "application/json");
  // 200 with an event stream: each event is one chunk, flushed on its own.
  static ScriptedResponse sse(const std::vector<std::string>& events);
  // These bytes exactly (no status line of ours), then the connection closes.
  static ScriptedResponse raw(std::string bytes);

  ScriptedResponse& header(std::string name, std::string value);
  ScriptedResponse& retry_after(std::string value) { return header("Retry-After", std::move(value)); }
  ScriptedResponse& framing(Framing framing);
  ScriptedResponse& reason(std::string phrase);

  // Steps after the head, in order.
  ScriptedResponse& send(std::string bytes);
  ScriptedResponse& pause(std::chrono::milliseconds duration);
  ScriptedResponse& stall();  // send nothing more until the server stops or the client hangs up
  ScriptedResponse& reset();  // abort the connection with a TCP RST
  ScriptedResponse& close();  // close cleanly, leaving the framing unfinished
  // Send nothing more until the server has recorded this many requests in
  // all (this one included), e.g. until the client posted what a standing
  // stream is to answer.
  ScriptedResponse& await_requests(std::size_t count);

  // Steps before the head (the client waits for headers meanwhile).
  ScriptedResponse& pause_before_head(std::chrono::milliseconds duration);
  // Sends nothing until the test opens the gate of this name
  // (ScriptedServer::open), however long that takes.
  ScriptedResponse& await_gate_before_head(std::string gate);
  ScriptedResponse& stall_before_head();
  ScriptedResponse& reset_before_head();

  int status_code = 200;
  std::string reason_phrase;  // empty: the usual phrase for the status
  HeaderList headers;
  Framing body_framing = Framing::content_length;
  bool is_raw = false;
  std::vector<Step> before_head;
  std::vector<Step> steps;
};

// One server-sent event: an optional `event:` line, then one `data:` line per
// line of `data`, then the blank line.
std::string sse_event(std::string_view data, std::string_view event_name = {});

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 on a free port; throws std::runtime_error if it cannot.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Served in order to requests for any path.
  void enqueue(ScriptedResponse response);
  // Takes its place in the same queue, but the response is made from the
  // request it answers (a reply that repeats what only the client knew).
  using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;
  void enqueue(Responder responder);
  // Served in order to requests for exactly this path, ahead of the general queue.
  void enqueue_for(std::string path, ScriptedResponse response);

  // Lets every response waiting at this gate go on, and any that comes to it later.
  void open(const std::string& gate);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, and those still open on the server's side (a
  // stalled script notices when the client hangs up).
  std::size_t connection_count() const { return connections_.load(); }
  std::size_t open_connections() const;
  bool wait_for_no_open_connections(std::chrono::milliseconds timeout) const;

  // Ends stalls, closes every connection and joins the threads. Idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  // `index` is where the request was recorded.
  ScriptedResponse next_response(const RecordedRequest& request, std::size_t& index);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that becomes readable once, at stop
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;  // a request recorded or a gate opened
  std::set<std::string> opened_;
  std::deque<Responder> queue_;
  std::map<std::string, std::deque<ScriptedResponse>> by_path_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vesk::test_support
