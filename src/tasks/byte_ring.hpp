// A byte queue that keeps only its newest `cap` bytes: appending trims the
// front and says how many bytes went. Storage grows with use up to the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tasks {

class ByteRing {
 public:
  explicit ByteRing(std::size_t cap) : cap_(cap) {}

  // Appends `bytes`; gives the number of bytes trimmed from the front.
  std::uint64_t push(std::string_view bytes);
  // Every byte, oldest first, leaving the queue empty.
  std::string take();
  std::string copy() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of storage held (for bounding memory).
  std::size_t storage() const { return buf_.capacity(); }

 private:
  void linearize(std::size_t room);
  std::size_t cap_;
  std::vector<char> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vesk::tasks
