// An MCP server's event stream: the body fed whole and in the pieces the
// input chooses gives the same events and the same end, with the event size
// limit the input picks; the sink form hands out the same events as the
// copying one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mcp/event_stream.hpp"

namespace {

using vesk::mcp::Event;
using vesk::mcp::EventReader;
using vesk::mcp::EventView;

std::string describe(const std::vector<Event>& events, const std::string& end) {
  std::string out;
  for (const Event& e : events) out += "event " + e.event.value_or("-") + " data " + e.data + "\n";
  return out + "end " + end;
}

std::string read_copying(const std::vector<std::string_view>& pieces, std::size_t max_event_bytes) {
  EventReader reader("fuzz", max_event_bytes);
  std::vector<Event> events;
  for (std::string_view piece : pieces) {
    auto got = reader.feed(piece);
    if (!got) return describe(events, got.error());
    for (auto& e : *got) events.push_back(std::move(e));
  }
  return describe(events, "ok");
}

std::string read_sink(const std::vector<std::string_view>& pieces, std::size_t max_event_bytes) {
  EventReader reader("fuzz", max_event_bytes);
  std::vector<Event> events;
  const auto sink = [&](const EventView& view) {
    events.push_back({std::string(view.data),
                      view.event ? std::optional<std::string>(std::string(*view.event)) : std::nullopt});
    return true;
  };
  for (std::string_view piece : pieces) {
    auto got = reader.feed(piece, sink);
    if (!got) return describe(events, got.error());
    vesk::fuzz::check(*got, "a sink that takes every event is never refused");
  }
  return describe(events, "ok");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vesk::fuzz::as_text(data, size);
  const auto split = vesk::fuzz::split_input(input);
  const unsigned limit = input.empty() ? 0 : (static_cast<unsigned char>(input[0]) >> 3) & 7;
  const std::size_t max_event_bytes = limit == 0 ? std::size_t{1} << 20 : std::size_t{4} << limit;
  const std::string whole = read_copying({split.stream}, max_event_bytes);
  const std::string pieces = read_copying(split.pieces, max_event_bytes);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
    vesk::fuzz::fail("the pieces read to the events of the whole body");
  }
  vesk::fuzz::check(read_sink(split.pieces, max_event_bytes) == pieces, "the sink is handed the same events");
  return 0;
}
