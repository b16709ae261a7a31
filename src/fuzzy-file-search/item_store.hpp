// The paths a walk has found, appended by the walk's threads while the
// matcher's workers read them, without a lock between the two sides.
//
// Writers go through Injectors: each reserves a slot with one atomic add,
// copies the text into memory of its own and marks the slot ready. The
// matcher's owner calls `publish()` now and then to move the count of
// readable items past every slot that is ready; items below that count
// never change again, so workers read them freely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzzy-file-search/scorer.hpp"

namespace vesk::fuzzy_file_search {

struct Item {
  const char* bytes = nullptr;
  const char32_t* chars = nullptr;  // null for an all-ASCII path
  std::uint32_t byte_length = 0;
  std::uint32_t char_length = 0;
  bool folder = false;

  std::string_view path() const { return {bytes, byte_length}; }
  std::u32string_view matcher_chars() const { return {chars, chars == nullptr ? 0 : char_length}; }
  TextView text() const { return {path(), matcher_chars()}; }
  // Length in characters (grapheme clusters).
  std::uint32_t length() const { return char_length; }
};

class ItemStore;

// A writing handle. Copies are independent writers (one per walker thread);
// the store counts the live ones so the matcher knows when a walk is over.
class Injector {
 public:
  explicit Injector(std::shared_ptr<ItemStore> store);
  Injector(const Injector& other);
  Injector& operator=(const Injector&) = delete;
  ~Injector();

  // Adds one path (relative, any bytes). False once the store is full.
  bool push(std::string_view path, bool folder);

 private:
  char* allocate(std::size_t bytes, std::size_t align);

  std::shared_ptr<ItemStore> store_;
  char* block_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

class ItemStore {
 public:
  ItemStore();
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // Moves the readable count past the slots that are ready; returns it. Only
  // one thread (the matcher's owner) calls this.
  std::uint32_t publish();
  std::uint32_t published() const { return published_.load(std::memory_order_acquire); }
  const Item& at(std::uint32_t index) const;
  int live_injectors() const { return injectors_.load(std::memory_order_acquire); }
  std::size_t memory_bytes() const { return memory_.load(std::memory_order_relaxed); }

 private:
  friend class Injector;
  struct Slot {
    Item item;
    std::atomic<bool> ready{false};
  };
  struct Block {
    Block* next;
  };
  static constexpr unsigned kChunkBits = 14;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kMaxChunks = (std::size_t{1} << 32) / kChunkSize;

  Slot* reserve(std::uint32_t& index);
  char* new_block(std::size_t bytes);

  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint32_t> published_{0};
  std::atomic<int> injectors_{0};
  std::atomic<Block*> blocks_{nullptr};
  std::atomic<std::size_t> memory_{0};
};

}  // namespace vesk::fuzzy_file_search
