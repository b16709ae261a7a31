#include "sandbox/launcher.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "sandbox/placeholder_guard.hpp"

namespace vesk::sandbox {

std::string run_helper(std::span<char* const> args) {
  std::vector<HoldRequest> holds;
  std::vector<std::filesystem::path> watches, shown;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--hold-dir" || arg == "--hold-file") && i + 1 < args.size()) {
      const auto kind = arg == "--hold-dir" ? PlaceholderKind::directory : PlaceholderKind::file;
      holds.push_back({args[++i], kind});
    } else if ((arg == "--watch" || arg == "--watch-content") && i + 1 < args.size()) {
      watches.emplace_back(args[++i]);
      if (arg == "--watch-content") shown.push_back(watches.back());
    } else {
      return fmt::format("unknown option `{}`", arg);
    }
  }
  if (i >= args.size()) return "no command to run";
  // With nothing to hold or watch it still follows vesk for the run, and
  // stands in front of bwrap alone: run_holding refuses any other program.
  return run_holding(holds, std::move(watches), shown, args.subspan(i));
}

int run_launcher(int argc, char** argv) {
  std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  const std::string error = run_helper(all.size() >= 2 ? all.subspan(2) : std::span<char* const>{});
  std::fprintf(stderr, "vesk: sandbox launcher: %s\n", error.c_str());
  std::fflush(stderr);
  return 126;
}

}  // namespace vesk::sandbox
