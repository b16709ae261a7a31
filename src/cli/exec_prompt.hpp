// The prompt of `vesk exec`: the argument when one was given (standard input
// is then left alone), otherwise all of standard input as UTF-8 text. A prompt
// that is empty or only white space is refused; any other is kept exactly.
#pragma once

#include <optional>
#include <string>

#include "cli/error.hpp"

namespace vesk::cli::exec_prompt {

Result<std::string> read_prompt(const std::optional<std::string>& argument, int input_fd);

}  // namespace vesk::cli::exec_prompt
