#include "mcp/event_stream.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::mcp {

namespace {

namespace utf8 = support::utf8;

// One line without its ending: LF, or CR LF.
std::string_view line_at(std::string_view text, std::size_t start, std::size_t newline) {
  std::string_view line = text.substr(start, newline - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Hands the block's event, if it has data, to `sink`: a single data line as
// it stands in the block, several joined with "\n". False when the sink
// wants no more.
bool deliver_block(std::string_view block, const EventSink& sink) {
  std::vector<std::string_view> data;
  std::optional<std::string_view> name;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t newline = block.find('\n', start);
    if (newline == std::string_view::npos) newline = block.size();
    std::string_view line = line_at(block, start, newline);
    start = newline + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      data.push_back(value);
    } else if (field == "event") {
      name = value;
    }
  }
  if (data.empty()) return true;
  if (data.size() == 1) return sink(EventView{data.front(), name});
  std::string joined(data.front());
  for (std::size_t i = 1; i < data.size(); ++i) {
    joined.push_back('\n');
    joined.append(data[i]);
  }
  return sink(EventView{joined, name});
}

struct Taken {
  std::size_t bytes = 0;   // of the events taken from the front
  bool more = true;        // the sink wants more
  bool too_large = false;  // the next event's lines are over the limit
};

// Hands the complete events at the front of `text` to `sink`, as long as
// their lines (endings included, the blank line not) take at most
// `max_block` bytes. Resumes where the previous call stopped, so that a large
// event arriving in many pieces is not searched from its start every time.
Taken take_from(std::string_view text, EventScan& scan, const EventSink& sink,
                std::size_t max_block = std::string_view::npos) {
  Taken taken;
  std::size_t line_start = scan.line_start;
  std::size_t from = std::max(scan.searched, line_start);
  while (taken.more) {
    std::size_t newline = text.find('\n', from);
    if (newline == std::string_view::npos) break;
    if (line_at(text, line_start, newline).empty()) {
      const std::string_view block = text.substr(taken.bytes, line_start - taken.bytes);
      if (block.size() > max_block) {
        taken.too_large = true;
        break;
      }
      taken.more = deliver_block(block, sink);
      taken.bytes = newline + 1;
    }
    line_start = newline + 1;
    from = line_start;
  }
  scan.line_start = line_start - taken.bytes;
  scan.searched = text.size() - taken.bytes;
  return taken;
}

// The fewest bytes the lines of the unfinished event at the front of `text`
// will take: all of them, but a final CR, which may begin the blank line.
std::size_t least_block(std::string_view text) {
  return text.ends_with('\r') ? text.size() - 1 : text.size();
}

EventSink collect_into(std::vector<Event>& events) {
  return [&events](const EventView& view) {
    std::optional<std::string> name;
    if (view.event) name = std::string(*view.event);
    events.push_back(Event{std::string(view.data), std::move(name)});
    return true;
  };
}

}  // namespace

std::vector<Event> take_events(std::string& buffer) {
  EventScan scan;
  std::vector<Event> events;
  buffer.erase(0, take_from(buffer, scan, collect_into(events)).bytes);
  return events;
}

std::string Utf8Stream::feed(std::string_view bytes) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::exchange(held_, {});
    joined.append(bytes);
    bytes = joined;
  }
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = utf8::first_invalid(bytes);
    if (bad == std::string_view::npos) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad));
    std::size_t run = utf8::invalid_run_length(bytes, bad);
    if (bad + run == bytes.size()) {
      // Perhaps a character whose rest is in the next piece.
      held_.assign(bytes.substr(bad));
      break;
    }
    utf8::append(out, U'\uFFFD');
    bytes.remove_prefix(bad + run);
  }
  return out;
}

std::string Utf8Stream::finish() { return utf8::decode_lossy(std::exchange(held_, {})); }

EventReader::EventReader(std::string server, std::size_t max_event_bytes)
    : server_(std::move(server)), max_event_bytes_(max_event_bytes) {}

std::expected<bool, std::string> EventReader::feed(std::string_view bytes, const EventSink& sink) {
  // Text that is UTF-8 already, as it nearly always is, goes in as it came.
  const bool stored = !text_.holding() && utf8::is_valid(bytes) ? buffer_.append(bytes) : buffer_.append(text_.feed(bytes));
  if (!stored) return std::unexpected(fmt::format("MCP server `{}` sent an event too large to hold", server_));
  // An event is judged by its own size, whether it came whole or in pieces:
  // refused once it is over the limit, finished or not.
  const Taken taken = take_from(buffer_.view(), scan_, sink, max_event_bytes_);
  buffer_.drop_front(taken.bytes);
  if (taken.too_large || (taken.more && least_block(buffer_.view()) > max_event_bytes_)) {
    return std::unexpected(fmt::format("MCP server `{}` sent an event over {} MiB", server_, max_event_bytes_ >> 20));
  }
  return taken.more;
}

std::expected<std::vector<Event>, std::string> EventReader::feed(std::string_view bytes) {
  std::vector<Event> events;
  auto fed = feed(bytes, collect_into(events));
  if (!fed) return std::unexpected(std::move(fed.error()));
  return events;
}

}  // namespace vesk::mcp
