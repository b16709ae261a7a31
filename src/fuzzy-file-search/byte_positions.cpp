#include "fuzzy-file-search/byte_positions.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::fuzzy_file_search {

#if defined(__SSE2__)

void BytePositions::mark(std::string_view text, const std::vector<ByteProbe>& probes) {
  size_ = text.size();
  words_ = (size_ + 63) / 64;
  const std::size_t rows = probes.size();
  bits_.resize(rows * words_);
  std::uint64_t* const out = bits_.data();
  const std::size_t words = words_;
  // A text shorter than one chunk is copied into a zeroed one, and the
  // positions past its end are cleared at the end.
  alignas(16) char small[16] = {};
  const char* data = text.data();
  std::size_t span = size_;
  if (span < 16) {
    for (std::size_t i = 0; i < span; ++i) small[i] = data[i];
    data = small;
    span = 16;
  }
  for (std::size_t w = 0; w < words; ++w) {
    // Up to four 16-byte chunks per word. A short last chunk is loaded as
    // the 16 bytes that end the text and its hits shifted down: reading
    // past the text could cross into an unmapped page.
    __m128i chunks[4];
    unsigned drop[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    for (std::size_t at = w * 64; count < 4 && at < span; at += 16, ++count) {
      if (at + 16 <= span) {
        chunks[count] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      } else {
        chunks[count] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + span - 16));
        drop[count] = static_cast<unsigned>(at + 16 - span);
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const ByteProbe& probe = probes[r];
      std::uint64_t hits = 0;
      if (!probe.never) {
        const __m128i fold = _mm_set1_epi8(static_cast<char>(probe.fold));
        const __m128i byte = _mm_set1_epi8(static_cast<char>(probe.byte));
        for (std::size_t c = 0; c < count; ++c) {
          const auto m =
              static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(chunks[c], fold), byte)));
          hits |= std::uint64_t{m >> drop[c]} << (16 * c);
        }
      }
      out[r * words + w] = hits;
    }
  }
  if (words == 1 && size_ < 16) {
    for (std::size_t r = 0; r < rows; ++r) out[r] &= (std::uint64_t{1} << size_) - 1;
  }
}

#else

void BytePositions::mark(std::string_view text, const std::vector<ByteProbe>& probes) {
  size_ = text.size();
  words_ = (size_ + 63) / 64;
  bits_.assign(probes.size() * words_, 0);
  for (std::size_t r = 0; r < probes.size(); ++r) {
    const ByteProbe& probe = probes[r];
    if (probe.never) continue;
    for (std::size_t at = 0; at < size_; ++at) {
      if ((static_cast<unsigned char>(text[at]) | probe.fold) == probe.byte) {
        bits_[r * words_ + (at >> 6)] |= std::uint64_t{1} << (at & 63);
      }
    }
  }
}

#endif

}  // namespace vesk::fuzzy_file_search
