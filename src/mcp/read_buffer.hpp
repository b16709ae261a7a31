// Bytes read from a server and not handled yet. They live in a private
// mapping that grows in place, so a message of many megabytes is neither
// copied each time its buffer doubles nor left behind in the heap once it is
// handled: its pages go back when the buffer shrinks.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::mcp {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for at least `bytes` more after the held bytes (the whole room can
  // be larger); nullptr when no memory could be had.
  char* room(std::size_t bytes);
  // How many bytes room() has past the held ones.
  std::size_t room_size() const { return capacity_ - size_; }
  // The first `bytes` of the room now hold data.
  void commit(std::size_t bytes) { size_ += bytes; }
  bool append(std::string_view bytes);
  // Forgets the first `bytes`; a buffer left small gives back its extra pages.
  void drop_front(std::size_t bytes);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vesk::mcp
