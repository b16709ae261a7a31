/*
 * Opens the file read-only without following a final symbolic link and reads it through
 * read_to_end with the given limit. Any failure becomes nullopt, and UniqueFd closes the
 * descriptor on every path.
 */
#include "support/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace vesk::support {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd.get(), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace vesk::support
