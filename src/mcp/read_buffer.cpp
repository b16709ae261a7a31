#include "mcp/read_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace vesk::mcp {

namespace {

constexpr std::size_t kInitialBytes = std::size_t{64} << 10;
// A buffer holding less than this after a large message shrinks back to it.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = 4096;
  return (bytes + page - 1) / page * page;
}

}  // namespace

ReadBuffer::~ReadBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

char* ReadBuffer::room(std::size_t bytes) {
  // A buffer never grown has no room to point at, not even for nothing: its
  // first mapping is made here, or nullptr would read as "no memory".
  if (data_ != nullptr && capacity_ - size_ >= bytes) return data_ + size_;
  const std::size_t wanted = whole_pages(std::max({kInitialBytes, capacity_ * 2, size_ + bytes}));
  void* grown = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return nullptr;
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  // Filling a large buffer a small page at a time costs a fault per page.
  if (capacity_ >= kHugePagesFrom) (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
  return data_ + size_;
}

bool ReadBuffer::append(std::string_view bytes) {
  char* at = room(bytes.size());
  if (at == nullptr) return false;
  // An empty view may hold a null pointer, which memcpy must never be given.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void ReadBuffer::drop_front(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  if (bytes == 0) return;
  size_ -= bytes;
  if (size_ > 0) std::memmove(data_, data_ + bytes, size_);
  if (capacity_ > kKeptBytes && size_ < kInitialBytes) {
    if (void* shrunk = ::mremap(data_, capacity_, kInitialBytes, 0); shrunk != MAP_FAILED) capacity_ = kInitialBytes;
  }
}

}  // namespace vesk::mcp
