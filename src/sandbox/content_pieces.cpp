/*
 * Reads a protected file's bytes piece by piece in a fixed buffer and turns piece streams into
 * lines with digests. FilePieces feeds whole(), which gathers a file up to a size limit, and,
 * through pieces(), for_each_line; pieces_of lets a text already in memory take the same line
 * walk.
 */
#include "sandbox/content_pieces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::sandbox {

// Reads at its own position at_, leaving the descriptor's offset alone; a read error sets failed_
// and then ends like end of file, so callers must check failed().
std::string_view FilePieces::next() {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), at_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    if (n <= 0) return {};
    at_ += n;
    return {buffer_.data(), static_cast<std::size_t>(n)};
  }
}

Pieces pieces_of(std::string_view text) {
  // The done flag makes the second call return empty, ending the text.
  return [text, done = false]() mutable {
    if (done) return std::string_view{};
    done = true;
    return text;
  };
}

std::optional<std::string> whole(int fd, std::size_t most) {
  FilePieces file(fd);
  std::string out;
  for (std::string_view got = file.next(); !got.empty(); got = file.next()) {
    // Checked before appending: with most 10, 8 bytes kept and a 4-byte piece, 12 > 10 gives
    // nullopt.
    if (out.size() + got.size() > most) return std::nullopt;
    out.append(got);
  }
  if (file.failed()) return std::nullopt;
  return out;
}

support::UniqueFd open_entry(const std::filesystem::path& path) {
  // A repository may hold anything at these names, and swap it in after a
  // look.
  return support::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

void for_each_line(const Pieces& more, const std::function<bool(std::string_view, const LineDigest&)>& each) {
  std::string head;
  LineDigester digest;
  bool in_line = false;
  for (std::string_view got = more(); !got.empty(); got = more()) {
    while (!got.empty()) {
      const std::size_t end = got.find('\n');
      const std::string_view part = got.substr(0, end);
      // Only the line's start is kept, even across pieces, while every byte goes to the digest.
      if (head.size() < kMostLineBytes + 4) head.append(part.substr(0, kMostLineBytes + 4 - head.size()));
      digest.add(part);
      in_line = true;
      if (end == std::string_view::npos) break;
      if (!each(head, digest.finish())) return;
      head.clear();
      in_line = false;
      got.remove_prefix(end + 1);
    }
  }
  // A last line without a final newline is still passed on; a trailing newline adds no empty line.
  if (in_line) each(head, digest.finish());
}

}  // namespace vesk::sandbox
