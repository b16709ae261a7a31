// Whole-file writes on an open descriptor, for the file tools: they retry
// interrupted calls and short transfers, and report errno. Reads are
// support/fd_io.hpp's.
#pragma once

#include <expected>
#include <string_view>

namespace vesk::tools::files {

// Writes every byte; the error is errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Clears O_NONBLOCK (set while opening so that a pipe cannot block the open).
std::expected<void, int> make_blocking(int fd);

}  // namespace vesk::tools::files
