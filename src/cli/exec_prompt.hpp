// The prompt of `vesk exec`: the argument when one was given (standard input
// is then left alone), otherwise all of standard input as UTF-8 text. A prompt
// that is empty or only white space is refused; any other is kept exactly.
// Standard input is checked as it arrives, so a stream that is not text or
// never ends is refused early instead of filling memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace vesk::cli::exec_prompt {

// The largest model contexts hold a few million tokens of a few bytes each,
// so no model could take a prompt of this size: anything longer piped in is
// a mistake (a binary, an endless stream), and refusing it keeps memory bounded.
inline constexpr std::size_t kStdinLimit = std::size_t{16} << 20;

// Standard input's text, one piece at a time: each piece is counted against
// the limit and checked as UTF-8 (a character may be split between pieces).
class StdinText {
 public:
  explicit StdinText(std::size_t limit) : limit_(limit) {}

  // Fails as soon as the text grows past the limit or stops being UTF-8.
  Result<void> add(std::string_view piece);
  // The whole text at the end of input; fails when it ends inside a character.
  Result<std::string> finish() &&;

 private:
  std::string text_;
  std::size_t checked_ = 0;  // the prefix known to be whole, valid characters
  std::size_t limit_;
};

Result<std::string> read_prompt(const std::optional<std::string>& argument, int input_fd,
                                std::size_t limit = kStdinLimit);

}  // namespace vesk::cli::exec_prompt
