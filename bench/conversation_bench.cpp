// Updates through a conversation: a provider streams 100,000 text deltas in
// one reply; each carries the instant it was handed out, and the consumer of
// the conversation's update stream measures how long each took to reach it.
//
// Two runs: one as fast as the provider can hand deltas out, for the rate the
// conversation sustains (its latencies are mostly time spent queued behind
// earlier deltas), and one paced at 20,000 deltas a second (still far faster
// than any model streams), for the latency of a delta on its own. Then the
// CPU an open, idle conversation uses over ten seconds.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "conversation/approvals.hpp"
#include "conversation/local_conversation.hpp"
#include "core/session.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDeltas = 100'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One reply of kDeltas text deltas, each the instant it was handed out; with
// a pace, each handed out no sooner than `pace` after the one before.
class DeltaProvider final : public provider_api::ModelProvider {
 public:
  explicit DeltaProvider(std::chrono::nanoseconds pace) : pace_(pace) {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest,
                                                                                  support::CancelToken) override {
    return std::make_unique<Deltas>(pace_);
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }

 private:
  struct Deltas : provider_api::ChunkStream {
    explicit Deltas(std::chrono::nanoseconds pace) : pace(pace), due(now_ns()) {}
    std::optional<provider_api::StreamItem> next() override {
      using provider_api::StreamChunk;
      if (sent == kDeltas) {
        ++sent;
        return StreamChunk{StreamChunk::Done{protocol::StopReason::EndTurn}};
      }
      if (sent > kDeltas) return std::nullopt;
      ++sent;
      if (pace.count() > 0) {
        due += pace.count();
        while (now_ns() < due) {
        }
      }
      return StreamChunk{StreamChunk::TextDelta{std::to_string(now_ns()) + " "}};
    }
    std::chrono::nanoseconds pace;
    std::int64_t due;
    std::size_t sent = 0;
  };
  std::chrono::nanoseconds pace_;
  provider_api::ProviderInfo info_{"bench", "Bench", "", {}, {}, {}, provider_api::WireFormat::ChatCompletions};
};

class NullTranscript final : public core::TranscriptSink {
 public:
  std::expected<void, core::RolloutError> append(protocol::SessionEvent) override { return {}; }
};

core::SessionBuilder builder(std::chrono::nanoseconds pace) {
  auto tmp = *paths::AbsPath::from_bytes("/tmp");
  core::SessionBuilder b;
  b.config = core::SessionConfig{"bench", "m", tmp, tmp, std::nullopt, 4, 1'000'000'000, 80, {}, false, 0,
                                 core::ApprovalPolicy::never, std::nullopt, std::nullopt};
  b.provider = std::make_shared<DeltaProvider>(pace);
  b.transcript = std::make_shared<NullTranscript>();
  b.extensions = plugin_api::ExtensionRegistryBuilder().build();
  b.prompt_sources.instructions = [](const paths::AbsPath&, const paths::AbsPath&) {
    return std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>{};
  };
  b.prompt_sources.environment = [](const paths::AbsPath&, const paths::AbsPath&) { return std::string(); };
  return b;
}

double cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Run {
  double seconds = 0;
  std::vector<std::int64_t> latencies;  // sorted
};

// One turn of kDeltas deltas through a fresh conversation.
std::optional<Run> run(std::chrono::nanoseconds pace) {
  auto opened = conversation::local_with(builder(pace), conversation::approvals());
  if (!opened) {
    std::fprintf(stderr, "could not open: %s\n", opened.error().message().c_str());
    return std::nullopt;
  }
  Run out;
  out.latencies.reserve(kDeltas);
  auto reply = opened->conversation->prompt("go");
  std::int64_t first = 0;
  std::int64_t last = 0;
  while (out.latencies.size() < kDeltas) {
    auto update = opened->updates.recv();
    if (!update) break;
    auto* chunk = std::get_if<conversation::Update::MessageChunk>(&update->value);
    if (chunk == nullptr) continue;
    last = now_ns();
    const std::int64_t sent = std::stoll(chunk->text);
    if (first == 0) first = sent;
    out.latencies.push_back(last - sent);
  }
  if (!reply.wait() || out.latencies.size() != kDeltas) {
    std::fprintf(stderr, "only %zu deltas arrived\n", out.latencies.size());
    return std::nullopt;
  }
  opened->conversation.reset();
  opened->lifetime->wait();
  std::sort(out.latencies.begin(), out.latencies.end());
  out.seconds = static_cast<double>(last - first) / 1e9;
  return out;
}

void print(const char* name, const Run& r) {
  std::printf("%s: %zu deltas in %.3f s, %.0f updates/s; delta to consumer p50 %.1f us, p99 %.1f us, max %.1f us\n",
              name, kDeltas, r.seconds, static_cast<double>(kDeltas) / r.seconds, r.latencies[kDeltas / 2] / 1e3,
              r.latencies[kDeltas * 99 / 100] / 1e3, r.latencies.back() / 1e3);
}

}  // namespace

int main() {
  auto burst = run(std::chrono::nanoseconds(0));
  if (!burst) return 1;
  print("as fast as handed out", *burst);
  auto paced = run(std::chrono::microseconds(50));
  if (!paced) return 1;
  print("paced at 20,000/s", *paced);

  auto opened = conversation::local_with(builder(std::chrono::nanoseconds(0)), conversation::approvals());
  if (!opened) return 1;
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("idle open conversation: %.2f ms CPU over 10 s\n", cpu_ms() - before);
  opened->conversation.reset();
  opened->lifetime->wait();
  return 0;
}
