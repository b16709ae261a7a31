#include "fuzzy-file-search/byte_positions.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::fuzzy_file_search {

void BytePositions::mark(std::string_view text, const std::vector<ByteProbe>& probes) {
  size_ = text.size();
  words_ = (size_ + 63) / 64;
  const std::size_t rows = probes.size();
  bits_.resize(rows * words_);
  std::uint64_t* const out = bits_.data();
  const std::size_t words = words_;
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t at = w * 64;
    const char* block = text.data() + at;
    // A short last block is copied out: reading past the text could cross
    // into an unmapped page. Positions past the end are cleared below.
    alignas(16) char tail[64];
    if (at + 64 > size_) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, size_ - at);
      block = tail;
    }
#if defined(__SSE2__)
    __m128i chunks[4];
    for (int c = 0; c < 4; ++c) chunks[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * c));
    for (std::size_t r = 0; r < rows; ++r) {
      const ByteProbe& probe = probes[r];
      std::uint64_t hits = 0;
      if (!probe.never) {
        const __m128i fold = _mm_set1_epi8(static_cast<char>(probe.fold));
        const __m128i byte = _mm_set1_epi8(static_cast<char>(probe.byte));
        for (int c = 0; c < 4; ++c) {
          const auto m =
              static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(chunks[c], fold), byte)));
          hits |= std::uint64_t{m} << (16 * c);
        }
      }
      out[r * words + w] = hits;
    }
#else
    for (std::size_t r = 0; r < rows; ++r) {
      const ByteProbe& probe = probes[r];
      std::uint64_t hits = 0;
      if (!probe.never) {
        for (unsigned k = 0; k < 64; ++k) {
          if ((static_cast<unsigned char>(block[k]) | probe.fold) == probe.byte) hits |= std::uint64_t{1} << k;
        }
      }
      out[r * words + w] = hits;
    }
#endif
  }
  if ((size_ & 63) != 0) {
    const std::uint64_t keep = ~std::uint64_t{0} >> (64 - (size_ & 63));
    for (std::size_t r = 0; r < rows; ++r) out[r * words + words - 1] &= keep;
  }
}

}  // namespace vesk::fuzzy_file_search
