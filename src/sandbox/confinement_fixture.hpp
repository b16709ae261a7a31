// Shared by the confinement tests: run a command through a real sandbox,
// listen on a socket, compare what a path holds before and after a run, wait
// for a condition, and a fixture with a repository, a vesk home holding
// secrets, and launch settings pointing at the test launcher.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "sandbox/test_env.hpp"
#include "support/process.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/eventually.hpp"

namespace vesk::sandbox::testing {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

inline Ran run_in(const Sandbox& s, const std::string& command, const fs::path& cwd,
                  std::chrono::seconds patience = std::chrono::seconds(30)) {
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + patience;
  auto spec = s.shell(command, cwd);
  if (!spec) return {-3, spec.error().message()};
  auto ran = support::run(std::move(*spec), {}, limits);
  if (!ran) return {-2, ran.error().message};
  return {ran->status.code.value_or(-1), ran->out.bytes + ran->err.bytes};
}

inline bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

class Listener {
 public:
  explicit Listener(int family, const std::string& unix_path = {}) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(fd_, 8);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a path holds, to compare before and after a run: its kind, and a
// file's bytes or a directory's names.
inline std::string listing(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) return "absent";
  if (fs::is_symlink(st)) return "link " + fs::read_symlink(p, ec).string();
  if (fs::is_regular_file(st)) {
    std::ifstream in(p, std::ios::binary);
    return "file " + std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(p, ec)) names.push_back(e.path().lexically_relative(p).string());
  std::sort(names.begin(), names.end());
  return fmt::format("dir {}", fmt::join(names, ","));
}

using test_support::eventually;

// The processes `pid` started and that are still its children.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", pid));
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// A repository as `git init` leaves one, made without git: thousands are
// made for one test.
inline void make_bare_checkout(const fs::path& dir) {
  for (const char* sub : {"hooks", "info", "objects", "refs/heads"}) fs::create_directories(dir / ".git" / sub);
  std::ofstream(dir / ".git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(dir / ".git/config") << "[core]\n\trepositoryformatversion = 0\n";
}

// Whether a process whose command line holds `token` is running.
inline bool running(const std::string& token) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    if (test_support::command_line_of(e.path()).find(token) != std::string::npos) return true;
  }
  return false;
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("git") || !have("python3")) GTEST_SKIP() << "needs git and python3";
    home_ = std::make_unique<TempDir>();
    std::ofstream(home_->path() / "credentials.json") << "SECRET-TOKEN";
    fs::create_directories(home_->path() / "mcp");
    std::ofstream(home_->path() / "mcp" / "auth.server.json") << "MCP-SECRET";
    // Apart from the home: nothing under vesk's home is writable.
    ws_dir_ = std::make_unique<TempDir>();
    // Nobody may pass through, as into the home: some runs are nobody's.
    fs::permissions(ws_dir_->path(), fs::perms::others_exec, fs::perm_options::add);
    ws_ = ws_dir_->path() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(fmt::format("cd '{}' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                                      "--allow-empty -m init",
                                      ws_.string())
                              .c_str()),
              0);
    settings_ = testing::test_settings();
    settings_.vesk_home = (home_->path()).string();
  }

  std::shared_ptr<const Sandbox> make(SandboxMode mode, bool network = false) {
    auto s = Sandbox::create(policy_of(mode, network), std::nullopt, settings_);
    if (!s) return nullptr;
    return *s;
  }

  std::unique_ptr<TempDir> home_;
  std::unique_ptr<TempDir> ws_dir_;
  fs::path ws_;
  LaunchSettings settings_;
};

}  // namespace vesk::sandbox::testing
