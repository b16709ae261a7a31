// Reads and writes transcript lines: a resumed session reads its whole
// rollout.jsonl, where one model_request line can hold the whole conversation.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/session.hpp"
#include "support/json_node.hpp"

using namespace vesk::protocol;

namespace {

// Messages alternate by index: even `i` gives a user message, odd `i` an assistant message that
// also carries a `bash` tool call, so 2000 messages give 1000 of each. Each text is 400 'x' plus
// non-ASCII letters and quotes, so the writer's escaping and UTF-8 paths are exercised on every
// message.
SessionEventEnvelope big_request(std::size_t messages) {
  events::ModelRequest request{.turn = TurnId::new_v7(), .messages = {}, .tools = {"bash", "read_file", "edit"},
                               .reasoning_effort = ReasoningEffort::high, .model = "m", .next_user_turn = std::nullopt};
  for (std::size_t i = 0; i < messages; ++i) {
    Message m = Message::of_text(i % 2 ? Role::assistant : Role::user,
                                 std::string(400, 'x') + "\nline with ünïcödé and \"quotes\"\n");
    if (i % 2) {
      m.content.push_back(ToolCall{.id = ToolCallId("call_" + std::to_string(i)), .name = "bash",
                                   .arguments = nlohmann::ordered_json{{"command", "ls -la"}, {"timeout_ms", 1000}}});
    }
    request.messages.push_back(std::move(m));
  }
  return {.at = "2026-12-12T07:43:11.123456+00:00", .event = std::move(request)};
}

// Runs `f` once and returns the elapsed steady-clock time in seconds; each caller loops `kRounds`
// times inside `f`.
template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string line = write_line(big_request(2000));
  // Drops the last byte of the written line, so every parser below gets the same text without it;
  // this needs `line` to be non-empty, which write_line's output is here.
  const std::string_view body(line.data(), line.size() - 1);
  constexpr int kRounds = 20;

  // Every timed loop adds a size from its result into `sink`, and `sink` is printed, so the
  // results are used and the loops cannot be dropped as dead work.
  std::size_t sink = 0;
  double parse_only = seconds([&] {
    for (int i = 0; i < kRounds; ++i) sink += vesk::support::json::parse(body)->size();
  });
  double read = seconds([&] {
    for (int i = 0; i < kRounds; ++i) sink += read_line(body)->at.size();
  });
  // Decoded once, outside any timing, so the write loop measures only serialization; `.value()`
  // throws if this line cannot be read back.
  auto envelope = read_line(body).value();
  double write = seconds([&] {
    for (int i = 0; i < kRounds; ++i) sink += write_line(envelope).size();
  });
  double plain = seconds([&] {
    for (int i = 0; i < kRounds; ++i) sink += nlohmann::ordered_json::parse(body).size();
  });

  // Total decimal megabytes handled by each loop: a 1.5 MB line over 20 rounds is 30 MB, and 30 MB
  // in 0.5 s prints as 60.0 MB/s.
  const double mb = static_cast<double>(line.size()) * kRounds / 1e6;
  std::printf("line of %.2f MB, %d rounds (sink %zu)\n", static_cast<double>(line.size()) / 1e6, kRounds, sink);
  std::printf("  parse to nodes      %7.1f MB/s\n", mb / parse_only);
  std::printf("  read_line           %7.1f MB/s\n", mb / read);
  std::printf("  write_line          %7.1f MB/s\n", mb / write);
  std::printf("  ordered_json::parse %7.1f MB/s (for comparison)\n", mb / plain);
  return 0;
}
