// Reading, writing and syncing a descriptor the way every file access here
// needs: all the bytes despite short reads and writes, signals never an
// error, and a failed read passed on rather than taken for the end.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace vesk::support {

// Everything from `fd`'s offset to its end; the errno of the failed read, or
// EFBIG as soon as more than `limit` bytes came (a file can grow after the
// caller looked at its size, so the cap holds for what is read).
std::expected<std::string, int> read_to_end(int fd,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole file at `path`, read through read_to_end; the errno of the
// failed open or read.
std::expected<std::string, int> read_file_to_end(const char* path,
                                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

// The first `limit` bytes from `fd`'s offset (fewer at its end), reading
// no further; the errno of the failed read.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit);

// Writes every byte of `bytes` to `fd`; 0, or the errno of the failed write.
int write_fully(int fd, std::string_view bytes);

// fsync of `fd`, retried when a signal interrupts it; 0, or the errno.
int fsync_retrying(int fd);

}  // namespace vesk::support
