#include "sandbox/setup_keeper.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/run_watcher.hpp"

namespace vesk::sandbox {

namespace {

// What the launcher tells its keeper: bwrap's block and info descriptors
// come, bwrap and its init follow (with their pidfds), or the set-up is
// over.
constexpr char kHoldBack = 'h';
constexpr char kFollow = 'f';
constexpr char kSetUp = 'd';

// Closes every descriptor but `kept`: the keeper must hold nothing whose end
// someone waits for (the run's output, its report).
void keep_only(std::vector<int> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned from = 0;
  for (const int fd : kept) {
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The next word from the launcher, with the descriptors it carries; 0 at
// the end of the launcher.
char next_word(int told, std::vector<int>& fds) {
  char word = 0;
  iovec part{&word, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(told, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  return word;
}

// The init bwrap tells of on `info`, read to the end of what bwrap writes
// there: the init waits on the block pipe we hold, so its pid is still its
// own.
support::UniqueFd init_told_on(int info) {
  std::string text;
  char buffer[256];
  while (text.find('}') == std::string::npos) {
    const ssize_t n = ::read(info, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto pid = init_pid_in(text);
  if (!pid) return {};
  return support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
}

[[noreturn]] void keep(Holds& holds, int told) {
  // Out of the run's process group, which is killed whole on a timeout.
  ::setsid();
  std::vector<int> kept = holds.fds();
  kept.push_back(told);
  keep_only(kept);
  std::vector<int> sandbox;
  std::vector<int> held_back;
  bool followed = false;
  for (;;) {
    std::vector<int> fds;
    const char word = next_word(told, fds);
    if (word == 0) break;
    if (word == kSetUp) {
      // Ours are dropped, the locks stay with those who share them.
      holds.hand_over();
      std::_Exit(0);
    }
    if (word == kHoldBack) held_back.insert(held_back.end(), fds.begin(), fds.end());
    if (word == kFollow) {
      followed = true;
      sandbox.insert(sandbox.end(), fds.begin(), fds.end());
    }
  }
  // The launcher ended in the middle. Killed before it told us of the init,
  // it left one we would not know of, which takes the end of the block pipe
  // as its word to go on: bwrap told of it on the info descriptor, where
  // the launcher only looked, and our end of the block pipe keeps it waiting
  // until it is ended.
  if (!followed && held_back.size() == 2) {
    if (auto init = init_told_on(held_back[1])) sandbox.push_back(init.release());
  }
  // Nothing of the sandbox may have the placeholders mounted when they go.
  for (const int pidfd : sandbox) send_kill(pidfd);
  for (const int pidfd : sandbox) wait_readable(pidfd);
  holds.release();
  std::_Exit(0);
}

}  // namespace

std::optional<SetupKeeper> SetupKeeper::start(Holds& holds) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  support::UniqueFd ours(ends[0]), theirs(ends[1]);
  const pid_t keeper = ::fork();
  if (keeper < 0) return std::nullopt;
  if (keeper == 0) keep(holds, theirs.get());
  return SetupKeeper(std::move(ours));
}

SetupKeeper::~SetupKeeper() {
  if (!told_) return;
  [[maybe_unused]] const ssize_t ignored = ::send(told_.get(), &kSetUp, 1, MSG_NOSIGNAL);
}

void SetupKeeper::hold_back(int block, int info) const { tell(kHoldBack, block, info); }

void SetupKeeper::follow(int bwrap, int init) const { tell(kFollow, bwrap, init); }

void SetupKeeper::tell(char word, int first, int second) const {
  int fds[2];
  std::size_t count = 0;
  for (const int fd : {first, second}) {
    if (fd >= 0) fds[count++] = fd;
  }
  iovec part{&word, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  [[maybe_unused]] const ssize_t ignored = ::sendmsg(told_.get(), &message, MSG_NOSIGNAL);
}

}  // namespace vesk::sandbox
