#include "mcp/rpc.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mcp/error_tail.hpp"
#include "mcp/read_buffer.hpp"
#include "mcp/server_groups.hpp"
#include "support/json_node.hpp"
#include "support/one_shot.hpp"
#include "support/overloaded.hpp"
#include "support/process_wait.hpp"
#include "support/thread_start.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoMessage = "the server reported an error with no message";
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr int kPipeBytes = 1 << 20;
// A notification has no caller waiting with a limit of its own.
constexpr std::uint64_t kNotifyMillis = 10000;

// The attached servers' process groups, for kill_attached_groups(); a slot
// holds 0 when free. Servers beyond the table are still stopped normally.
constexpr std::size_t kGroupSlots = 256;
std::atomic<pid_t> attached_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void remember_group(pid_t group) {
  // A call left behind at its time limit may still hold its connection when
  // vesk leaves, and then no destructor ends the server: this does.
  static const bool at_exit = std::atexit(kill_attached_groups) == 0;
  (void)at_exit;
  for (auto& slot : attached_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void forget_group(pid_t group) {
  for (auto& slot : attached_groups) {
    pid_t held = group;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// A deadline `ms` from now, or none for a span too long to count.
std::chrono::steady_clock::time_point after_millis(std::uint64_t ms) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
  return now + milliseconds(static_cast<milliseconds::rep>(ms));
}

std::optional<ordered_json> parse_line(std::string_view line) {
  auto parsed = parse_server_json(line);
  if (!parsed) return std::nullopt;
  return std::move(**parsed);
}

}  // namespace

std::expected<support::JsonValue, std::string> parse_server_json(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return support::JsonValue(std::move(*parsed).to_ordered());
}

std::string RpcError::text() const {
  return std::visit(
      support::Overloaded{
          [](const Closed& e) {
            return fmt::format("the server closed its connection before answering `{}`", e.method);
          },
          [](const Send& e) { return fmt::format("could not send `{}` to the server: {}", e.method, e.source); },
          [](const Unusable& e) {
            return fmt::format("the server answered `{}` with an unusable result: {}", e.method, e.detail);
          },
          [](const TimedOut& e) {
            return fmt::format("the server did not answer `{}` within {}ms", e.method, e.millis);
          },
          [](const Server& e) { return e.message; },
          [](const Cancelled& e) { return fmt::format("cancelled before the server answered `{}`", e.method); },
      },
      kind);
}

RpcResult answer(support::JsonValue message) {
  ordered_json& m = *message;
  if (!m.is_object()) return support::JsonValue();
  if (auto error = m.find("error"); error != m.end()) {
    RpcError::Server server{std::string(kNoMessage), 0, std::nullopt};
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end()) {
        if (code->is_number_integer()) server.code = code->get<std::int64_t>();
      }
      if (auto text = error->find("message"); text != error->end() && text->is_string()) {
        server.message = std::move(text->get_ref<std::string&>());
      }
      if (auto data = error->find("data"); data != error->end()) server.data = support::JsonValue(std::move(*data));
    }
    return std::unexpected(RpcError{std::move(server)});
  }
  if (auto result = m.find("result"); result != m.end()) return support::JsonValue(std::move(*result));
  return support::JsonValue();
}

namespace {

// An ending the reader reported for every request names the one this caller sent.
RpcResult named(RpcResult result, std::string_view method) {
  if (result) return result;
  auto& kind = result.error().kind;
  if (auto* closed = std::get_if<RpcError::Closed>(&kind); closed && closed->method == kPendingRequest) {
    closed->method = method;
  } else if (auto* unusable = std::get_if<RpcError::Unusable>(&kind); unusable && unusable->method == kPendingRequest) {
    unusable->method = method;
  }
  return result;
}

}  // namespace

// Why a line was not sent.
struct Connection::WriteStop {
  enum class Kind { timed_out, cancelled, closed, failed };
  Kind kind;
  std::string text;
  bool began = false;  // part of the line went out
};

struct Connection::Shared {
  std::string server;
  std::mutex mu;
  std::map<std::uint64_t, support::OneShotSender<RpcResult>> pending;
  std::atomic<std::uint64_t> next_id{1};
  support::PipeEnd wake_read;
  support::PipeEnd wake_write;
  ErrorTail errors;           // under mu
  bool output_ended = false;  // under mu: the server closed its standard output
  // Under mu: the reader has stopped, so no answer can come any more. Set as
  // soon as it stops, before its last words are read: a request made from
  // then on is not sent.
  bool reading_stopped = false;
  bool reader_done = false;  // under mu: and its last words are read

  void forget(std::uint64_t id) {
    std::lock_guard guard(mu);
    pending.erase(id);
  }

  void fail_all(const RpcError& error) {
    std::map<std::uint64_t, support::OneShotSender<RpcResult>> drained;
    {
      std::lock_guard guard(mu);
      drained.swap(pending);
    }
    for (auto& [id, slot] : drained) (void)slot.send(std::unexpected(error));
  }

  void deliver(ordered_json message) {
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return;
    std::optional<support::OneShotSender<RpcResult>> slot;
    {
      std::lock_guard guard(mu);
      auto it = pending.find(id->get<std::uint64_t>());
      if (it == pending.end()) return;
      slot.emplace(std::move(it->second));
      pending.erase(it);
    }
    (void)slot->send(answer(std::move(message)));
  }
};

namespace {

// How much one read asks for at least.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;

// How long the reader still reads the standard error of a server that closed
// its output: what it wrote as it ended is the likeliest reason.
constexpr std::chrono::milliseconds kLastWordsWait{500};

// One read of the server's standard error into the tail; false once it ends.
bool read_errors(Connection::Shared& shared, const support::PipeEnd& errors) {
  char chunk[4096];
  const ssize_t n = ::read(errors.get(), chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  std::lock_guard guard(shared.mu);
  shared.errors.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  return true;
}

// What is left of the standard error, for a short while at most.
void read_last_words(Connection::Shared& shared, support::PipeEnd& errors, std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + kLastWordsWait;
  while (errors && !stop.stop_requested()) {
    pollfd fds[2] = {{errors.get(), POLLIN, 0}, {shared.wake_read.get(), POLLIN, 0}};
    const int ready = support::process_wait::poll_until(std::span(fds, 2), until);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return;
    if (!read_errors(shared, errors)) errors.reset();
  }
}

void read_loop(const std::shared_ptr<Connection::Shared>& shared, support::PipeEnd output, support::PipeEnd errors,
               std::stop_token stop) {
  ReadBuffer buffer;
  RpcError ended{RpcError::Closed{std::string(kPendingRequest)}};
  bool closed = false;
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{output.get(), POLLIN, 0}, {shared->wake_read.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}};
    if (::poll(fds, errors ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (errors && fds[2].revents != 0) {
      if (!read_errors(*shared, errors)) errors.reset();
    }
    if (fds[0].revents == 0) continue;
    char* room = buffer.room(kReadBytes);
    if (room == nullptr) {
      ended = RpcError{RpcError::Unusable{std::string(kPendingRequest), "out of memory"}};
      break;
    }
    ssize_t n = ::read(output.get(), room, buffer.room_size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    const std::size_t scanned = buffer.size();
    buffer.commit(static_cast<std::size_t>(n));
    const std::string_view held = buffer.view();
    std::size_t start = 0;
    for (std::size_t nl = held.find('\n', scanned); nl != std::string_view::npos; nl = held.find('\n', start)) {
      std::string_view line = held.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (auto message = parse_line(line)) shared->deliver(std::move(*message));
    }
    buffer.drop_front(start);
    if (buffer.size() > kMaxServerMessageBytes) {
      ended = RpcError{RpcError::Unusable{std::string(kPendingRequest),
                                          fmt::format("MCP server `{}` sent a message over 64 MiB", shared->server)}};
      break;
    }
  }
  {
    std::lock_guard guard(shared->mu);
    shared->reading_stopped = true;
  }
  if (closed) {
    read_last_words(*shared, errors, stop);
    std::lock_guard guard(shared->mu);
    shared->output_ended = true;
  }
  {
    std::lock_guard guard(shared->mu);
    shared->reader_done = true;
  }
  shared->fail_all(ended);
}

}  // namespace

void kill_attached_groups() noexcept {
  for (auto& slot : attached_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

Connection::Connection(support::ChildProcess child, support::PipeEnd input)
    : child_(std::move(child)), input_(std::move(input)) {
  remember_group(child_.pid());
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::attach(support::ChildProcess child,
                                                                            std::string server) {
  support::PipeEnd input = child.take_stdin();
  if (!input) return std::unexpected("the server was spawned without a pipe on stdin");
  // Writes wait in poll(), where the call's deadline and cancellation reach
  // them; a blocking write to a server that stopped reading would not return.
  if (::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  support::PipeEnd output = child.take_stdout();
  if (!output) return std::unexpected("the server was spawned without a pipe on stdout");
  // A larger pipe lets a long answer arrive in fewer wake-ups of the reader;
  // the default size still works when the system refuses.
  (void)::fcntl(output.get(), F_SETPIPE_SZ, kPipeBytes);
  // Read with the output, so that a server writing much to it never blocks.
  support::PipeEnd errors = child.take_stderr();
  if (errors) (void)::fcntl(errors.get(), F_SETFL, ::fcntl(errors.get(), F_GETFL) | O_NONBLOCK);
  auto shared = std::make_shared<Shared>();
  shared->server = std::move(server);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  shared->wake_read = support::PipeEnd(wake[0]);
  shared->wake_write = support::PipeEnd(wake[1]);
  std::shared_ptr<Connection> connection(new Connection(std::move(child), std::move(input)));
  connection->shared_ = shared;
  auto reader = support::start_stoppable_thread(
      "vesk-mcp-stdio", [shared, out = std::move(output), err = std::move(errors)](std::stop_token stop) mutable {
        read_loop(shared, std::move(out), std::move(err), std::move(stop));
      });
  if (!reader) return std::unexpected(std::move(reader.error()));
  connection->reader_ = std::move(*reader);
  return connection;
}

Connection::~Connection() {
  {
    std::lock_guard guard(write_mu_);
    input_.reset();
  }
  (void)child_.kill_group(kStopGrace);
  // Forgotten before child_ reaps the leader: until then the group's id
  // cannot name another process group.
  forget_group(child_.pid());
  if (reader_.joinable()) {
    reader_.request_stop();
    char byte = 0;
    (void)!::write(shared_->wake_write.get(), &byte, 1);
    reader_.join();
  }
}

std::expected<std::uint64_t, Connection::WriteStop> Connection::write_line(const std::string& line,
                                                                           time_point deadline,
                                                                           const support::CancelToken& cancel) {
  using Kind = WriteStop::Kind;
  {
    // The callback takes the mutex, so it is registered before the mutex is
    // held (it runs at once on a cancelled token) and dropped after.
    support::CancelCallback woken = cancel.on_cancel([this] {
      std::lock_guard guard(write_mu_);
      write_turn_.notify_all();
    });
    std::unique_lock lock(write_mu_);
    if (!write_turn_.wait_until(lock, deadline, [&] { return !writing_ || cancel.cancelled(); })) {
      return std::unexpected(WriteStop{Kind::timed_out, "another message was still being sent"});
    }
    if (cancel.cancelled()) return std::unexpected(WriteStop{Kind::cancelled, "cancelled"});
    if (!input_) return std::unexpected(WriteStop{Kind::failed, "the server's input is closed"});
    writing_ = true;
  }
  const std::uint64_t begins_at = written_;
  auto written = write_all(line, deadline, cancel);
  {
    std::lock_guard guard(write_mu_);
    writing_ = false;
  }
  // All: a waiter that wakes cancelled leaves without taking the turn.
  write_turn_.notify_all();
  if (!written) return std::unexpected(std::move(written.error()));
  return begins_at;
}

// Whether the server's input still holds everything written from `offset`
// on, so that nothing of it was read. Asked once the server has gone: a
// process that kept the input open without reading it (the sandbox's
// launcher, while it tidies up) must not make a line look taken.
bool Connection::unread_since(std::uint64_t offset) {
  std::lock_guard guard(write_mu_);
  if (!input_ || writing_) return false;
  int held = 0;
  if (::ioctl(input_.get(), FIONREAD, &held) != 0 || held < 0) return false;
  return static_cast<std::uint64_t>(held) >= written_ - offset;
}

// Runs with the writer's turn held, so input_ changes under no one else.
std::expected<void, Connection::WriteStop> Connection::write_all(const std::string& line, time_point deadline,
                                                                 const support::CancelToken& cancel) {
  using Kind = WriteStop::Kind;
  support::process_wait::CancelWake wake(cancel);
  std::size_t done = 0;
  auto stop = [&](Kind kind, std::string text) {
    // Part of a line already went out: anything sent after it would join
    // that line, so nothing more can be sent. The server sees its input end.
    if (done > 0) {
      std::lock_guard guard(write_mu_);
      input_.reset();
    }
    return std::unexpected(WriteStop{kind, std::move(text), done > 0});
  };
  while (done < line.size()) {
    const long n = support::process_wait::write_no_sigpipe(input_.get(), line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    // The server closed its input, or ended: it closed the connection, as
    // when it ends after the line went out.
    if (n < 0 && errno == EPIPE) return stop(Kind::closed, std::strerror(errno));
    if (n < 0 && errno != EAGAIN) return stop(Kind::failed, std::strerror(errno));
    if (cancel.cancelled()) return stop(Kind::cancelled, "cancelled");
    pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = support::process_wait::poll_until(std::span(fds, wake.fd() >= 0 ? 2 : 1), deadline);
    if (ready < 0) return stop(Kind::failed, std::strerror(errno));
    if (ready == 0) return stop(Kind::timed_out, "the server did not read its input in time");
  }
  return {};
}

RpcResult Connection::request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                              const support::CancelToken& cancel) {
  const auto deadline = after_millis(timeout_ms);
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  auto [slot, reply] = support::oneshot<RpcResult>();
  {
    // Registered under the same lock the reader takes when it stops: either
    // the reader fails this request with the others, or it has stopped and
    // the request is not sent (no answer could come, and the caller may
    // send it again elsewhere without its running twice).
    std::lock_guard guard(shared_->mu);
    if (shared_->reading_stopped) {
      return std::unexpected(RpcError{RpcError::Closed{std::string(method), true}});
    }
    shared_->pending.emplace(id, std::move(slot));
  }
  ordered_json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(*params)}};
  std::string line = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line.push_back('\n');
  auto timed_out = [&] { return std::unexpected(RpcError{RpcError::TimedOut{std::string(method), timeout_ms}}); };
  auto stopped_waiting = [&] { return std::unexpected(RpcError{RpcError::Cancelled{std::string(method)}}); };
  auto written = write_line(line, deadline, cancel);
  if (!written) {
    shared_->forget(id);
    switch (written.error().kind) {
      case WriteStop::Kind::timed_out:
        return timed_out();
      case WriteStop::Kind::cancelled:
        return stopped_waiting();
      case WriteStop::Kind::closed:
        return std::unexpected(RpcError{RpcError::Closed{std::string(method), !written.error().began}});
      default:
        return std::unexpected(
            RpcError{RpcError::Send{std::string(method), std::move(written.error().text), !written.error().began}});
    }
  }
  // Ended without an answer: whether the server had read the request is
  // told by what its input still holds.
  const auto ended = [&](RpcResult result) {
    if (auto* closed = result ? nullptr : std::get_if<RpcError::Closed>(&result.error().kind)) {
      closed->unread = unread_since(*written);
    }
    return result;
  };
  auto got = reply.recv_until(deadline, cancel);
  if (got) return ended(named(std::move(*got), method));
  shared_->forget(id);
  switch (got.error()) {
    case support::RecvError::timed_out:
      return timed_out();
    case support::RecvError::cancelled:
      return stopped_waiting();
    default:
      return ended(std::unexpected(RpcError{RpcError::Closed{std::string(method)}}));
  }
}

std::string Connection::account() {
  const auto output_ended = [this] {
    std::lock_guard guard(shared_->mu);
    return shared_->output_ended;
  };
  std::optional<support::ExitStatus> status;
  {
    std::lock_guard guard(child_mu_);
    status = child_.exit_status();
    // A server that closed its output is ending: wait a moment for it. One
    // still writing is only looked at.
    const auto until =
        output_ended() ? std::chrono::steady_clock::now() + kStopGrace : std::chrono::steady_clock::now();
    if (!status) {
      if (auto waited = child_.wait(until)) status = *waited;
    }
  }
  // Ended, but its output not yet read to the end (a write failed first),
  // or its output ended while it may still run (a request was refused for
  // it): the reader is still taking its last words.
  const auto still_reading = [this] {
    std::lock_guard guard(shared_->mu);
    return shared_->reading_stopped && !shared_->reader_done;
  };
  for (auto until = std::chrono::steady_clock::now() + 2 * kLastWordsWait;
       ((status && !output_ended()) || still_reading()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> parts;
  if (status && status->code) parts.push_back(fmt::format("it exited with status {}", *status->code));
  if (status && status->signal) parts.push_back(fmt::format("it was ended by signal {}", *status->signal));
  std::vector<std::string> lines;
  {
    std::lock_guard guard(shared_->mu);
    lines = shared_->errors.lines();
  }
  if (!lines.empty()) {
    std::string said = "its standard error ended with:";
    for (const auto& line : lines) said += fmt::format("\n  {}", line);
    parts.push_back(std::move(said));
  }
  std::string out;
  for (const auto& part : parts) out += out.empty() ? part : "; " + part;
  return out;
}

std::uint64_t Connection::errors_mark() {
  std::lock_guard guard(shared_->mu);
  return shared_->errors.mark();
}

std::vector<std::string> Connection::errors_after(std::uint64_t mark) {
  std::lock_guard guard(shared_->mu);
  return shared_->errors.lines_after(mark);
}

std::expected<void, std::string> Connection::notify(std::string_view method, support::JsonValue params) {
  ordered_json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(*params)}};
  std::string line = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line.push_back('\n');
  auto written = write_line(line, after_millis(kNotifyMillis), {});
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace vesk::mcp
