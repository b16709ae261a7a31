// Times the plugin part of a composition (no plugins; 50 plugins of 20
// Markdown files each), one PreToolUse decision with a trivial hook beside a
// bare `sh -c true`, and the hook gate with no hooks.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/plugin_discovery.hpp"
#include "hooks/hook_runner.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each of the `runs` calls of `f` is timed on its own in milliseconds; after sorting, the middle
// element is returned, so with the odd counts used here it is the true median (index 10 of 21,
// index 25 of 51). `runs` must be at least one.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The home and work places are built as absolute paths and the user place as a plain string, all
// under `base`; the `value()` calls assume each conversion succeeds.
vesk::cli::plugins::PluginPlaces places_in(const fs::path& base) {
  return {vesk::paths::AbsPath::from_bytes((base / "home").string()).value(),
          vesk::paths::AbsPath::from_bytes((base / "work").string()).value(), (base / "user").string()};
}

// A failed composition is printed and not fatal, so its time still counts among the 21.
double compose_ms(const fs::path& base) {
  return median_ms(21, [&] {
    auto set = vesk::cli::plugins::compose_plugins(places_in(base), stderr);
    if (!set) std::fprintf(stderr, "%s\n", set.error().one_line().c_str());
  });
}

}  // namespace

int main() {
  // `mkdtemp` replaces the trailing X's of `pattern` in place, so `base` takes the directory
  // actually made.
  std::string pattern = (fs::temp_directory_path() / "vesk-plugins-bench-XXXXXX").string();
  const fs::path base = ::mkdtemp(pattern.data());
  for (const char* dir : {"home", "work", "user"}) fs::create_directories(base / dir);

  // Timed while the three places are still empty.
  fmt::print("composition, no plugins: {:.3f} ms (budget 1 ms)\n", compose_ms(base));
  // Each of the 50 plugins gets 10 skills and 10 commands, 20 Markdown files each and 1,000 in
  // all, under home/plugins.
  for (int p = 0; p < 50; ++p) {
    const fs::path root = base / "home/plugins" / fmt::format("plugin-{:02}", p);
    fs::create_directories(root / "skills");
    fs::create_directories(root / "commands");
    for (int f = 0; f < 10; ++f) {
      std::ofstream(root / "skills" / fmt::format("s{}.md", f)) << "---\nname: s\ndescription: a skill\n---\nbody\n";
      std::ofstream(root / "commands" / fmt::format("c{}.md", f)) << "---\ndescription: a command\n---\nbody\n";
    }
  }
  fmt::print("composition, 50 plugins of 20 Markdown files: {:.3f} ms (budget 30 ms)\n", compose_ms(base));

  const auto root = vesk::paths::AbsPath::from_bytes(base.string()).value();
  // A single PreToolUse hook that runs `true`, rooted at `base`.
  vesk::hooks::Hooks runner({vesk::plugin::ResolvedHook{"p", vesk::plugin::HookEvent::parse("PreToolUse"), "true", "",
                                                        root, std::nullopt}},
                            30000, {});
  const vesk::plugin_api::ExtensionContext ctx(vesk::protocol::SessionId::new_v7(), vesk::protocol::ThreadId::new_v7());
  const vesk::protocol::ToolCall call{vesk::protocol::ToolCallId("c"), "bash", nlohmann::ordered_json::object()};
  // Each decision starts the hook's process, so the bare `sh -c true` timed next is the floor it
  // is compared with.
  const double decide = median_ms(51, [&] { (void)runner.decide(ctx, call); });
  const double bare = median_ms(51, [&] {
    vesk::support::ProcessSpec spec;
    spec.argv = {"sh", "-c", "true"};
    (void)vesk::support::run(std::move(spec), "", {});
  });
  fmt::print("PreToolUse decision: {:.3f} ms, bare sh -c true: {:.3f} ms (budget: within 1 ms)\n", decide, bare);

  // With no hooks at all, a million gate calls are timed together and the total divided, giving
  // nanoseconds per call.
  vesk::hooks::Hooks none({}, 30000, {});
  constexpr int kGates = 1'000'000;
  const auto start = Clock::now();
  int refused = 0;
  // Each result is added up, so any refusal shows as REFUSED in the printed line.
  for (int i = 0; i < kGates; ++i) refused += none.gate(ctx, call).has_value();
  const double per_gate = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kGates;
  fmt::print("gate without hooks: {:.1f} ns (budget 1000 ns){}\n", per_gate, refused ? " REFUSED" : "");

  fs::remove_all(base);
  return 0;
}
