// Background commands and subagents: how fast a command's output is stored
// and what it costs in memory, how long stopping a group that ignores TERM
// takes, how soon a spawned subagent reaches its vendor, and the memory of
// sixteen subagents running at once.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plugin-api/registry.hpp"
#include "subagent/tools.hpp"
#include "tasks/commands.hpp"

namespace {

using namespace vesk;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Scans this process's /proc status for the line that starts with `field` and parses what follows
// the label. `stoull` skips the spaces and stops at " kB", so "VmRSS:   5120 kB" gives 5120. If
// the field is missing, the result is 0.
std::uint64_t rss_kib(const char* field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// Elapsed time since `start`, in milliseconds as a double.
double ms_since(steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

// Each benchmark gets a fresh registry. Only the third limit varies; `stop_time` passes 500, which
// its message reports as the grace in milliseconds.
std::shared_ptr<tasks::BackgroundTasks> registry(std::uint64_t grace) {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  return std::make_shared<tasks::BackgroundTasks>(config_types::BackgroundLimits{8, 262144, grace},
                                                  *sandbox::SandboxSwitch::create(policy, std::nullopt));
}

// Polls every 1 ms until the task leaves the running state, so the measured end is late by up to
// about a millisecond.
void wait_ended(tasks::BackgroundTasks& t, const std::string& id) {
  while (t.snapshot(id)->state.is_running()) std::this_thread::sleep_for(milliseconds(1));
}

// The command writes 200,000,000 bytes as 79 digits plus a newline per line, 80 bytes each.
// Dividing 200,000 by the elapsed milliseconds gives MB/s; for example, 2,000 ms gives 100 MB/s.
void output_throughput() {
  auto t = registry(2000);
  const std::uint64_t before = rss_kib();
  const auto start = steady_clock::now();
  auto id = t->spawn("yes 0123456789012345678901234567890123456789012345678901234567890123456789012345678 | head -c 200000000",
                     "/tmp");
  wait_ended(*t, *id);
  const double ms = ms_since(start);
  // The growth is clamped to 0 when RSS has shrunk, because the unsigned subtraction would
  // otherwise wrap around.
  const std::uint64_t growth = rss_kib() > before ? rss_kib() - before : 0;
  // The printed limit is (2·262144 + 1048576) / 1024, which is 1536 KiB.
  fmt::print("200 MB in 80-byte lines: {:8.1f} MB/s stored, memory growth {} KiB (limit {} KiB)\n",
             200000.0 / ms, growth, (2 * 262144 + 1048576) / 1024);
}

void stop_time() {
  auto t = registry(500);
  // The shell installs an empty TERM trap, backgrounds a long sleep and waits on it. The 200 ms
  // pause gives the trap time to be set before `kill`, so the timing covers the grace period.
  auto id = t->spawn("trap '' TERM; sleep 300 & wait", "/tmp");
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = steady_clock::now();
  t->kill(*id);
  wait_ended(*t, *id);
  fmt::print("stopping a TERM-ignoring group (grace 500 ms): {:8.1f} ms\n", ms_since(start));
}

// A vendor that notes when it is first asked and answers once released.
class HeldVendor final : public provider_api::ModelProvider {
 public:
  const provider_api::ProviderInfo& info() const override { return info_; }
  // Under the lock, this records the first request's time once, counts the call, wakes
  // `wait_asked`, then parks until `release` or cancellation. Every subagent therefore stays
  // blocked mid-request until it is released.
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest,
                                                                                  support::CancelToken cancel) override {
    {
      std::unique_lock lock(mutex_);
      if (!first) first = steady_clock::now();
      ++asked;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released || cancel.cancelled(); });
    }
    return std::make_unique<Reply>();
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }
  // Blocks until at least `n` calls to `stream` have been counted.
  void wait_asked(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return asked >= n; });
  }
  // Sets the flag and wakes every parked `stream` call.
  void release() {
    std::lock_guard lock(mutex_);
    released = true;
    cv_.notify_all();
  }
  // Written under `mutex_` and read only after `wait_asked` returns, which takes the same mutex.
  std::optional<steady_clock::time_point> first;

 private:
  // Yields a single Done chunk with EndTurn, then signals the end of the stream.
  struct Reply : provider_api::ChunkStream {
    std::optional<provider_api::StreamItem> next() override {
      if (done) return std::nullopt;
      done = true;
      return provider_api::StreamChunk{provider_api::StreamChunk::Done{protocol::StopReason::EndTurn}};
    }
    bool done = false;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  int asked = 0;
  bool released = false;
  provider_api::ProviderInfo info_{"bench", "Bench", "", {}, {}, {}, provider_api::WireFormat::ChatCompletions};
};

// The session builder is given stub prompt sources that return an empty instruction list and an
// empty environment string, and checkpoints are disabled. `attach` is called only after every
// builder field has been set.
void subagents(const std::filesystem::path& home) {
  auto vendor = std::make_shared<HeldVendor>();
  plugin_api::ExtensionRegistryBuilder extensions;
  auto host = subagent::install(extensions, {16, 600000, 600000});
  core::SessionBuilder builder;
  const auto root = *paths::AbsPath::try_from(home.string());
  builder.config = core::SessionConfig{.provider_route = "bench",
                                       .model = "m",
                                       .home = root,
                                       .workspace = root,
                                       .instructions = std::nullopt,
                                       .checkpoint_settings = {},
                                       .checkpoints_enabled = false,
                                       .reasoning_effort = std::nullopt,
                                       .service_tier = std::nullopt};
  builder.provider = vendor;
  builder.extensions = std::move(extensions).build();
  builder.prompt_sources.instructions = [](const paths::AbsPath&, const paths::AbsPath&) {
    return std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>{};
  };
  builder.prompt_sources.environment = [](const paths::AbsPath&, const paths::AbsPath&) { return std::string(); };
  host->attach(builder);
  const auto parent = protocol::SessionId::new_v7();

  // The span runs from the spawn call to the moment `HeldVendor::stream` records its first
  // request.
  const std::uint64_t before = rss_kib();
  const auto start = steady_clock::now();
  (void)host->spawn_titled(parent, "task 1", std::nullopt, {});
  vendor->wait_asked(1);
  fmt::print("spawn to the child's first vendor request: {:8.2f} ms\n",
             std::chrono::duration<double, std::milli>(*vendor->first - start).count());
  // Fifteen more spawns follow; `wait_asked(16)` counts the first one too, so all sixteen are
  // parked when RSS is read.
  for (int i = 2; i <= 16; ++i) (void)host->spawn_titled(parent, fmt::format("task {}", i), std::nullopt, {});
  vendor->wait_asked(16);
  fmt::print("16 subagents running: RSS {} KiB, {} KiB more than before\n", rss_kib(), rss_kib() - before);
  // The release must come before `shutdown`, so the parked requests can return and the subagents
  // can finish.
  vendor->release();
  host->shutdown();
}

}  // namespace

int main() {
  output_throughput();
  stop_time();
  // The process id in the directory name keeps concurrent runs from sharing a home.
  const auto home = std::filesystem::temp_directory_path() / fmt::format("vesk-tasks-bench-{}", ::getpid());
  std::filesystem::create_directories(home);
  subagents(home);
  std::filesystem::remove_all(home);
  return 0;
}
