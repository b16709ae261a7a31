// Issues one system call through the entry point named, from a 64-bit
// process: `native` (the syscall instruction), `ia32` (int 0x80 and the 32-bit
// call table) or `x32` (the syscall instruction with the x32 bit set in the
// number). With `thread`, the call is made on a second thread and the first
// waits for it. Prints `returned N` or `failed: <reason>`.
//
//   foreign_syscall native|ia32|x32 getpid|socket-vsock|socketcall-vsock|io_uring_setup|ptrace|unshare [thread]
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <linux/net.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr long kX32Bit = 0x40000000;

struct Numbers {
  long getpid, socket, socketcall, io_uring_setup, ptrace, unshare;
};
// From the kernel's call tables (syscall_64.tbl, syscall_32.tbl). x32 has no
// socketcall, and its ptrace is the compat one at 521.
constexpr Numbers kNative = {39, 41, -1, 425, 101, 272};
constexpr Numbers kIa32 = {20, 359, 102, 425, 26, 310};
constexpr Numbers kX32 = {kX32Bit | 39, kX32Bit | 41, -1, kX32Bit | 425, kX32Bit | 521, kX32Bit | 272};

long syscall_instruction(long nr, long a, long b, long c, long d) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}

long int80(long nr, long a, long b, long c, long d) {
  long ret;
  // The 32-bit entry takes its arguments in ebx, ecx, edx, esi and leaves
  // r8-r11 zeroed.
  asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d) : "r8", "r9", "r10", "r11", "memory");
  return static_cast<int>(ret);
}

// Memory below 4 GiB, so a 32-bit pointer can name it.
void* low_memory() {
  void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}

bool call(std::string_view abi, std::string_view name, long& result) {
  const Numbers& n = abi == "ia32" ? kIa32 : abi == "x32" ? kX32 : kNative;
  auto* low = static_cast<std::uint32_t*>(low_memory());
  if (low == nullptr) return false;
  const auto low_address = static_cast<long>(reinterpret_cast<std::uintptr_t>(low));
  long nr = -1;
  long a = 0, b = 0, c = 0, d = 0;
  if (name == "getpid") {
    nr = n.getpid;
  } else if (name == "socket-vsock") {
    nr = n.socket, a = AF_VSOCK, b = SOCK_STREAM;
  } else if (name == "socketcall-vsock") {
    low[0] = AF_VSOCK, low[1] = SOCK_STREAM, low[2] = 0;
    nr = n.socketcall, a = SYS_SOCKET, b = low_address;
  } else if (name == "io_uring_setup") {
    nr = n.io_uring_setup, a = 1, b = low_address;  // the parameters, zeroed
  } else if (name == "ptrace") {
    nr = n.ptrace, a = PTRACE_TRACEME;
  } else if (name == "unshare") {
    nr = n.unshare, a = CLONE_NEWUSER;
  }
  if (nr < 0) return false;
  result = abi == "ia32" ? int80(nr, a, b, c, d) : syscall_instruction(nr, a, b, c, d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view abi = argv[1];
  const std::string_view name = argv[2];
  const bool on_a_thread = argc > 3 && std::string_view(argv[3]) == "thread";
  bool known = false;
  long result = 0;
  if (on_a_thread) {
    std::thread([&] { known = call(abi, name, result); }).join();
  } else {
    known = call(abi, name, result);
  }
  if (!known) {
    std::printf("no result\n");
    return 2;
  }
  if (result < 0 && result > -4096) {
    std::printf("failed: %s\n", std::strerror(static_cast<int>(-result)));
  } else {
    std::printf("returned %ld\n", result);
  }
  return 0;
}
