// An MCP server's event stream: the body fed whole and in the pieces the
// input chooses gives the same events and the same end (as the transports
// read it, through a sink), with the event size limit the input picks; the
// copying form agrees with it.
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
  const std::string whole = read_sink({split.stream}, max_event_bytes);
  const std::string pieces = read_sink(split.pieces, max_event_bytes);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
    vesk::fuzz::fail("the pieces read to the events of the whole body");
  }
  // The copying form cannot hand out the events a failing piece completed
  // before its fault; short of that it reads as the sink form does.
  const std::string copied = read_copying(split.pieces, max_event_bytes);
  const auto end_of = [](const std::string& text) { return text.substr(text.rfind("end ")); };
  const bool same = end_of(copied) == "end ok" ? copied == pieces : end_of(copied) == end_of(pieces);
  if (!same) {
    std::fprintf(stderr, "sunk:\n%s\ncopied:\n%s\n", pieces.c_str(), copied.c_str());
    vesk::fuzz::fail("the copying form reads as the sink form");
  }
  return 0;
}
