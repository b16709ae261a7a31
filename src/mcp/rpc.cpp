#include "mcp/rpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mcp/read_buffer.hpp"
#include "mcp/server_groups.hpp"
#include "support/json_node.hpp"
#include "support/one_shot.hpp"
#include "support/overloaded.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoMessage = "the server reported an error with no message";
constexpr std::string_view kPendingRequest = "a pending request";
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr int kPipeBytes = 1 << 20;

// The attached servers' process groups, for kill_attached_groups(); a slot
// holds 0 when free. Servers beyond the table are still stopped normally.
constexpr std::size_t kGroupSlots = 256;
std::atomic<pid_t> attached_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void remember_group(pid_t group) {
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
  return std::visit(support::Overloaded{
                        [](const Closed& e) {
                          return fmt::format("the server closed its connection before answering `{}`", e.method);
                        },
                        [](const Send& e) { return fmt::format("could not send `{}` to the server: {}", e.method, e.source); },
                        [](const Unusable& e) {
                          return fmt::format("the server answered `{}` with an unusable result: {}", e.method, e.detail);
                        },
                        [](const Server& e) { return e.message; },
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

struct Connection::Shared {
  std::string server;
  std::mutex mu;
  std::map<std::uint64_t, support::OneShotSender<RpcResult>> pending;
  std::atomic<std::uint64_t> next_id{1};
  support::PipeEnd wake_read;
  support::PipeEnd wake_write;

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

void read_loop(const std::shared_ptr<Connection::Shared>& shared, support::PipeEnd output, std::stop_token stop) {
  ReadBuffer buffer;
  RpcError ended{RpcError::Closed{std::string(kPendingRequest)}};
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {shared->wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    char* room = buffer.room(kReadBytes);
    if (room == nullptr) {
      ended = RpcError{RpcError::Unusable{std::string(kPendingRequest), "out of memory"}};
      break;
    }
    ssize_t n = ::read(output.get(), room, buffer.room_size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  support::PipeEnd output = child.take_stdout();
  if (!output) return std::unexpected("the server was spawned without a pipe on stdout");
  // A larger pipe lets a long answer arrive in fewer wake-ups of the reader;
  // the default size still works when the system refuses.
  (void)::fcntl(output.get(), F_SETPIPE_SZ, kPipeBytes);
  auto shared = std::make_shared<Shared>();
  shared->server = std::move(server);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  shared->wake_read = support::PipeEnd(wake[0]);
  shared->wake_write = support::PipeEnd(wake[1]);
  std::shared_ptr<Connection> connection(new Connection(std::move(child), std::move(input)));
  connection->shared_ = shared;
  try {
    connection->reader_ = std::jthread([shared, out = std::move(output)](std::stop_token stop) mutable {
      read_loop(shared, std::move(out), std::move(stop));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return connection;
}

Connection::~Connection() {
  {
    std::lock_guard guard(write_mu_);
    input_.reset();
  }
  (void)child_.kill_group(kStopGrace);
  forget_group(child_.pid());
  if (reader_.joinable()) {
    reader_.request_stop();
    char byte = 0;
    (void)!::write(shared_->wake_write.get(), &byte, 1);
    reader_.join();
  }
}

std::expected<void, std::string> Connection::write_line(const std::string& line) {
  std::lock_guard guard(write_mu_);
  if (!input_) return std::unexpected("the server's input is closed");
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(input_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected("the write made no progress");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

RpcResult Connection::request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                              const support::CancelToken& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  auto [slot, reply] = support::oneshot<RpcResult>();
  {
    std::lock_guard guard(shared_->mu);
    shared_->pending.emplace(id, std::move(slot));
  }
  ordered_json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(*params)}};
  std::string line = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line.push_back('\n');
  if (auto written = write_line(line); !written) {
    shared_->forget(id);
    return std::unexpected(RpcError{RpcError::Send{std::string(method), std::move(written.error())}});
  }
  auto got = reply.recv_until(deadline, cancel);
  if (got) return std::move(*got);
  shared_->forget(id);
  switch (got.error()) {
    case support::RecvError::timed_out:
      return std::unexpected(
          RpcError{RpcError::Unusable{std::string(method), fmt::format("no answer within {}ms", timeout_ms)}});
    case support::RecvError::cancelled:
      return std::unexpected(RpcError{RpcError::Unusable{std::string(method), "the caller stopped waiting"}});
    default:
      return std::unexpected(RpcError{RpcError::Closed{std::string(method)}});
  }
}

std::expected<void, std::string> Connection::notify(std::string_view method, support::JsonValue params) {
  ordered_json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(*params)}};
  std::string line = message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return write_line(line);
}

}  // namespace vesk::mcp
