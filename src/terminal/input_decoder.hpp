// InputDecoder: turns the bytes a terminal sends into key, mouse, paste and
// focus events. The event source feeds it whatever each read returned; a
// sequence split across reads waits for its rest, bytes that form no known
// sequence are dropped, and the terminal's replies to queries (colours, device
// attributes, keyboard flags) are consumed without becoming keys.
//
//   InputDecoder decoder;
//   for (auto& e : decoder.feed(bytes)) handle(e);
//   if (decoder.pending() && nothing_more_within(kEscapeWait)) for (auto& e : decoder.timeout()) handle(e);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/event.hpp"

namespace vesk::terminal {

// How long a lone Esc waits for the rest of a sequence before it counts as the
// Esc key. Terminals write a sequence in one piece, so anything that comes this
// much later was typed.
inline constexpr std::chrono::milliseconds kEscapeWait{30};

class InputDecoder {
 public:
  // Decodes `bytes` after whatever an earlier call held back.
  std::vector<Event> feed(std::string_view bytes);

  // True while bytes are held back that a later read may complete; the reader
  // then calls timeout() once no input came for kEscapeWait.
  bool pending() const { return !buffer_.empty() && !in_paste_; }

  // Settles what was held back: a lone Esc is the Esc key, Esc and one
  // character is that character with Alt, and an unfinished control sequence
  // is dropped. A paste in progress and a reply string still being received
  // keep waiting.
  std::vector<Event> timeout();

 private:
  void decode(std::vector<Event>& out);
  bool take_paste(std::vector<Event>& out);

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vesk::terminal
