/*
 * A loopback HTTP/1.1 server on a port the kernel picks, which records each request and answers it
 * from a script. The acceptor thread gives each accepted socket its own worker running serve,
 * which loops: read_request parses a request through a buffered Connection, next_response records
 * it and picks a response, and respond plays the response's steps through run_steps until the
 * connection ends. Responses queued for a path are taken before the general queue, and a 500 is
 * sent when neither holds one. The queues, recorded requests, open sockets and opened gates are
 * all under mutex_, and recorded_ is notified when a request is recorded or a gate opens. stop()
 * writes the eventfd that every blocking poll also watches, then joins the acceptor and the
 * workers.
 */
#include "tests/support/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

namespace vesk::test_support {

namespace {

// ASCII letters only; other bytes compare unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison for header names and tokens such as "chunked" or "close".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only spaces and tabs are cut, as around a header value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Used when a response sets no reason phrase; any code not listed gets "Status".
std::string_view usual_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// One accepted socket: buffered reads and writes that give up when the
// server stops.
class Connection {
 public:
  // Does not own fd; serve closes it after the connection ends.
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Returns the text before the delimiter and consumes the delimiter as well. The limit is checked
  // only when no delimiter is found, so the buffer can pass it by one receive before the read
  // gives up.
  std::optional<std::string> read_until(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      auto at = buffer_.find(delimiter);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + delimiter.size());
        return out;
      }
      if (buffer_.size() > limit || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> read_exact(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a client that has gone into an error return instead of SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // False when the server stopped during the wait.
  bool sleep(std::chrono::milliseconds duration) {
    // The eventfd is never read, so once stop() writes it every later poll sees it readable; true
    // means the whole duration passed.
    pollfd p{stop_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(duration.count()));
    return !(r > 0 && (p.revents & POLLIN));
  }

  // Until the server stops or the client hangs up.
  void wait_for_stop() {
    // POLLRDHUP notices a client that shut down its writing side without closing.
    pollfd p[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLRDHUP, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[0].revents & POLLIN) || (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  // Lets what was written reach the peer before an abort throws it away.
  void drain_send_queue() {
    // Up to 200 checks 5ms apart while SIOCOUTQ reports bytes not yet acknowledged; stopping the
    // server cuts the wait short.
    for (int i = 0; i < 200; ++i) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0) return;
      if (!sleep(std::chrono::milliseconds(5))) return;
    }
  }

 private:
  bool fill() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Stopping is checked before recv, so bytes already waiting are ignored once the server
      // stops.
      if (p[1].revents & POLLIN) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // Only the first receive of a request sets the time; begin_request clears it.
      if (!first_byte_at_) first_byte_at_ = std::chrono::steady_clock::now();
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  int stop_fd_;
  std::string buffer_;
  std::optional<std::chrono::steady_clock::time_point> first_byte_at_;

 public:
  // A request starts: its first byte is already here or is the next to come.
  void begin_request() {
    first_byte_at_.reset();
    // Bytes left over from the previous read mean this request has already begun arriving.
    if (!buffer_.empty()) first_byte_at_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point first_byte_time() const {
    return first_byte_at_.value_or(std::chrono::steady_clock::now());
  }
};

std::optional<RecordedRequest> read_request(Connection& conn) {
  conn.begin_request();
  // The head may be up to 1 MiB before the request is dropped.
  auto head = conn.read_until("\r\n\r\n", 1 << 20);
  if (!head) return std::nullopt;
  RecordedRequest request;
  request.first_byte_at = conn.first_byte_time();
  std::string_view rest = *head;
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  // Needs two distinct spaces, as in "GET /a HTTP/1.1"; anything else ends the connection.
  if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
  std::string_view path = request.target;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // The query string is dropped, so by_path_ lookups match on the path alone.
  request.path = std::string(path.substr(0, path.find('?')));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped rather than failing the request.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  if (auto expect = request.header("expect"); expect && same_name(*expect, "100-continue")) {
    // Sent before the body is read, since such a client may wait for it before sending the body.
    if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  if (auto te = request.header("transfer-encoding"); te && same_name(*te, "chunked")) {
    for (;;) {
      auto size_line = conn.read_until("\r\n", 1024);
      if (!size_line) return std::nullopt;
      // Parsed as hex, so a "1a" line means 26 bytes.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      // The zero chunk is followed by trailer lines up to an empty one, which are read and
      // dropped.
      if (size == 0) {
        while (true) {
          auto trailer = conn.read_until("\r\n", 1 << 16);
          if (!trailer) return std::nullopt;
          if (trailer->empty()) break;
        }
        break;
      }
      // The two extra bytes are the CRLF after the data; append keeps only the first size bytes.
      auto data = conn.read_exact(size + 2);
      if (!data) return std::nullopt;
      request.body.append(*data, 0, size);
    }
  } else if (auto length = request.header("content-length")) {
    auto data = conn.read_exact(std::stoul(*length));
    if (!data) return std::nullopt;
    request.body = std::move(*data);
  }
  return request;
}

enum class Ending { keep_alive, close, reset };

// Waits until `count` requests were recorded (or the gate `name` is open);
// false when the server stops first.
struct Awaits {
  std::function<bool(std::size_t count)> requests;
  std::function<bool(const std::string& name)> gate;
};

// With chunked set, each send becomes one chunk: "hello" goes out as "5\r\nhello\r\n". Any result
// other than keep_alive ends the steps early.
Ending run_steps(Connection& conn, const std::vector<ScriptedResponse::Step>& steps, bool chunked,
                 const Awaits& awaits) {
  using Kind = ScriptedResponse::Step::Kind;
  for (const auto& step : steps) {
    switch (step.kind) {
      case Kind::send:
        if (chunked) {
          if (step.bytes.empty()) break;  // an empty chunk would end the body
          if (!conn.write_all(fmt::format("{:x}\r\n{}\r\n", step.bytes.size(), step.bytes))) return Ending::close;
        } else if (!conn.write_all(step.bytes)) {
          return Ending::close;
        }
        break;
      case Kind::pause:
        if (!conn.sleep(step.duration)) return Ending::close;
        break;
      case Kind::stall:
        // Sends nothing more until the server stops or the client hangs up.
        conn.wait_for_stop();
        return Ending::close;
      case Kind::reset:
        // serve sets a zero linger on reset, so close sends RST and drops unsent data; draining
        // first lets earlier sends arrive.
        conn.drain_send_queue();
        return Ending::reset;
      case Kind::close:
        return Ending::close;
      case Kind::await_requests:
        if (!awaits.requests(step.requests)) return Ending::close;
        break;
      case Kind::await_gate:
        if (!awaits.gate(step.bytes)) return Ending::close;
        break;
    }
  }
  return Ending::keep_alive;
}

Ending respond(Connection& conn, const ScriptedResponse& response, const Awaits& awaits) {
  // These steps run before any head byte is written and never use chunk framing.
  if (Ending e = run_steps(conn, response.before_head, false, awaits); e != Ending::keep_alive) return e;
  if (response.is_raw) {
    Ending e = run_steps(conn, response.steps, false, awaits);
    // Raw bytes have no framing the server can continue after, so a finished raw response still
    // closes the connection.
    return e == Ending::keep_alive ? Ending::close : e;
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status_code,
                                 response.reason_phrase.empty() ? usual_reason(response.status_code)
                                                                : std::string_view(response.reason_phrase));
  bool framed_by_caller = false;
  for (const auto& [name, value] : response.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
    // A caller's own Content-Length or Transfer-Encoding header turns off automatic framing, and
    // the steps are written as given.
    framed_by_caller = framed_by_caller || same_name(name, "content-length") || same_name(name, "transfer-encoding");
  }
  const bool chunked = !framed_by_caller && response.body_framing == Framing::chunked;
  if (!framed_by_caller) {
    switch (response.body_framing) {
      case Framing::content_length: {
        std::size_t total = 0;
        // Only send steps count: sends of "ab" and "cde" with a pause between give Content-Length
        // 5.
        for (const auto& step : response.steps) {
          if (step.kind == ScriptedResponse::Step::Kind::send) total += step.bytes.size();
        }
        head += fmt::format("Content-Length: {}\r\n", total);
        break;
      }
      case Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::close:
        head += "Connection: close\r\n";
        break;
    }
  }
  head += "\r\n";
  if (!conn.write_all(head)) return Ending::close;
  Ending e = run_steps(conn, response.steps, chunked, awaits);
  if (e != Ending::keep_alive) return e;
  // The terminating zero chunk goes out only when every step completed.
  if (chunked && !conn.write_all("0\r\n\r\n")) return Ending::close;
  if (response.body_framing == Framing::close && !framed_by_caller) return Ending::close;
  return Ending::keep_alive;
}

}  // namespace

// The first matching header wins, with case-insensitive names.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// Every matching value, in the order received.
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) out.push_back(v);
  }
  return out;
}

ScriptedResponse ScriptedResponse::status(int code, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status_code = code;
  // With both body and content_type empty no Content-Type is added; the send step is always added,
  // even when empty.
  if (!body.empty() || !content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.steps.push_back({Step::Kind::send, std::move(body), {}, 0});
  return r;
}

// Chunked, one send step per event, so each event goes out as one chunk; empty events are skipped
// by run_steps.
ScriptedResponse ScriptedResponse::sse(const std::vector<std::string>& events) {
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body_framing = Framing::chunked;
  for (const auto& event : events) r.steps.push_back({Step::Kind::send, event, {}, 0});
  return r;
}

// respond writes these bytes as they are, with no status line or headers of its own.
ScriptedResponse ScriptedResponse::raw(std::string bytes) {
  ScriptedResponse r;
  r.is_raw = true;
  r.steps.push_back({Step::Kind::send, std::move(bytes), {}, 0});
  return r;
}

// Each builder appends and returns *this for chaining; steps added here run after the head.
ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
ScriptedResponse& ScriptedResponse::framing(Framing f) {
  body_framing = f;
  return *this;
}
ScriptedResponse& ScriptedResponse::reason(std::string phrase) {
  reason_phrase = std::move(phrase);
  return *this;
}
ScriptedResponse& ScriptedResponse::send(std::string bytes) {
  steps.push_back({Step::Kind::send, std::move(bytes), {}, 0});
  return *this;
}
ScriptedResponse& ScriptedResponse::pause(std::chrono::milliseconds duration) {
  steps.push_back({Step::Kind::pause, {}, duration, 0});
  return *this;
}
// The count covers requests recorded on all connections, this one included.
ScriptedResponse& ScriptedResponse::await_requests(std::size_t count) {
  steps.push_back({Step::Kind::await_requests, {}, {}, count});
  return *this;
}

ScriptedResponse& ScriptedResponse::stall() {
  steps.push_back({Step::Kind::stall, {}, {}, 0});
  return *this;
}
ScriptedResponse& ScriptedResponse::reset() {
  steps.push_back({Step::Kind::reset, {}, {}, 0});
  return *this;
}
ScriptedResponse& ScriptedResponse::close() {
  steps.push_back({Step::Kind::close, {}, {}, 0});
  return *this;
}
ScriptedResponse& ScriptedResponse::pause_before_head(std::chrono::milliseconds duration) {
  before_head.push_back({Step::Kind::pause, {}, duration, 0});
  return *this;
}
// Waits until open() is called with the same name.
ScriptedResponse& ScriptedResponse::await_gate_before_head(std::string gate) {
  before_head.push_back({Step::Kind::await_gate, std::move(gate), {}, 0});
  return *this;
}

ScriptedResponse& ScriptedResponse::stall_before_head() {
  before_head.push_back({Step::Kind::stall, {}, {}, 0});
  return *this;
}
ScriptedResponse& ScriptedResponse::reset_before_head() {
  before_head.push_back({Step::Kind::reset, {}, {}, 0});
  return *this;
}

// Each line of data gets its own "data: " line, and a blank line ends the event: "a\nb" gives
// "data: a\ndata: b\n\n", and empty data gives "data: \n\n".
std::string sse_event(std::string_view data, std::string_view event_name) {
  std::string out;
  if (!event_name.empty()) out += fmt::format("event: {}\n", event_name);
  for (;;) {
    auto end = data.find('\n');
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  out += '\n';
  return out;
}

ScriptedServer::ScriptedServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("scripted server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the port chosen.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Written once by stop(), never read, so it stays readable for every poll that watches it.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("scripted server: eventfd failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ScriptedServer::enqueue(ScriptedResponse response) {
  // The lambda returns a copy of the stored response each time it is called.
  enqueue(Responder([response = std::move(response)](const RecordedRequest&) { return response; }));
}

void ScriptedServer::enqueue(Responder responder) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(responder));
}

void ScriptedServer::enqueue_for(std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // Matched against RecordedRequest::path, which has no query string.
  by_path_[std::move(path)].push_back(std::move(response));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedServer::open_connections() const {
  std::lock_guard lock(mutex_);
  // serve removes its socket only as the connection ends.
  return open_fds_.size();
}

bool ScriptedServer::wait_for_no_open_connections(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_connections() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ScriptedServer::open(const std::string& gate) {
  std::lock_guard lock(mutex_);
  // A gate stays open for good; the notification wakes workers waiting on it.
  opened_.insert(gate);
  recorded_.notify_all();
}

bool ScriptedServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedServer::stop() {
  // Only the first call does the work, so the destructor after an explicit stop() does nothing.
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
  // The acceptor is joined first so no worker is added after workers_ is swapped out.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Unblocks a worker stuck writing to a client that stopped reading.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined outside the lock, because each worker takes mutex_ as serve ends.
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void ScriptedServer::accept_loop() {
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) return;
    // A failed accept is skipped and the loop polls again.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    open_fds_.insert(fd);
    // Added under mutex_ so stop() either shuts this socket down or the worker is not yet added.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

ScriptedResponse ScriptedServer::next_response(const RecordedRequest& request, std::size_t& index) {
  std::lock_guard lock(mutex_);
  // index lets serve set answered_at on this request after it is answered.
  index = requests_.size();
  requests_.push_back(request);
  recorded_.notify_all();
  if (auto it = by_path_.find(request.path); it != by_path_.end() && !it->second.empty()) {
    ScriptedResponse response = std::move(it->second.front());
    it->second.pop_front();
    return response;
  }
  if (!queue_.empty()) {
    Responder responder = std::move(queue_.front());
    queue_.pop_front();
    // The responder runs with mutex_ held, so it must not call server methods that lock it.
    return responder(request);
  }
  return ScriptedResponse::status(500, fmt::format("scripted server: nothing scripted for {} {}", request.method,
                                                   request.path),
                                  "text/plain");
}

void ScriptedServer::serve(int fd) {
  Connection conn(fd, stop_fd_);
  Ending ending = Ending::close;
  while (!stopping_.load()) {
    auto request = read_request(conn);
    if (!request) break;
    // A client asking to close gets its answer, and then the connection ends.
    bool client_closes = request->header("connection").has_value() && same_name(*request->header("connection"), "close");
    std::size_t index = 0;
    ScriptedResponse response = next_response(*request, index);
    Awaits awaits;
    // Waits in 20ms slices, checking for stop between them, so a stopping server does not leave a
    // worker blocked.
    awaits.requests = [&](std::size_t count) {
      while (!wait_for_requests(count, std::chrono::milliseconds(20))) {
        if (!conn.sleep(std::chrono::milliseconds(0))) return false;
      }
      return true;
    };
    awaits.gate = [&](const std::string& name) {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          if (recorded_.wait_for(lock, std::chrono::milliseconds(20), [&] { return opened_.contains(name); })) {
            return true;
          }
        }
        if (!conn.sleep(std::chrono::milliseconds(0))) return false;
      }
    };
    ending = respond(conn, response, awaits);
    if (ending == Ending::keep_alive) {
      std::lock_guard lock(mutex_);
      // answered_at is set only when the response completed and the connection could go on.
      if (index < requests_.size()) requests_[index].answered_at = std::chrono::steady_clock::now();
    }
    if (ending != Ending::keep_alive || client_closes) break;
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  if (ending == Ending::reset) {
    // A zero linger makes close send RST instead of a normal close.
    linger abort_now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  }
  ::close(fd);
}

}  // namespace vesk::test_support
