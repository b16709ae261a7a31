// A confined command beside many nested repositories: the time from asking
// for `true` in the workspace-write sandbox to its end, in a workspace of
// N directories each holding a repository (3,000 unless a count is given),
// once as the first command of the process and once more after it. This
// program also answers `__vesk-sandbox`, so it is its own launcher.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "figures.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/bash.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// A repository as git leaves one after `git init`, made without git: the
// walk and the mounts only look at what is there.
void make_repository(const fs::path& dir) {
  const fs::path git = dir / ".git";
  for (const char* sub : {"hooks", "info", "objects", "refs/heads", "refs/tags"}) fs::create_directories(git / sub);
  write_file(git / "HEAD", "ref: refs/heads/main\n");
  write_file(git / "config", "[core]\n\trepositoryformatversion = 0\n");
  write_file(git / "info" / "exclude", "");
}

void run_once(const sandbox::Sandbox& box, const fs::path& workspace, const char* which) {
  tool::ToolCallContext ctx{
      std::nullopt, protocol::ToolCallId("bench"), *paths::AbsPath::try_from(workspace.string()), {}};
  const auto start = steady_clock::now();
  auto out = tools::bash::run_foreground(box, "true", std::nullopt, ctx);
  const double took = bench::ms(steady_clock::now() - start);
  if (!out) {
    fmt::print("{}: {:10.1f} ms, failed: {}\n", which, took, out.error().message());
    return;
  }
  const auto* done = std::get_if<tools::bash::BashOutput::Completed>(&out->value);
  const std::string said = done && !done->output.empty() ? done->output.substr(0, done->output.find('\n')) : "";
  fmt::print("{}: {:10.1f} ms, exit {}{}{}\n", which, took, done ? done->exit_code : -1, said.empty() ? "" : ": ",
             said);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "__vesk-sandbox") == 0) return sandbox::run_launcher(argc, argv);
  const int count = argc >= 2 ? std::atoi(argv[1]) : 3000;
  char base[] = "/tmp/vesk-nested-bench-XXXXXX";
  if (::mkdtemp(base) == nullptr) return 1;
  const fs::path workspace = fs::path(base) / "work";
  make_repository(workspace);
  for (int i = 0; i < count; ++i) make_repository(workspace / fmt::format("checkout-{:04}", i));

  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::workspace_write;
  auto confined = sandbox::Sandbox::create(policy, std::nullopt);
  if (!confined) {
    fmt::print("sandbox unavailable: {}\n", confined.error().message());
    fs::remove_all(base);
    return 0;
  }
  fmt::print("`true` beside {} nested repositories, workspace-write:\n", count);
  run_once(**confined, workspace, "first command ");
  run_once(**confined, workspace, "second command");
  fs::remove_all(base);
  return 0;
}
