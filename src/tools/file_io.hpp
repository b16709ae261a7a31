// Whole-file reads and writes on an open descriptor, for the file tools:
// they retry interrupted calls and short transfers, and report errno.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace vesk::tools::support {

// Reads until end of file or `limit` bytes; the error is errno.
std::expected<std::string, int> read_to_end(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes every byte; the error is errno.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Clears O_NONBLOCK (set while opening so that a pipe cannot block the open).
std::expected<void, int> make_blocking(int fd);

}  // namespace vesk::tools::support
