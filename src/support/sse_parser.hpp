// Incremental parser for server-sent event streams (the `text/event-stream`
// format of the HTML Living Standard). The wire layer feeds it each piece of
// a model reply's body as it arrives and takes out the dispatched events; the
// pieces may be split anywhere, even inside a CR LF pair or a UTF-8 character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support {

// One dispatched event.
struct SseEvent {
  std::string type = "message";  // the `event` field; "message" when none was given
  std::string data;              // data lines joined with LF, without a final LF
  std::string last_event_id;     // the last `id` seen in the stream (it carries over)
  std::optional<std::uint64_t> retry;  // a `retry` field given inside this event
};

struct SseError {
  enum class Kind { utf8, parse };
  Kind kind;
  std::string message;  // short and lower-case, without the prefix

  // "UTF8 error: …" or "Parse error: …".
  std::string display() const;
};

class SseParser {
 public:
  // An event (data and all its lines) longer than this is refused as a parse
  // error, so a peer that never ends a line cannot make us hold unbounded text.
  static constexpr std::size_t default_max_event_bytes = 64u << 20;

  explicit SseParser(std::size_t max_event_bytes = default_max_event_bytes);

  // Parses the next piece of the stream. Events it completes are queued.
  // After an error the parser takes no more input (the error is returned
  // again); events completed before the offending byte stay queued.
  std::expected<void, SseError> feed(std::string_view bytes);

  // The stream ended. An event without its closing blank line is dropped, as
  // the format requires; a stream that stops inside a UTF-8 character fails.
  std::expected<void, SseError> finish();

  // Takes the oldest queued event.
  std::optional<SseEvent> next_event();
  bool has_event() const noexcept { return !queue_.empty(); }

 private:
  std::expected<void, SseError> feed_checked(std::string_view bytes);
  std::size_t validate(std::string_view bytes);
  void feed_valid(std::string_view bytes);
  void take_line(std::string_view line);
  void process_line(std::string_view line);
  void dispatch();
  std::expected<void, SseError> fail(SseError error);

  std::size_t max_event_bytes_;
  std::deque<SseEvent> queue_;
  std::optional<SseError> error_;

  // Start of stream: up to three bytes held while deciding about a BOM.
  bool at_start_ = true;
  std::string head_;
  // UTF-8 check carried across pieces: continuation bytes still owed by the
  // current character and the range the next one must fall in.
  unsigned utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80;
  unsigned char utf8_hi_ = 0xBF;
  std::uint64_t offset_ = 0;  // bytes checked so far, for error positions
  // A line split across pieces, and a CR whose LF may start the next piece.
  std::string line_;
  bool after_cr_ = false;

  // The event being collected.
  std::string data_;
  std::string type_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::size_t event_bytes_ = 0;
};

}  // namespace vesk::support
