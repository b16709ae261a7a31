// The last lines a stdio server wrote to its standard error, kept to tell the
// person why a server failed. The connection's reader feeds it what it reads;
// the lines come back as plain text, fit for a terminal cell, standard error
// and an editor alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::mcp {

// Lines kept, and bytes kept of each.
inline constexpr std::size_t kKeptErrorLines = 8;
inline constexpr std::size_t kKeptErrorLineBytes = 240;

class ErrorTail {
 public:
  // Any bytes, in pieces cut anywhere (a line may end in a later piece).
  void feed(std::string_view bytes);

  // The last kKeptErrorLines lines that hold something once escape sequences
  // and other control characters are dropped, each cut to
  // kKeptErrorLineBytes at a character boundary and stripped of trailing
  // white space; a last line without its line feed counts too.
  std::vector<std::string> lines() const;

  // How many lines have ended so far: a mark for lines_after().
  std::uint64_t mark() const { return ended_; }
  // What lines() gives, but only of the lines that ended after `mark` (and
  // the one still being written).
  std::vector<std::string> lines_after(std::uint64_t mark) const;

 private:
  void take(std::string_view piece);
  void end_line();

  std::deque<std::string> lines_;
  std::string partial_;
  std::uint64_t ended_ = 0;  // lines kept so far, the dropped ones included
};

}  // namespace vesk::mcp
