// The chat completions wire format: a reply body through the event-stream framing
// and the format's decoder gives the same items however its pieces are cut.
#include <cstddef>
#include <cstdint>

#include "fuzz/wire_stream.hpp"
#include "wire/chat_completions_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vesk::fuzz::decode_whole_and_split<vesk::wire::chat_completions::Decoder>(data, size);
}
