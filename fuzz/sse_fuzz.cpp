// The event-stream parser: a stream fed whole and fed in the pieces the
// input chooses gives the same events and the same error, with the event
// size limit the input picks (small ones reach the refusal).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "support/sse_parser.hpp"

namespace {

using vesk::support::SseParser;

std::string outcome(const std::vector<std::string_view>& pieces, std::size_t max_event_bytes) {
  SseParser parser(max_event_bytes);
  std::string out;
  std::optional<std::string> error;
  const auto take = [&] {
    while (auto event = parser.next_event()) {
      out += "event " + event->type + " id " + event->last_event_id + " retry " +
             (event->retry ? std::to_string(*event->retry) : "-") + " data " + event->data + "\n";
    }
  };
  for (std::string_view piece : pieces) {
    auto fed = parser.feed(piece);
    take();
    if (!fed) {
      error = fed.error().display();
      break;
    }
  }
  if (!error) {
    auto done = parser.finish();
    take();
    if (!done) error = done.error().display();
  }
  return out + "end " + error.value_or("ok");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vesk::fuzz::as_text(data, size);
  const auto split = vesk::fuzz::split_input(input);
  const unsigned limit = input.empty() ? 0 : (static_cast<unsigned char>(input[0]) >> 3) & 7;
  const std::size_t max_event_bytes = limit == 0 ? SseParser::default_max_event_bytes : std::size_t{4} << limit;
  const std::string whole = outcome({split.stream}, max_event_bytes);
  const std::string pieces = outcome(split.pieces, max_event_bytes);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
    vesk::fuzz::fail("the pieces parse to the events of the whole stream");
  }
  return 0;
}
