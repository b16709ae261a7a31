/*
 * Hands a list of words to another process through a sealed memory file. argument_file joins the
 * words with a NUL after each, writes them, seals the file and rewinds it; read_argument_file
 * reads it from offset zero and splits at each NUL. For example, {"a","bc"} is stored as a, NUL,
 * bc, NUL and read back as the same two words; an empty list gives an empty file and an empty
 * result.
 */
#include "sandbox/argument_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::sandbox {

std::expected<support::UniqueFd, std::string> argument_file(std::span<const std::string> words) {
  support::UniqueFd file(::memfd_create("vesk-arguments", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(fmt::format("could not hand over the arguments: {}", std::strerror(errno)));
  std::string text;
  for (const auto& w : words) {
    text += w;
    text += '\0';
  }
  // Loops on short writes and retries on EINTR until every byte is written.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("could not hand over the arguments: {}", std::strerror(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Once sealed, neither contents nor size can change and no further seal can be added; the rewind
  // lets a reader using the shared offset start at the first word.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0 ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(fmt::format("could not hand over the arguments: {}", std::strerror(errno)));
  }
  return file;
}

namespace {

std::expected<std::string, std::string> read_from_start(int fd) {
  std::string text;
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    // pread at an explicit offset neither uses nor moves the file's shared offset.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("could not read the arguments: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_argument_file(int fd) {
  auto read = read_from_start(fd);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& text = *read;
  // A file not ending in NUL was cut short. Passing this check also guarantees each find below
  // succeeds, so end is never npos. An empty word is a lone NUL and comes back as an empty string.
  if (!text.empty() && text.back() != '\0') return std::unexpected("the arguments end unfinished");
  std::vector<std::string> words;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\0', from);
    words.emplace_back(text, from, end - from);
    from = end + 1;
  }
  return words;
}

}  // namespace vesk::sandbox
