// Reading a protected file as the protected-content record does: by
// position, piece by piece, never following a link or waiting on a fifo, and
// line by line with a digest of each line, so that a file or a line of any
// size costs a bounded amount of memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/line_digest.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

// Hands out a text piece by piece; an empty piece ends it.
using Pieces = std::function<std::string_view()>;

// A file's bytes from its start, piece by piece, read by position: a held
// descriptor's offset is shared with the launcher.
class FilePieces {
 public:
  explicit FilePieces(int fd) : fd_(fd), buffer_(64 * 1024, '\0') {}

  std::string_view next();
  Pieces pieces() {
    return [this] { return next(); };
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::string buffer_;
  off_t at_ = 0;
  bool failed_ = false;
};

// `text` as one piece.
Pieces pieces_of(std::string_view text);

// The whole file behind `fd` when it holds at most `most` bytes.
std::optional<std::string> whole(int fd, std::size_t most);

// Opens what is at `path` for reading: not following a link, and not
// waiting on a fifo.
support::UniqueFd open_entry(const std::filesystem::path& path);

// The most bytes of one line kept to show it; a line of a whole file's
// length would bury the others.
inline constexpr std::size_t kMostLineBytes = 240;

// Calls `each` with the start of every line (at most kMostLineBytes + 4
// bytes, enough to show it) and its digest, the same digest_of_line gives
// the whole line; stops early when `each` answers false.
void for_each_line(const Pieces& more, const std::function<bool(std::string_view, const LineDigest&)>& each);

}  // namespace vesk::sandbox
