// The editor server's update pump: 100,000 text deltas from a conversation's
// update stream to `session/update` lines on a pipe, read back by a client
// thread. Each delta's text is the instant it was sent; the reader measures
// how long each took to arrive as a line.
//
// Two runs: as fast as deltas can be sent (the rate the pump sustains; its
// latencies are mostly time queued behind earlier deltas), and paced at
// 20,000 a second, for the latency of a delta on its own. On a machine busy
// with other work the tail measures the scheduler; `chrt -f 10` keeps the
// three threads of this program ahead of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acp/pump.hpp"
#include "acp/rpc_connection.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using conversation::Update;

constexpr std::size_t kDeltas = 100'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Figures {
  double per_second;
  double p50_ms;
  double p99_ms;
};

Figures run(std::chrono::nanoseconds pace) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  acp::Connection connection(-1, pipe_fds[1]);

  std::vector<double> latencies;
  latencies.reserve(kDeltas);
  std::thread reader([&] {
    std::string pending;
    std::vector<char> buffer(1 << 16);
    const std::string marker = "\"text\":\"";
    while (latencies.size() < kDeltas) {
      const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      const std::int64_t arrived = now_ns();
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        const std::size_t at = pending.find(marker, start);
        const std::int64_t sent = std::stoll(pending.substr(at + marker.size(), 20));
        latencies.push_back(static_cast<double>(arrived - sent) / 1e6);
      }
      pending.erase(0, start);
    }
  });

  auto [sender, receiver] = support::channel<Update>();
  auto [ends_tx, ends_rx] = support::channel<protocol::StopReason>();
  auto entry = std::make_shared<acp::Entry>(nullptr, "/w", std::vector<provider_api::ModelInfo>{},
                                            std::vector<acp::SandboxMode>{}, acp::Selected{}, std::move(ends_rx),
                                            nullptr);
  acp::PumpInputs inputs{.version = acp::Version::v2,
                         .session_id = "bench",
                         .entry = entry,
                         .updates = std::move(receiver),
                         .turn_ends = std::move(ends_tx),
                         .connection = &connection,
                         .stop = {}};
  // The pump runs in passes, each on a thread of its own; they are joined at the end.
  std::mutex passes_mutex;
  std::vector<std::thread> passes;
  acp::start_pump(std::move(inputs), [&](std::function<void()> body) {
    std::lock_guard guard(passes_mutex);
    passes.emplace_back(std::move(body));
    return true;
  });

  const auto began = Clock::now();
  auto next = began;
  for (std::size_t i = 0; i < kDeltas; ++i) {
    if (pace.count() > 0) {
      // Sleep rather than spin: a spinning sender takes a core from the pump
      // and the reader, and on a small machine its cost shows up as latency.
      next += pace;
      std::this_thread::sleep_until(next);
    }
    (void)sender.send(Update{Update::MessageChunk{std::to_string(now_ns())}});
  }
  { auto gone = std::move(sender); }
  reader.join();
  // The stream is closed and drained, so any pass still running ends soon.
  for (;;) {
    std::vector<std::thread> ending;
    {
      std::lock_guard guard(passes_mutex);
      ending.swap(passes);
    }
    if (ending.empty()) break;
    for (auto& pass : ending) pass.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  std::sort(latencies.begin(), latencies.end());
  return {static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() / 2],
          latencies[latencies.size() * 99 / 100]};
}

}  // namespace

int main() {
  const Figures burst = run(std::chrono::nanoseconds(0));
  std::printf("acp pump, %zu deltas as fast as sent: %.0f notifications/s (p50 %.3f ms, p99 %.3f ms)\n", kDeltas,
              burst.per_second, burst.p50_ms, burst.p99_ms);
  const Figures paced = run(std::chrono::microseconds(50));
  std::printf("acp pump, %zu deltas at 20,000/s: delta to line p50 %.3f ms, p99 %.3f ms\n", kDeltas, paced.p50_ms,
              paced.p99_ms);
  return 0;
}
