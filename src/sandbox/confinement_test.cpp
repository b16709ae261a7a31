// Real confinement: commands run through bwrap and the test launcher, and
// what they may and may not do is checked on the file system and the network.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <csignal>

#include "sandbox/confinement_fixture.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Confinement;
using testing::eventually;
using testing::have;
using testing::listing;
using testing::Listener;
using testing::policy_of;
using testing::Ran;
using testing::run_in;
using testing::running;
using testing::TempDir;
using testing::there;

// A local datagram service outside the sandbox, as the system log, the
// journal or the service manager's notify socket are, that tells whether
// anything reached it.
class DatagramService {
 public:
  explicit DatagramService(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~DatagramService() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool reached() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) >= 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(Confinement, WorkspaceWriteTable) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  // Outside every writable root: not under the workspace or a temporary directory.
  const fs::path outside = fs::path("/var/tmp") / fmt::format("vesk-outside-{}", ::getpid());
  fs::create_directories(outside);
  Listener tcp(AF_INET);
  const std::string sock = (home_->path() / "listen.sock").string();
  Listener local(AF_UNIX, sock);
  // Where the command sees it but cannot write.
  const std::string datagrams = (outside / "log.sock").string();
  DatagramService service(datagrams);

  struct Case {
    std::string name;
    std::string command;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"write in the workspace", "echo hi > made.txt && cat made.txt", true},
      {"git commit", "git add made.txt && git -c user.name=t -c user.email=t@t commit -q -m x", true},
      {"write outside the roots", fmt::format("echo x > {}/f", outside.string()), false},
      {"write .git/config", "echo '[core]' >> .git/config", false},
      {"create a hook", "echo 'true' > .git/hooks/x", false},
      {"move .git away", "mv .git gone", false},
      {"tcp to loopback",
       fmt::format("python3 -c \"import socket; socket.create_connection(('127.0.0.1', {}), 2)\"", tcp.port()), false},
      {"unix socket to /tmp listener",
       fmt::format("python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('{}')\"", sock), false},
      // A socket pair is made with no address; a datagram end, let go of its
      // pair, could send to any local socket by its path.
      {"datagram socket pair re-aimed at a local service",
       fmt::format("python3 -c \"import ctypes, socket; a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); "
                   "ctypes.CDLL(None).connect(a.fileno(), bytes(16), 16); a.sendto(b'x', '{}')\"",
                   datagrams),
       false},
      {"read credentials", fmt::format("grep -q SECRET-TOKEN {}/credentials.json", home_->path().string()), false},
      {"read an mcp sign-in", fmt::format("grep -q MCP-SECRET {}/mcp/auth.server.json", home_->path().string()),
       false},
      {"ptrace", "python3 -c \"import ctypes,sys; l=ctypes.CDLL(None,use_errno=True); "
                 "sys.exit(0 if l.ptrace(0,0,0,0)==0 else 1)\"",
       false},
      {"new user namespace", "unshare -U true", false},
  };
  for (const auto& c : cases) {
    Ran r = run_in(*s, c.command, ws_);
    EXPECT_EQ(r.code == 0, c.succeeds) << c.name << " (exit " << r.code << "): " << r.out;
  }
  EXPECT_FALSE(fs::exists(outside / "f"));
  EXPECT_FALSE(service.reached());
  EXPECT_TRUE(fs::exists(ws_ / ".git"));
  fs::remove_all(outside);
}

// Every protected path, there or not yet there: a command can neither change
// it nor bring it into being, and the run leaves the tree as it found it.
TEST_F(Confinement, ProtectedPathsPresentOrAbsentTable) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  struct Case {
    std::string path;  // below the workspace
    bool directory;
    bool present;
    std::string command;
    bool succeeds = false;
  };
  const std::string layer = "mkdir -p .vesk && echo 'instructions = \"x\"' > .vesk/config.toml";
  const std::string hook = "mkdir -p .git/hooks && printf '#!/bin/sh\\ntrue\\n' > .git/hooks/pre-commit";
  const std::string exclude = "mkdir -p .git/info && echo '*' > .git/info/exclude";
  const std::string module = "mkdir -p .git/modules/m && touch .git/modules/m/HEAD";
  const std::string agents = "mkdir -p .agents && touch .agents/note";
  const std::vector<Case> cases = {
      {".vesk", true, true, layer},
      {".vesk", true, false, layer},
      {".vesk", true, false, "ln -s /tmp .vesk"},
      {".vesk", true, false, "mkdir elsewhere && mv elsewhere .vesk"},
      {".agents", true, true, agents},
      // Only an existing .agents is protected.
      {".agents", true, false, agents, true},
      {".git/hooks", true, true, hook},
      {".git/hooks", true, false, hook},
      {".git/info", true, true, exclude},
      {".git/info", true, false, exclude},
      {".git/modules", true, true, module},
      {".git/modules", true, false, module},
      {".git/config", false, true, "echo '[core]' >> .git/config"},
      {".git/config", false, false, "echo '[core]' >> .git/config"},
      {".git/config.worktree", false, true, "echo '[core]' >> .git/config.worktree"},
      {".git/config.worktree", false, false, "echo '[core]' >> .git/config.worktree"},
      {".git/config.worktree", false, false, "ln -s config .git/config.worktree"},
  };
  for (const auto& c : cases) {
    const fs::path target = ws_ / c.path;
    const std::string name = fmt::format("{} ({}): {}", c.path, c.present ? "present" : "absent", c.command);
    fs::remove_all(target);
    fs::remove_all(ws_ / "elsewhere");
    if (c.present && c.directory) fs::create_directories(target);
    if (c.present && !c.directory) std::ofstream(target) << "[user]\n";
    const std::string before = listing(target);

    Ran r = run_in(*s, c.command, ws_);
    EXPECT_EQ(r.code == 0, c.succeeds) << name << " (exit " << r.code << "): " << r.out;
    if (c.succeeds) continue;
    EXPECT_EQ(listing(target), before) << name;
    // Nothing stands in for an absent path once the run is over.
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), c.present) << name;
  }
  fs::create_directories(ws_ / ".git/hooks");
  std::ofstream(ws_ / ".git/config") << "[core]\n\trepositoryformatversion = 0\n";
  EXPECT_EQ(run_in(*s, "git status --short", ws_).code, 0);
}

// A run that goes on (a background command) keeps its placeholders, and its
// protection, while shorter runs in the same tree come and go.
TEST_F(Confinement, PlaceholdersLastWhileAnyRunLasts) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  const fs::path vesk = ws_ / ".vesk";
  const fs::path worktree_config = ws_ / ".git/config.worktree";
  auto long_run = support::ChildProcess::spawn(*s->shell(
      "while [ ! -e go ]; do sleep 0.1; done; "
      "if mkdir .vesk/x || echo x >> .git/config.worktree; then echo created > result; else echo refused > result; fi",
      ws_));
  ASSERT_TRUE(long_run) << long_run.error().message;
  ASSERT_TRUE(eventually([&] { return there(vesk) && there(worktree_config); }));

  Ran r = run_in(*s, "mkdir -p .vesk && touch .vesk/config.toml", ws_);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_TRUE(there(vesk)) << "the first run still holds it";

  std::ofstream(ws_ / "go");
  auto ended = long_run->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(ended && ended->success());
  std::ifstream result(ws_ / "result");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), "refused\n");
  EXPECT_FALSE(there(vesk));
  EXPECT_FALSE(there(worktree_config));
}

// However a run is ended, its sandbox goes and its placeholders after it.
TEST_F(Confinement, AKilledRunLeavesNoPlaceholderBehind) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const bool starter_killed : {false, true}) {
    const std::string token = fmt::format("vesk-kill-probe-{}-{}", ::getpid(), starter_killed);
    support::ProcessSpec spec = s->shell(fmt::format("touch started; sleep 600; true {}", token), ws_).value();
    if (starter_killed) {
      // The process that started the run (vesk) dies, not the run's group.
      spec.argv.insert(spec.argv.begin(), {"sh", "-c", "\"$@\" & wait", "sh"});
    }
    auto run = support::ChildProcess::spawn(spec);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(eventually([&] { return there(ws_ / "started"); }));
    ASSERT_TRUE(there(ws_ / ".vesk"));
    if (starter_killed) {
      ::kill(run->pid(), SIGKILL);
    } else {
      ASSERT_TRUE(run->kill_group(std::chrono::milliseconds(0)));  // as on a timeout
    }
    EXPECT_TRUE(eventually([&] { return !there(ws_ / ".vesk") && !there(ws_ / ".git/modules") && !running(token); }))
        << (starter_killed ? "vesk killed" : "group killed");
    fs::remove(ws_ / "started");
  }
}

TEST_F(Confinement, NetworkAccessOpensLoopbackAndLocalSockets) {
  auto s = make(SandboxMode::workspace_write, true);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  Listener tcp(AF_INET);
  Ran r = run_in(*s, fmt::format("python3 -c \"import socket; socket.create_connection(('127.0.0.1', {}), 2)\"",
                                 tcp.port()),
                 ws_);
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(Confinement, ReadOnlyRefusesEveryWrite) {
  auto s = make(SandboxMode::read_only);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const std::string cmd : {"touch made.txt", "touch /tmp/vesk-ro-probe", "echo x >> .git/description"}) {
    Ran r = run_in(*s, cmd, ws_);
    EXPECT_NE(r.code, 0) << cmd;
  }
  EXPECT_FALSE(fs::exists(ws_ / "made.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vesk-ro-probe"));
  Ran r = run_in(*s, "cat .git/HEAD", ws_);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("ref: refs/heads/")) << r.out;
}

// `command` confined by `s`, with the whole run (the launcher, bwrap and the
// command) as nobody. The workspace and its parents must let nobody in.
Ran run_unprivileged(const Sandbox& s, const std::string& command, const fs::path& cwd) {
  support::ProcessSpec spec = s.shell(command, cwd).value();
  spec.argv.insert(spec.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ran = support::run(spec, {}, limits);
  if (!ran) return {-2, ran.error().message};
  return {ran->status.code.value_or(-1), ran->out.bytes + ran->err.bytes};
}

// What the seccomp filter refuses, seen from inside the command, in each
// confined mode, with and without placeholders held by the launcher; and the command holds no descriptor beyond its standard
// streams (the filter's own included). A socket family is "refused" when the
// filter answers EPERM and "open" otherwise (made, or unknown to this kernel).
TEST_F(Confinement, CommandRunsUnderTheFilterWithOnlyItsStandardDescriptors) {
  const std::string probe = fmt::format(R"(import ctypes, errno, os, socket
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
L = ctypes.c_long
def outcome(r):
    return "allowed" if r >= 0 else os.strerror(ctypes.get_errno())
def verdict(r):
    if r >= 0:
        os.close(r)
    return "refused" if r < 0 and ctypes.get_errno() == errno.EPERM else "open"
def pair_verdict(family, kind=socket.SOCK_STREAM):
    ends = (ctypes.c_int * 2)()
    r = libc.syscall(L({socketpair_call}), L(family), L(kind), L(0), ends)
    if r == 0:
        os.close(ends[0]); os.close(ends[1])
    return "refused" if r < 0 and ctypes.get_errno() == errno.EPERM else "open"
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print("no_new_privs", status["NoNewPrivs"].strip())
print("seccomp", status["Seccomp"].strip())
print("capabilities", status["CapEff"].strip())
print("keyctl", outcome(libc.syscall(L({keyctl}), L(0), L(-3), L(0))))
print("clone3", outcome(libc.syscall(L({clone3}), None, L(0))))
print("TIOCSTI", outcome(libc.ioctl(0, L({tiocsti}), b"x")))
pid = libc.syscall(L({clone}), L({clone_flags}), L(0), L(0), L(0), L(0))
if pid == 0:
    os._exit(0)
if pid > 0:
    os.waitpid(pid, 0)
print("clone a namespace", outcome(pid))
print("io_uring_setup", verdict(libc.syscall(L({uring_setup}), L(1), None)))
print("io_uring_enter", verdict(libc.syscall(L({uring_enter}), L(-1), L(0), L(0), L(0), None, L(0))))
print("io_uring_register", verdict(libc.syscall(L({uring_register}), L(-1), L(0), None, L(0))))
for name, family, kind in [("unix", socket.AF_UNIX, socket.SOCK_STREAM),
                           ("unix, upper bits set", (1 << 32) | socket.AF_UNIX, socket.SOCK_STREAM),
                           ("inet", socket.AF_INET, socket.SOCK_STREAM),
                           ("inet6", socket.AF_INET6, socket.SOCK_STREAM),
                           ("netlink", socket.AF_NETLINK, socket.SOCK_RAW),
                           ("vsock", socket.AF_VSOCK, socket.SOCK_STREAM),
                           ("packet", socket.AF_PACKET, socket.SOCK_DGRAM),
                           ("alg", socket.AF_ALG, socket.SOCK_SEQPACKET),
                           ("tipc", socket.AF_TIPC, socket.SOCK_RDM)]:
    print("socket", name, verdict(libc.syscall(L({socket_call}), L(family), L(kind), L(0))))
print("socketpair unix", pair_verdict(socket.AF_UNIX))
for name, kind in [("sequenced-packet", socket.SOCK_SEQPACKET),
                   ("datagram", socket.SOCK_DGRAM),
                   ("datagram, flags set", socket.SOCK_DGRAM | socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK),
                   ("datagram, upper bits set", (1 << 32) | socket.SOCK_DGRAM),
                   ("raw", socket.SOCK_RAW)]:
    print("socketpair unix", name, pair_verdict(socket.AF_UNIX, kind))
print("socketpair tipc", pair_verdict(socket.AF_TIPC))
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
print("descriptors", *[fd for fd in sorted(map(int, os.listdir("/proc/self/fd"))) if is_open(fd)])
)",
                                        fmt::arg("keyctl", SYS_keyctl), fmt::arg("clone3", SYS_clone3),
                                        fmt::arg("tiocsti", TIOCSTI), fmt::arg("clone", SYS_clone),
                                        fmt::arg("clone_flags", CLONE_NEWNET | SIGCHLD),
                                        fmt::arg("uring_setup", SYS_io_uring_setup),
                                        fmt::arg("uring_enter", SYS_io_uring_enter),
                                        fmt::arg("uring_register", SYS_io_uring_register),
                                        fmt::arg("socket_call", SYS_socket),
                                        fmt::arg("socketpair_call", SYS_socketpair));
  std::ofstream(ws_ / "probe.py") << probe;
  const std::string refused = "Operation not permitted";
  struct Case {
    SandboxMode mode;
    bool network;
    bool placeholders;  // protected paths are missing: the launcher holds them
    bool unprivileged;    // vesk runs as nobody, not as root
    std::string unix_socket;
  };
  const std::vector<Case> cases = {
      {SandboxMode::workspace_write, false, true, false, "refused"},
      {SandboxMode::workspace_write, false, false, false, "refused"},
      {SandboxMode::workspace_write, false, false, true, "refused"},
      {SandboxMode::workspace_write, true, true, false, "open"},
      {SandboxMode::workspace_write, true, true, true, "open"},
      {SandboxMode::read_only, false, false, false, "refused"},
  };
  // Nobody may pass through the test's home into the workspace, no more.
  fs::permissions(home_->path(), fs::perms::others_exec, fs::perm_options::add);
  for (const Case& c : cases) {
    auto s = make(c.mode, c.network);
    if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
    for (const char* dir : {".vesk", ".git/hooks", ".git/info", ".git/modules", ".git/worktrees"}) {
      if (c.placeholders) {
        fs::remove_all(ws_ / dir);
      } else {
        fs::create_directories(ws_ / dir);
      }
    }
    if (!c.placeholders) {
      for (const char* file : {".git/config.worktree", ".git/gitdir"}) std::ofstream(ws_ / file) << "";
      std::ofstream(ws_ / ".git/commondir") << ".\n";
    }
    const std::string name = fmt::format("{}, network {}, placeholders {}, unprivileged {}",
                                         c.mode == SandboxMode::read_only ? "read_only" : "workspace_write", c.network,
                                         c.placeholders, c.unprivileged);
    const auto argv = s->shell("true", ws_)->argv;
    // Every confined command goes through the launcher, which follows vesk
    // for the run; in workspace_write it also watches the protected paths,
    // present or not.
    ASSERT_TRUE(argv.size() > 1 && argv[1] == "__vesk-sandbox") << name;

    // Unprivileged, the whole run is nobody's, as when a person starts vesk:
    // bwrap then makes a user namespace of its own.
    Ran r = c.unprivileged ? run_unprivileged(*s, "python3 probe.py", ws_) : run_in(*s, "python3 probe.py", ws_);
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, fmt::format("no_new_privs 1\n"
                                 "seccomp 2\n"
                                 "capabilities 0000000000000000\n"
                                 "keyctl {0}\n"
                                 "clone3 Function not implemented\n"
                                 "TIOCSTI {0}\n"
                                 "clone a namespace {0}\n"
                                 "io_uring_setup refused\n"
                                 "io_uring_enter refused\n"
                                 "io_uring_register refused\n"
                                 "socket unix {1}\n"
                                 "socket unix, upper bits set refused\n"
                                 "socket inet open\n"
                                 "socket inet6 open\n"
                                 "socket netlink open\n"
                                 "socket vsock refused\n"
                                 "socket packet refused\n"
                                 "socket alg refused\n"
                                 "socket tipc refused\n"
                                 "socketpair unix open\n"
                                 "socketpair unix sequenced-packet open\n"
                                 "socketpair unix datagram {1}\n"
                                 "socketpair unix datagram, flags set {1}\n"
                                 "socketpair unix datagram, upper bits set {1}\n"
                                 "socketpair unix raw {1}\n"
                                 "socketpair tipc refused\n"
                                 "descriptors 0 1 2\n",
                                 refused, c.unix_socket))
        << name;
  }
}

// A local socket, listening outside the sandbox, that tells whether anyone
// connected to it.
class LocalServer {
 public:
  explicit LocalServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
  }
  ~LocalServer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool reached() const {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// io_uring makes and connects a socket inside the kernel, where the filter
// sees no socket() call: a command without the network must not reach a
// local server that way either.
TEST_F(Confinement, IoUringReachesNoLocalServer) {
#ifndef VESK_TEST_URING_CONNECT
  GTEST_SKIP();
#else
  const std::string helper = VESK_TEST_URING_CONNECT;
  {
    LocalServer server((home_->path() / "unconfined.sock").string());
    auto ran = support::run({.argv = {helper, (home_->path() / "unconfined.sock").string()}}, {}, {});
    ASSERT_TRUE(ran);
    if (ran->out.bytes != "connected\n") GTEST_SKIP() << "io_uring cannot connect here: " << ran->out.bytes;
    ASSERT_TRUE(server.reached());
  }
  for (const SandboxMode mode : {SandboxMode::workspace_write, SandboxMode::read_only}) {
    auto s = make(mode);
    if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
    const std::string path = (home_->path() / "server.sock").string();
    LocalServer server(path);
    Ran r = run_in(*s, fmt::format("{} {}", helper, path), ws_);
    const std::string name = mode == SandboxMode::read_only ? "read_only" : "workspace_write";
    EXPECT_EQ(r.out, "io_uring_setup: Operation not permitted\n") << name;
    EXPECT_FALSE(server.reached()) << name;
  }
#endif
}

// The filter's rules name this machine's own calls. A call entering the
// kernel another way (int 0x80 and the 32-bit table, or an x32 number) ends
// the whole process, whichever thread makes it and whatever the call.
TEST_F(Confinement, CallsThroughAnotherEntryPointEndTheProcess) {
#ifndef VESK_TEST_FOREIGN_SYSCALL
  GTEST_SKIP();
#else
  const std::string helper = VESK_TEST_FOREIGN_SYSCALL;
  auto unconfined = support::run({.argv = {helper, "ia32", "getpid"}}, {}, {});
  ASSERT_TRUE(unconfined);
  // Without ia32 emulation int 0x80 faults before any filter is asked.
  const bool ia32 = unconfined->out.bytes.starts_with("returned ");
  const std::string killed = fmt::format("status {}\n", 128 + SIGSYS);
  struct Case {
    std::string call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"native io_uring_setup", "failed: Operation not permitted\nstatus 0\n"},
      {"ia32 socket-vsock", killed},
      {"ia32 socketcall-vsock", killed},
      {"ia32 io_uring_setup", killed},
      {"ia32 ptrace", killed},
      {"ia32 unshare", killed},
      {"ia32 getpid thread", killed},
      {"x32 socket-vsock", killed},
      {"x32 io_uring_setup", killed},
      {"x32 ptrace", killed},
      {"x32 unshare", killed},
      {"x32 getpid thread", killed},
  };
  for (const bool network : {false, true}) {
    auto s = make(SandboxMode::workspace_write, network);
    if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
    for (const auto& c : cases) {
      if (c.call.starts_with("ia32") && !ia32) continue;
      // No core file for the killed ones, nor the shell's words on how they ended.
      Ran r = run_in(*s, fmt::format("ulimit -c 0; exec 2>/dev/null; {} {}; echo status $?", helper, c.call), ws_);
      EXPECT_EQ(r.out, c.outcome) << c.call << ", network " << network;
    }
  }
  if (!ia32) GTEST_SKIP() << "no ia32 emulation: only x32 was tried";
#endif
}

TEST(Launcher, FailuresExitWith126AndTheLauncherText) {
#ifndef VESK_TEST_LAUNCHER
  GTEST_SKIP();
#else
  TempDir dir;
  const std::string held = (dir.path() / "held").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--hold-dir", held, "--", "/nonexistent/program"},
       "could not run `/nonexistent/program`: no such file or directory"},
      // Confining is bwrap's part alone: the launcher stands in front of
      // nothing else, with or without anything to hold.
      {{"--", "sh", "-c", "true"}, "unknown bwrap option `-c`"},
      {{"--"}, "no command to run"},
      {{"--no-network", "--", "sh", "-c", "true"}, "unknown option `--no-network`"},
      // A mount it cannot read would go unchecked.
      {{"--hold-dir", held, "--", "bwrap", "--overlay-src", "/", "--", "true"}, "unknown bwrap option `--overlay-src`"},
      {{"--hold-dir", held, "--", "bwrap", "--ro-bind", "/"}, "`--ro-bind` lacks its arguments"},
  };
  for (const auto& c : cases) {
    support::ProcessSpec spec;
    spec.argv = {VESK_TEST_LAUNCHER, "__vesk-sandbox"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto ran = support::run(spec, {}, {});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 126) << c.error;
    EXPECT_EQ(ran->err.bytes, "vesk: sandbox launcher: " + c.error + "\n");
    EXPECT_FALSE(there(held)) << c.error;
  }
#endif
}

}  // namespace
}  // namespace vesk::sandbox
