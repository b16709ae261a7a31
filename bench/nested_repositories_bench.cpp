// A confined command beside many nested repositories: the time from asking
// for `true` in the workspace-write sandbox to its end, in a workspace of
// N directories each holding a repository (100, 400 and 3,000 unless a count
// is given), once as the first command of the process and once more after
// it. Measured as an ordinary user meets it: started as root, the program
// runs as nobody, and with a login's limit on open files. This program also
// answers `__vesk-sandbox`, so it is its own launcher.
#include <fmt/format.h>
#include <grp.h>
#include <sys/resource.h>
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

// Root's confinement differs from an ordinary user's (bwrap then makes no
// user namespace), and so do its limits.
bool as_an_ordinary_user() {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::setuid(0) == 0)) {
    return false;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 1024) {
    limit.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return true;
}

void measure(int count) {
  char base[] = "/tmp/vesk-nested-bench-XXXXXX";
  if (::mkdtemp(base) == nullptr) return;
  // vesk's home, as nobody's, beside the workspace.
  ::setenv("HOME", base, 1);
  const fs::path workspace = fs::path(base) / "work";
  make_repository(workspace);
  for (int i = 0; i < count; ++i) make_repository(workspace / fmt::format("checkout-{:04}", i));

  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::workspace_write;
  auto confined = sandbox::Sandbox::create(policy, std::nullopt);
  if (!confined) {
    fmt::print("sandbox unavailable: {}\n", confined.error().message());
    fs::remove_all(base);
    return;
  }
  fmt::print("`true` beside {} nested repositories, workspace-write:\n", count);
  run_once(**confined, workspace, "first command ");
  run_once(**confined, workspace, "second command");
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "__vesk-sandbox") == 0) return sandbox::run_launcher(argc, argv);
  if (!as_an_ordinary_user()) {
    fmt::print("could not run as an ordinary user\n");
    return 1;
  }
  fmt::print("as uid {}, at most {} open files\n", ::geteuid(), [] {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
  }());
  if (argc >= 2) {
    measure(std::atoi(argv[1]));
    return 0;
  }
  for (const int count : {100, 400, 3000}) measure(count);
  return 0;
}
