/*
 * Keeps the newest cap_ bytes in a ring buffer. push writes at (head_ + size_) modulo the buffer
 * length and moves head_ forward over the oldest bytes once the buffer is full. copy and take read
 * from head_ in at most two spans. The buffer starts empty and grows only through linearize, which
 * also unwraps the contents so that head_ becomes 0.
 */
#include "tasks/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::tasks {

namespace {
constexpr std::size_t kSmall = 16384;
}  // namespace

// room must be at least size_. Bytes are copied oldest first, so afterwards the data is contiguous
// from index 0.
void ByteRing::linearize(std::size_t room) {
  std::vector<char> grown(room);
  const std::size_t n = buf_.size();
  for (std::size_t i = 0; i < size_; ++i) grown[i] = buf_[(head_ + i) % n];
  buf_ = std::move(grown);
  head_ = 0;
}

std::uint64_t ByteRing::push(std::string_view bytes) {
  if (cap_ == 0) return bytes.size();
  if (bytes.empty()) return 0;
  std::uint64_t dropped = 0;
  if (bytes.size() >= cap_) {
    // Only the last cap_ bytes survive. For example, with cap_ 4, size_ 2 and a 6-byte push,
    // dropped is 2 + (6 - 4) = 4.
    dropped = size_ + (bytes.size() - cap_);
    bytes = bytes.substr(bytes.size() - cap_);
    if (buf_.size() != cap_) buf_.assign(cap_, 0);
    std::memcpy(buf_.data(), bytes.data(), cap_);
    head_ = 0;
    size_ = cap_;
    return dropped;
  }
  if (size_ + bytes.size() > buf_.size() && buf_.size() < cap_) {
    // Small queues grow by doubling; past a few pages straight to the cap, so
    // a busy command does not leave a trail of freed smaller buffers behind.
    const std::size_t needed = size_ + bytes.size();
    // With cap_ 100, an empty buffer needing 5 bytes grows to 5, and a later need of 8 grows it to
    // max(8, 10) = 10.
    linearize(needed <= kSmall ? std::min(cap_, std::max(needed, buf_.size() * 2)) : cap_);
  }
  const std::size_t n = buf_.size();
  if (size_ + bytes.size() > n) {
    const std::size_t excess = size_ + bytes.size() - n;
    // Once growth has stopped at the cap, the oldest excess bytes are skipped by moving head_
    // rather than by copying.
    head_ = (head_ + excess) % n;
    size_ -= excess;
    dropped = excess;
  }
  std::size_t at = (head_ + size_) % n;
  const std::size_t first = std::min(bytes.size(), n - at);
  // The write may wrap: the first span fills up to the buffer end, and the rest, possibly zero
  // bytes, starts at index 0.
  std::memcpy(buf_.data() + at, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
  return dropped;
}

std::string ByteRing::copy() const {
  std::string out;
  out.reserve(size_);
  const std::size_t n = buf_.size();
  const std::size_t first = std::min(size_, n - head_);
  out.append(buf_.data() + head_, first);
  out.append(buf_.data(), size_ - first);
  return out;
}

std::string ByteRing::take() {
  std::string out = copy();
  head_ = 0;
  size_ = 0;
  return out;
}

}  // namespace vesk::tasks
