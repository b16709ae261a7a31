// The shared body of the wire decoder harnesses: the input's stream is a
// reply body, read once whole and once in the pieces the input chooses,
// through the event-stream framing and the format's decoder. Both readings
// must give the same items, and every reading ends in exactly one terminal
// item (Done or an error), the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "provider-api/stream_chunk.hpp"
#include "wire/decode.hpp"
#include "wire/sse_frames.hpp"

namespace vesk::fuzz {

class PieceBody final : public wire::BodySource {
 public:
  explicit PieceBody(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  std::expected<std::optional<std::string>, provider_api::ProviderError> read_some() override {
    if (at_ == pieces_.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(pieces_[at_++]));
  }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t at_ = 0;
};

template <class D>
std::vector<std::string> decode_items(std::vector<std::string_view> pieces,
                                      const std::optional<std::string>& content_type) {
  wire::decode::Driver<D> driver(wire::sse_frames(std::make_unique<PieceBody>(std::move(pieces)), content_type));
  std::vector<std::string> out;
  bool ended = false;
  while (auto item = driver.next()) {
    check(!ended, "nothing comes after the terminal item");
    ended = !item->has_value() || (*item)->template get_if<provider_api::StreamChunk::Done>() != nullptr;
    out.push_back(provider_api::debug_form(*item));
  }
  check(ended, "the stream ends with a terminal item");
  return out;
}

// The two high bits of the first byte pick the body's content type.
inline std::optional<std::string> content_type_of(std::string_view input) {
  if (input.empty()) return "text/event-stream";
  switch ((static_cast<unsigned char>(input[0]) >> 6) & 3) {
    case 2:
      return "text/html";
    case 3:
      return std::nullopt;
    default:
      return "text/event-stream";
  }
}

template <class D>
int decode_whole_and_split(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  const SplitInput split = split_input(input);
  const auto content_type = content_type_of(input);
  const auto whole = decode_items<D>({split.stream}, content_type);
  const auto pieces = decode_items<D>(split.pieces, content_type);
  if (whole != pieces) {
    for (const auto& item : whole) std::fprintf(stderr, "whole:  %s\n", item.c_str());
    for (const auto& item : pieces) std::fprintf(stderr, "pieces: %s\n", item.c_str());
    fail("the pieces decode to the items of the whole body");
  }
  return 0;
}

}  // namespace vesk::fuzz
