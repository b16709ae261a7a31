// Event streams (`text/event-stream`) as MCP servers send them over HTTP: the
// body is decoded as one UTF-8 text across its pieces and cut into events at
// blank lines. Only `data` and `event` fields matter here.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/read_buffer.hpp"

namespace vesk::mcp {

struct Event {
  std::string data;  // the data lines joined with "\n"
  std::optional<std::string> event;

  bool operator==(const Event&) const = default;
};

// One event as a sink is handed it: valid only while the sink runs.
struct EventView {
  std::string_view data;
  std::optional<std::string_view> event;
};
// Takes one event; false when it wants no more.
using EventSink = std::function<bool(const EventView&)>;

// Takes every complete event from the front of `buffer`, leaving a partial one
// there. An event ends at the first blank line, whichever line ending (LF or
// CR LF) its lines use; a carriage return alone ends no line. A block without
// data lines yields nothing.
std::vector<Event> take_events(std::string& buffer);

// Bytes to text for a body that arrives in pieces: a character split between
// pieces is kept whole, and only bytes that are not UTF-8 become U+FFFD.
class Utf8Stream {
 public:
  std::string feed(std::string_view bytes);
  // The end of the body: bytes of an unfinished character become U+FFFD.
  std::string finish();
  // Whether the start of a character waits for the next piece.
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
};

// How far a partial event in a buffer was already looked through.
struct EventScan {
  std::size_t line_start = 0;  // where the unfinished line begins
  std::size_t searched = 0;    // no line feed before this
};

// One server's event stream: pieces of the body in, events out, the same
// events wherever the pieces end. An event whose lines take more than
// `max_event_bytes` ends the stream with a text naming the server, whether it
// came whole or is still arriving.
class EventReader {
 public:
  EventReader(std::string server, std::size_t max_event_bytes);

  std::expected<std::vector<Event>, std::string> feed(std::string_view bytes);
  // The same, each event handed to `sink` where it stands rather than copied
  // out; events after one the sink refused stay unread. False when the sink
  // refused one.
  std::expected<bool, std::string> feed(std::string_view bytes, const EventSink& sink);

 private:
  std::string server_;
  std::size_t max_event_bytes_;
  Utf8Stream text_;
  ReadBuffer buffer_;
  EventScan scan_;
};

}  // namespace vesk::mcp
