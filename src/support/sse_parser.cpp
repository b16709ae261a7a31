/*
 * Parses a server-sent event stream that arrives in pieces. feed first holds up to three bytes to
 * strip a leading byte-order mark. feed_checked then lets validate find the well-formed UTF-8
 * prefix, feed_valid cuts that prefix into lines, take_line counts them against the event limit,
 * and process_line applies each field. A blank line makes dispatch queue the collected event. The
 * first error is kept in error_ and returned by every later feed and finish, while events queued
 * before it can still be taken with next_event.
 */
#include "support/sse_parser.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vesk::support {

namespace {

constexpr unsigned char bom[3] = {0xEF, 0xBB, 0xBF};

// memcpy copies out eight bytes, so the pointer needs no alignment, but the caller must have eight
// bytes left. Any byte with its top bit set makes the masked word nonzero.
bool is_ascii_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

// Empty text counts as not digits, so "retry:" with no value leaves retry unset.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string SseError::display() const {
  return fmt::format("{}: {}", kind == Kind::utf8 ? "UTF8 error" : "Parse error", message);
}

SseParser::SseParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

// Only the first error is stored; a later one is dropped and the stored one is returned.
std::expected<void, SseError> SseParser::fail(SseError error) {
  if (!error_) error_ = std::move(error);
  return std::unexpected(*error_);
}

std::expected<void, SseError> SseParser::feed(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  if (at_start_) {
    // A byte-order mark may itself arrive split across pieces, so hold the
    // first bytes until they either spell one or cannot.
    std::size_t take = 0;
    bool mismatch = false;
    // A piece "\xEF" is held, and feed returns with nothing parsed; a following "\xBB\xBF"
    // completes the mark, which is then discarded. A piece that starts "da" mismatches on its
    // first byte, and that held byte is passed on as ordinary text before the rest of the piece.
    while (head_.size() < 3 && take < bytes.size()) {
      head_.push_back(bytes[take++]);
      if (static_cast<unsigned char>(head_.back()) != bom[head_.size() - 1]) {
        mismatch = true;
        break;
      }
    }
    bytes.remove_prefix(take);
    if (mismatch) {
      at_start_ = false;
      std::string head = std::move(head_);
      head_.clear();
      if (auto r = feed_checked(head); !r) return r;
    } else if (head_.size() == 3) {
      at_start_ = false;
      head_.clear();
      // The dropped mark still counts toward offset_, so error positions are counted in stream
      // bytes.
      offset_ += 3;
    } else {
      // The whole piece was a prefix of the mark and is held.
      return {};
    }
  }
  return feed_checked(bytes);
}

std::expected<void, SseError> SseParser::finish() {
  if (error_) return std::unexpected(*error_);
  // A partial mark still held at the end is checked as text, so a stream of just "\xEF\xBB" fails
  // as a character cut at the end.
  if (at_start_) {
    at_start_ = false;
    std::string head = std::move(head_);
    head_.clear();
    if (auto r = feed_checked(head); !r) return r;
  }
  if (utf8_need_ != 0) {
    return fail({SseError::Kind::utf8, fmt::format("the stream ended inside a character at byte {}", offset_)});
  }
  // Whatever was not closed by a blank line is not an event.
  line_.clear();
  data_.clear();
  type_.clear();
  retry_.reset();
  event_bytes_ = 0;
  return {};
}

std::optional<SseEvent> SseParser::next_event() {
  if (queue_.empty()) return std::nullopt;
  SseEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::expected<void, SseError> SseParser::feed_checked(std::string_view bytes) {
  std::size_t valid = validate(bytes);
  if (valid == bytes.size()) {
    feed_valid(bytes);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // Events finished before the bad byte still count.
  feed_valid(bytes.substr(0, valid));
  // feed_valid may already have failed on the event limit before reaching the bad byte; that error
  // is the one kept.
  if (error_) return std::unexpected(*error_);
  return fail({SseError::Kind::utf8, fmt::format("invalid utf-8 sequence at byte {}", offset_)});
}

// Returns the length of the prefix that is (so far) well-formed UTF-8; the
// state for a character cut at the end carries over to the next piece.
std::size_t SseParser::validate(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The carried state is copied in and written back after the loop, so a character cut at the end
  // of one piece is finished in the next.
  unsigned need = utf8_need_;
  unsigned char lo = utf8_lo_, hi = utf8_hi_;
  while (i < n) {
    // Between characters, runs of ASCII are skipped eight bytes at a time.
    if (need == 0) {
      while (i + 8 <= n && is_ascii_word(p + i)) i += 8;
      if (i == n) break;
      unsigned char b = p[i];
      if (b < 0x80) {
        ++i;
        continue;
      }
      // Continuation bytes normally lie in 0x80 to 0xBF, and some lead bytes narrow the range of
      // the first one. After 0xE0 it must be at least 0xA0 and after 0xF0 at least 0x90, which
      // excludes overlong forms. After 0xED it must be at most 0x9F, which excludes surrogates,
      // and after 0xF4 at most 0x8F, which excludes anything above U+10FFFF. Other lead bytes,
      // such as 0xC0, 0xC1, 0xF5 and up or a stray continuation, stop the scan.
      lo = 0x80;
      hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
      } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;
      } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
      } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
      } else {
        break;
      }
      ++i;
    } else {
      unsigned char b = p[i];
      if (b < lo || b > hi) break;
      // Only the first continuation byte is narrowed; the rest use the full range.
      lo = 0x80;
      hi = 0xBF;
      --need;
      ++i;
    }
  }
  utf8_need_ = need;
  utf8_lo_ = lo;
  utf8_hi_ = hi;
  offset_ += i;  // at a bad byte, its position in the stream
  return i;
}

void SseParser::feed_valid(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  // A CR ended the previous piece, so an LF at the start of this one completes that CR LF pair
  // instead of ending an empty line. An empty piece leaves the flag set.
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (data[0] == '\n') pos = 1;
  }
  // Next CR and LF positions, found once per piece rather than per line: most
  // streams never send a CR, and then it is looked for a single time.
  const char* next_lf = nullptr;
  const char* next_cr = nullptr;
  // Once a search finds no CR or LF in the rest of the piece, that search is not repeated.
  bool lf_none = false, cr_none = false;
  while (pos < n && !error_) {
    // A cached position is reused until pos has moved past it.
    if (!lf_none && (next_lf == nullptr || next_lf < data + pos)) {
      next_lf = static_cast<const char*>(std::memchr(data + pos, '\n', n - pos));
      lf_none = next_lf == nullptr;
    }
    if (!cr_none && (next_cr == nullptr || next_cr < data + pos)) {
      next_cr = static_cast<const char*>(std::memchr(data + pos, '\r', n - pos));
      cr_none = next_cr == nullptr;
    }
    const char* end_ptr = next_lf;
    // A line ends at whichever of CR or LF comes first.
    if (next_cr != nullptr && (end_ptr == nullptr || next_cr < end_ptr)) end_ptr = next_cr;
    if (end_ptr == nullptr) {
      // With no line end left, the tail is held in line_. The limit counts the tail here, so a
      // line that never ends is refused before it grows past max_event_bytes_.
      if (event_bytes_ + line_.size() + (n - pos) > max_event_bytes_) {
        error_ = SseError{SseError::Kind::parse,
                          fmt::format("an event is longer than {} bytes", max_event_bytes_)};
        return;
      }
      line_.append(data + pos, n - pos);
      return;
    }
    std::size_t end = static_cast<std::size_t>(end_ptr - data);
    // When no partial line is held, the line is read in place without copying.
    if (line_.empty()) {
      take_line(std::string_view(data + pos, end - pos));
    } else {
      line_.append(data + pos, end - pos);
      take_line(line_);
      line_.clear();
    }
    if (*end_ptr == '\r') {
      // A CR at the last byte cannot yet tell whether an LF follows, so after_cr_ settles that
      // with the next piece.
      if (end + 1 < n) {
        if (data[end + 1] == '\n') ++end;
      } else {
        after_cr_ = true;
      }
    }
    pos = end + 1;
  }
}

void SseParser::take_line(std::string_view line) {
  // Each line counts its length plus one for its end, blank lines included. With a limit of 64,
  // four lines of "data: 0123456789" add up to 68 and fail.
  event_bytes_ += line.size() + 1;
  if (event_bytes_ > max_event_bytes_) {
    error_ = SseError{SseError::Kind::parse, fmt::format("an event is longer than {} bytes", max_event_bytes_)};
    return;
  }
  process_line(line);
}

void SseParser::process_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  // Only the first colon splits field from value, so "data: a:b" gives "a:b". A line without a
  // colon is a field with an empty value, and at most one leading space is removed.
  if (const void* colon = std::memchr(line.data(), ':', line.size())) {
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(colon) - line.data());
    field = line.substr(0, at);
    value = line.substr(at + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  // Field names are compared exactly, so "DATA" is ignored.
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    // dispatch never clears last_id_, so an id holds for later events; a value containing a NUL
    // leaves the previous id in place.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (all_digits(value)) {
      std::uint64_t ms = 0;
      bool overflow = false;
      for (char c : value) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // ms * 10 + digit fits in 64 bits only if ms is at most (UINT64_MAX - digit) / 10. A value
        // too large is dropped rather than wrapped.
        if (ms > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        ms = ms * 10 + digit;
      }
      if (!overflow) retry_ = ms;
    }
  }
  // Any other field is ignored.
}

void SseParser::dispatch() {
  // The count is reset on every blank line, even one that dispatches nothing.
  event_bytes_ = 0;
  // An event with no data lines is not dispatched, and its type and retry do not carry into the
  // next event.
  if (data_.empty()) {
    type_.clear();
    retry_.reset();
    return;
  }
  data_.pop_back();  // the LF after the last data line
  SseEvent event;
  if (!type_.empty()) event.type = std::move(type_);
  event.data = std::move(data_);
  // last_id_ is copied rather than moved because it carries over to later events.
  event.last_event_id = last_id_;
  event.retry = retry_;
  queue_.push_back(std::move(event));
  // data_ is cleared after the move, so the next event starts empty whatever a moved-from string
  // holds.
  data_.clear();
  type_.clear();
  retry_.reset();
}

}  // namespace vesk::support
