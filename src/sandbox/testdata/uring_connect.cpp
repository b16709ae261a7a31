// Makes a local socket and connects it to the path given through io_uring
// alone, with no socket() or connect() call for a filter to see: the way a
// confined command would reach a program outside its sandbox if io_uring were
// open to it. Prints `connected` or the step that failed and why.
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

class Ring {
 public:
  // Returns a negative errno on failure.
  int open() {
    io_uring_params p{};
    fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &p));
    if (fd_ < 0) return -errno;
    const std::size_t sq_bytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_bytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const std::size_t ring_bytes = std::max(sq_bytes, cq_bytes);
    auto* ring = static_cast<char*>(map(ring_bytes, IORING_OFF_SQ_RING));
    // One mapping holds both rings on every kernel that has IORING_OP_SOCKET.
    if (ring == nullptr || (p.features & IORING_FEAT_SINGLE_MMAP) == 0) return -EINVAL;
    sqes_ = static_cast<io_uring_sqe*>(map(p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES));
    if (sqes_ == nullptr) return -errno;
    sq_tail_ = reinterpret_cast<unsigned*>(ring + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(ring + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(ring + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(ring + p.cq_off.head);
    cq_mask_ = *reinterpret_cast<unsigned*>(ring + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(ring + p.cq_off.cqes);
    return 0;
  }

  // Runs one operation to completion; gives its result.
  int run(const io_uring_sqe& op) {
    const unsigned tail = *sq_tail_;
    sqes_[tail & sq_mask_] = op;
    sq_array_[tail & sq_mask_] = tail & sq_mask_;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    if (::syscall(SYS_io_uring_enter, fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return -errno;
    const unsigned head = __atomic_load_n(cq_head_, __ATOMIC_ACQUIRE);
    const int result = cqes_[head & cq_mask_].res;
    __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
    return result;
  }

 private:
  void* map(std::size_t bytes, off_t what) const {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
    return at == MAP_FAILED ? nullptr : at;
  }

  int fd_ = -1;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

int fail(const char* step, int negative_errno) {
  std::printf("%s: %s\n", step, std::strerror(-negative_errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage", -EINVAL);
  Ring ring;
  if (int rc = ring.open(); rc < 0) return fail("io_uring_setup", rc);

  io_uring_sqe make{};
  make.opcode = IORING_OP_SOCKET;
  make.fd = AF_UNIX;
  make.off = SOCK_STREAM;
  const int sock = ring.run(make);
  if (sock < 0) return fail("socket", sock);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  io_uring_sqe connect{};
  connect.opcode = IORING_OP_CONNECT;
  connect.fd = sock;
  connect.addr = reinterpret_cast<std::uintptr_t>(&address);
  connect.off = sizeof address;
  if (int rc = ring.run(connect); rc < 0) return fail("connect", rc);
  std::printf("connected\n");
  return 0;
}
