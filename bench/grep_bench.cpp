// grep over a large tree next to rg on the same tree and pattern. Builds
// ~100k small source-like files under nested ignore files in a temporary
// directory, warms the page cache, then times the best of a few runs of
// each. The figure is the ratio of the two times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "tools/grep.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTop = 20;
constexpr int kMid = 25;
constexpr int kLeaf = 10;
constexpr int kFilesPerLeaf = 20;  // 20 * 25 * 10 * 20 = 100000 files
constexpr int kRuns = 3;

void write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Forty lines of code-like text; every 997th file holds one needle line.
std::string body(int n) {
  std::string text;
  text.reserve(2048);
  for (int line = 0; line < 40; ++line) {
    switch (line % 5) {
      case 0: text += fmt::format("fn handler_{}_{}(ctx: &Context) -> Result<(), Error> {{\n", n, line); break;
      case 1: text += fmt::format("    let value = compute(ctx.input[{}], {});\n", line, n % 97); break;
      case 2: text += "    // keep the cache warm between calls, see the notes above\n"; break;
      case 3: text += fmt::format("    if value > {} {{ return Err(Error::TooLarge(value)); }}\n", n % 1000); break;
      default: text += "}\n"; break;
    }
  }
  if (n % 997 == 0) text += fmt::format("    let needle_{} = find_the_needle(haystack);\n", n);
  return text;
}

// The tree: the root marks a repository (rg wants one before it reads
// .gitignore files), a .gitignore at the root, in every top directory and
// in every fifth middle directory, some of which leave files out.
std::size_t build_tree(const std::string& root) {
  make_dir(root);
  make_dir(root + "/.git");
  write_file(root + "/.gitignore", "*.log\ntarget/\n");
  std::size_t files = 0;
  int n = 0;
  for (int t = 0; t < kTop; ++t) {
    const std::string top = fmt::format("{}/pkg{}", root, t);
    make_dir(top);
    write_file(top + "/.gitignore", "generated_*\n!generated_keep.rs\n/mid3/\n");
    for (int m = 0; m < kMid; ++m) {
      const std::string mid = fmt::format("{}/mid{}", top, m);
      make_dir(mid);
      if (m % 5 == 0) write_file(mid + "/.gitignore", "leaf7/\n*.tmp\n");
      for (int l = 0; l < kLeaf; ++l) {
        const std::string leaf = fmt::format("{}/leaf{}", mid, l);
        make_dir(leaf);
        for (int f = 0; f < kFilesPerLeaf; ++f) {
          const char* name_form = f == 0 ? "{}/generated_{}.rs" : f == 1 ? "{}/debug_{}.log" : "{}/file_{}.rs";
          write_file(fmt::format(fmt::runtime(name_form), leaf, f), body(n++));
          ++files;
        }
      }
    }
  }
  return files;
}

struct Timed {
  double seconds;
  std::size_t hits;
};

Timed run_ours(const std::string& root, const std::string& pattern) {
  const auto tool = vesk::tool::into_dyn(vesk::tools::grep::Grep{});
  const auto start = Clock::now();
  auto out = tool->call(vesk::tool::ToolCallContext{std::nullopt, vesk::protocol::ToolCallId("bench"),
                                                    *vesk::paths::AbsPath::from_bytes(root), {}},
                        vesk::support::JsonValue(nlohmann::ordered_json{{"pattern", pattern}}));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out) {
    fmt::print(stderr, "grep failed: {}\n", out.error().message());
    std::exit(1);
  }
  return {seconds, (*out->value)["hits"].size()};
}

Timed run_rg(const std::string& root, const std::string& pattern) {
  vesk::support::ProcessSpec spec{.argv = {"rg", "--no-config", "-n", "--no-heading", "--color", "never", pattern},
                                  .cwd = root};
  const auto start = Clock::now();
  auto out = vesk::support::run(spec, {}, vesk::support::RunLimits{});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || out->status.code.value_or(2) > 1) {
    fmt::print(stderr, "rg failed: {}\n", out ? out->err.bytes : out.error().message);
    std::exit(1);
  }
  return {seconds, static_cast<std::size_t>(std::count(out->out.bytes.begin(), out->out.bytes.end(), '\n'))};
}

template <class F>
Timed best_of(F&& f) {
  Timed best = f();
  for (int i = 1; i < kRuns; ++i) {
    Timed t = f();
    if (t.seconds < best.seconds) best = t;
  }
  return best;
}

}  // namespace

// tmpfs when there is one: removing 100k files from a disk mounted with
// `discard` takes minutes, and a warm page cache reads like memory anyway.
fs::path scratch_dir() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

int main() {
  std::string pattern_dir = (scratch_dir() / "vesk-grep-bench-XXXXXX").native();
  if (::mkdtemp(pattern_dir.data()) == nullptr) return 1;
  const std::string base = pattern_dir;
  // Neither our walk nor rg may pick up the user's global excludes file.
  make_dir(base + "/home");
  ::setenv("HOME", (base + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base + "/home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("RIPGREP_CONFIG_PATH");

  const std::string root = base + "/tree";
  const auto build_start = Clock::now();
  const std::size_t files = build_tree(root);
  fmt::print("tree: {} files under nested .gitignore files, built in {:.2f}s\n", files,
             std::chrono::duration<double>(Clock::now() - build_start).count());

  // Patterns that match fewer than 200 lines, so that both search everything.
  for (const std::string pattern : {"needle_[0-9]+", "(?i)NEEDLE_\\d+ = FIND", "[A-Z]{3}[0-9]{5}"}) {
    const Timed warm_ours = run_ours(root, pattern);  // the first runs warm the page cache
    const Timed warm_rg = run_rg(root, pattern);
    fmt::print("  first runs: grep {:.3f}s, rg {:.3f}s\n", warm_ours.seconds, warm_rg.seconds);
    const Timed ours = best_of([&] { return run_ours(root, pattern); });
    const Timed rg = best_of([&] { return run_rg(root, pattern); });
    fmt::print("pattern `{}`: grep {:.3f}s ({} hits), rg {:.3f}s ({} lines), ratio grep/rg {:.2f}\n", pattern,
               ours.seconds, ours.hits, rg.seconds, rg.hits, ours.seconds / rg.seconds);
  }

  const auto clean_start = Clock::now();
  std::error_code ec;
  fs::remove_all(base, ec);
  fmt::print("tree removed in {:.2f}s\n", std::chrono::duration<double>(Clock::now() - clean_start).count());
  return 0;
}
