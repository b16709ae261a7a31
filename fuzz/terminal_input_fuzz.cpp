// The terminal input decoder: bytes fed in one read and in the reads the
// input chooses give the same events, both before and after the wait for
// more input runs out; a bracketed paste is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "support/utf8.hpp"
#include "terminal/input_decoder.hpp"

namespace {

using vesk::terminal::Event;
using vesk::terminal::InputDecoder;
using vesk::terminal::PasteEvent;

std::vector<Event> decode(const std::vector<std::string_view>& pieces) {
  InputDecoder decoder;
  std::vector<Event> events;
  for (std::string_view piece : pieces) {
    for (auto& e : decoder.feed(piece)) events.push_back(std::move(e));
  }
  // What the reader does once the terminal goes quiet; a paste left open
  // keeps waiting, so this ends.
  for (int i = 0; i < 4 && decoder.pending(); ++i) {
    for (auto& e : decoder.timeout()) events.push_back(std::move(e));
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = vesk::fuzz::split_input(vesk::fuzz::as_text(data, size));
  const auto whole = decode({split.stream});
  const auto pieces = decode(split.pieces);
  vesk::fuzz::check(whole == pieces, "the reads decode to the events of one read");
  for (const Event& e : whole) {
    if (const auto* paste = std::get_if<PasteEvent>(&e)) {
      vesk::fuzz::check(vesk::support::utf8::is_valid(paste->text), "a paste is valid UTF-8");
    }
  }
  return 0;
}
