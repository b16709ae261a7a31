// Launch overhead of the command sandbox: `true` run through the bash tool
// unconfined and in the workspace-write sandbox. This program also answers
// `__vesk-sandbox`, so it is its own placeholder launcher as vesk would be.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "sandbox/launcher.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/bash.hpp"

namespace {

using namespace vesk;
using std::chrono::steady_clock;

// Returns the mean milliseconds per run of `true` through the bash tool in box; the first failure
// prints its message and exits the process with status 1.
double run_many(const sandbox::Sandbox& box, int count) {
  // The call context uses the current working directory as its path.
  tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("bench"),
                            *paths::AbsPath::try_from(std::filesystem::current_path().string()), {}};
  const auto start = steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto out = tools::bash::run_foreground(box, "true", std::nullopt, ctx);
    if (!out) {
      fmt::print(stderr, "run failed: {}\n", out.error().message());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before any benchmark setup, so a child started as the launcher does only the
  // launcher's work.
  if (argc >= 2 && std::strcmp(argv[1], "__vesk-sandbox") == 0) return sandbox::run_launcher(argc, argv);
  constexpr int kRuns = 50;
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  // One policy object serves both sandboxes; only the mode differs between them.
  auto plain = sandbox::Sandbox::create(policy, std::nullopt);
  policy.mode = sandbox::SandboxMode::workspace_write;
  auto confined = sandbox::Sandbox::create(policy, std::nullopt);
  const double plain_ms = run_many(**plain, kRuns);
  fmt::print("bash `true`, unsandboxed:      {:8.2f} ms per run ({} runs)\n", plain_ms, kRuns);
  // If the confined sandbox cannot be created, its reason is printed and the program still exits 0
  // with only the unsandboxed figure.
  if (!confined) {
    fmt::print("bash `true`, sandboxed:        unavailable: {}\n", confined.error().message());
    return 0;
  }
  const double confined_ms = run_many(**confined, kRuns);
  fmt::print("bash `true`, sandboxed (bwrap): {:7.2f} ms per run ({} runs)\n", confined_ms, kRuns);
  // The ratio divides the two means: 3.0 ms sandboxed against 1.5 ms plain prints 2.0x.
  fmt::print("overhead ratio: {:.1f}x\n", confined_ms / plain_ms);
  return 0;
}
