// Arguments handed over in a memory file, NUL after each: a confined launch
// beside thousands of repositories names more paths than a command line
// holds (the kernel takes some 2 MiB of them, bwrap 9,000 words).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"

namespace vesk::sandbox {

// A sealed, close-on-exec memory file holding `words`.
std::expected<support::UniqueFd, std::string> argument_file(std::span<const std::string> words);

// The words in the file `fd`, read from its start whatever its offset (the
// same file may be read by two processes).
std::expected<std::vector<std::string>, std::string> read_argument_file(int fd);

}  // namespace vesk::sandbox
