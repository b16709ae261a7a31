/*
 * Keeps an append-only store of path items that injectors write concurrently: each reserves an
 * index from an atomic counter, copies the path into its own bump-allocated block, fills the slot
 * and marks it ready. publish advances the visible count over the leading run of ready slots, and
 * at reads below it. Chunks and blocks live until the store is destroyed.
 */
#include "fuzzy-file-search/item_store.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fuzzy-file-search/path_text.hpp"

namespace vesk::fuzzy_file_search {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
// The last index is kept free so that a count of items always fits 32 bits.
constexpr std::uint64_t kMaxItems = (std::uint64_t{1} << 32) - 1;

}  // namespace

ItemStore::ItemStore() : chunks_(new std::atomic<Slot*>[kMaxChunks]) {
  for (std::size_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

ItemStore::~ItemStore() {
  for (std::size_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
  Block* block = blocks_.load(std::memory_order_relaxed);
  while (block != nullptr) {
    Block* next = block->next;
    std::free(block);
    block = next;
  }
}

ItemStore::Slot* ItemStore::reserve(std::uint32_t& index) {
  const std::uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  // Past the limit next_ keeps growing but no index is handed out, which is why publish clamps it
  // with kMaxItems.
  if (n >= kMaxItems) return nullptr;
  index = static_cast<std::uint32_t>(n);
  auto& chunk = chunks_[n >> kChunkBits];
  Slot* slots = chunk.load(std::memory_order_acquire);
  if (slots == nullptr) {
    auto* fresh = new Slot[kChunkSize];
    // Two writers may find the same chunk empty; only the exchange winner's array is kept, and the
    // loser deletes its own and uses the winner's, which the failed exchange loaded into slots.
    if (chunk.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
      slots = fresh;
      memory_.fetch_add(sizeof(Slot) * kChunkSize, std::memory_order_relaxed);
    } else {
      delete[] fresh;
    }
  }
  return &slots[n & (kChunkSize - 1)];
}

char* ItemStore::new_block(std::size_t bytes) {
  void* raw = std::malloc(sizeof(Block) + bytes);
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = static_cast<Block*>(raw);
  block->next = blocks_.load(std::memory_order_relaxed);
  // A failed weak exchange reloads the current head into block->next, so the loop retries until
  // this block is pushed.
  while (!blocks_.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {
  }
  memory_.fetch_add(bytes, std::memory_order_relaxed);
  return static_cast<char*>(raw) + sizeof(Block);
}

std::uint32_t ItemStore::publish() {
  std::uint32_t n = published_.load(std::memory_order_relaxed);
  const std::uint64_t reserved = std::min(next_.load(std::memory_order_acquire), kMaxItems);
  // Stops at the first slot not yet ready: with 0, 1 and 3 ready and 2 still being filled, the
  // count becomes 2. The acquire pairs with push's release, so published items are complete.
  while (n < reserved) {
    Slot* slots = chunks_[n >> kChunkBits].load(std::memory_order_acquire);
    if (slots == nullptr || !slots[n & (kChunkSize - 1)].ready.load(std::memory_order_acquire)) break;
    ++n;
  }
  published_.store(n, std::memory_order_release);
  return n;
}

const Item& ItemStore::at(std::uint32_t index) const {
  // Not bounds-checked: index must be below the count publish returned, which also means its chunk
  // exists.
  return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)].item;
}

Injector::Injector(std::shared_ptr<ItemStore> store) : store_(std::move(store)) {
  store_->injectors_.fetch_add(1, std::memory_order_acq_rel);
}

Injector::Injector(const Injector& other) : store_(other.store_) {
  store_->injectors_.fetch_add(1, std::memory_order_acq_rel);
}

Injector::~Injector() {
  // Release: everything this writer pushed is visible to whoever sees the
  // count drop.
  store_->injectors_.fetch_sub(1, std::memory_order_acq_rel);
}

char* Injector::allocate(std::size_t bytes, std::size_t align) {
  // Rounds up to a power-of-two align: used_ 5 with align 4 gives 8.
  std::size_t at = (used_ + align - 1) & ~(align - 1);
  if (block_ == nullptr || at + bytes > capacity_) {
    // Each injector owns its block; the rest of the old one is abandoned, and an oversized request
    // gets a block of its own size.
    const std::size_t size = std::max(kBlockBytes, bytes + align);
    block_ = store_->new_block(size);
    capacity_ = size;
    at = 0;
  }
  used_ = at + bytes;
  return block_ + at;
}

bool Injector::push(std::string_view path, bool folder) {
  // byte_length is 32 bits, so longer paths are refused just as a full store refuses them.
  if (path.size() > UINT32_MAX) return false;
  std::uint32_t index = 0;
  ItemStore::Slot* slot = store_->reserve(index);
  if (slot == nullptr) return false;
  const std::u32string chars = matcher_chars(path);
  Item item;
  item.folder = folder;
  item.byte_length = static_cast<std::uint32_t>(path.size());
  char* bytes = allocate(path.size() + 1, 1);
  std::memcpy(bytes, path.data(), path.size());
  bytes[path.size()] = '\0';
  item.bytes = bytes;
  // When matcher_chars yields nothing, no wide copy is stored and the character length is the byte
  // length.
  if (chars.empty()) {
    item.char_length = item.byte_length;
  } else {
    auto* wide = reinterpret_cast<char32_t*>(allocate(chars.size() * sizeof(char32_t), alignof(char32_t)));
    std::memcpy(wide, chars.data(), chars.size() * sizeof(char32_t));
    item.chars = wide;
    item.char_length = static_cast<std::uint32_t>(chars.size());
  }
  slot->item = item;
  // Until this release store the slot holds publish back; afterwards publish's acquire sees every
  // item field.
  slot->ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace vesk::fuzzy_file_search
