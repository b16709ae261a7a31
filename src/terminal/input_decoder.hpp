// InputDecoder: turns the bytes a terminal sends into key, mouse, paste and
// focus events. The event source feeds it whatever each read returned; a
// sequence split across reads waits for its rest, bytes that form no known
// sequence are dropped, and the terminal's replies to queries (colours, device
// attributes, keyboard flags) are consumed without becoming keys. The events
// never depend on where the reads cut the bytes: a sequence too long to hold
// is dropped whole, its rest included, whether or not it was cut.
//
//   InputDecoder decoder;
//   for (auto& e : decoder.feed(bytes)) handle(e);
//   if (auto wait = decoder.wait(); wait && nothing_more_within(*wait)) for (auto& e : decoder.timeout()) handle(e);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/event.hpp"

namespace vesk::terminal {

// How long a lone Esc waits for the rest of a sequence before it counts as the
// Esc key. Terminals write a sequence in one piece, so anything that comes this
// much later was typed.
inline constexpr std::chrono::milliseconds kEscapeWait{30};
// How long a control sequence whose parameters have begun waits for its
// end. Only the terminal writes those (no one types Esc, '[' and a digit
// within kEscapeWait), and over a slow link one may come in two reads with a
// pause between them, as a status answer ("ESC [0n") cut after its digit.
inline constexpr std::chrono::milliseconds kSequenceWait{1000};

class InputDecoder {
 public:
  // Decodes `bytes` after whatever an earlier call held back.
  std::vector<Event> feed(std::string_view bytes);

  // True while bytes are held back that a later read may complete, or a
  // control sequence too long to hold is being dropped; the reader then
  // calls timeout() once no input came for wait().
  bool pending() const { return (!buffer_.empty() || is_dropping_control()) && !in_paste_; }
  // How long to wait for more input before timeout(): kSequenceWait for a
  // control sequence whose parameters have begun, kEscapeWait for anything
  // else held back, none while nothing is pending.
  std::optional<std::chrono::milliseconds> wait() const;

  // Settles what was held back: a lone Esc is the Esc key, Esc and one
  // character is that character with Alt, and an unfinished control sequence
  // is dropped (what comes next is read anew). A paste in progress and a
  // reply string still being received keep waiting.
  std::vector<Event> timeout();

 private:
  // Where a sequence too long to hold stands while its rest is dropped.
  enum class Dropping : std::uint8_t { none, parameters, intermediates, string, string_escape };

  void decode(std::vector<Event>& out);
  bool take_paste(std::vector<Event>& out);
  std::size_t drop(std::string_view bytes, std::vector<Event>& out);
  bool is_dropping_control() const {
    return dropping_ == Dropping::parameters || dropping_ == Dropping::intermediates;
  }

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
  Dropping dropping_ = Dropping::none;
  char dropping_lead_ = '\0';
  bool dropping_intermediates_ = false;
};

}  // namespace vesk::terminal
