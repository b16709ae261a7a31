#include "plugin/file_pins.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "support/fd_io.hpp"
#include "support/sha256.hpp"
#include "support/unique_fd.hpp"

namespace vesk::plugin {

namespace {

constexpr std::string_view kDigestTag = "sha256:";
// Far above any script; a program file beyond it is never trusted rather
// than read into memory whole at every start.
constexpr std::size_t kMostBytes = std::size_t{256} << 20;

}  // namespace

std::string file_state(const std::filesystem::path& file) {
  // Non-blocking: a fifo planted where a script was must not hold the start.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? "missing" : "unreadable";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "unreadable";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  auto bytes = support::read_up_to(fd.get(), kMostBytes + 1);
  if (!bytes) return "unreadable";
  if (bytes->size() > kMostBytes) return "too large to check";
  return std::string(kDigestTag) + support::sha256_hex(*bytes);
}

bool same_state(std::string_view a, std::string_view b) { return a.starts_with(kDigestTag) && a == b; }

std::vector<std::string> differing(const FilePins& a, const FilePins& b) {
  std::vector<std::string> out;
  for (const auto& [path, state] : a) {
    auto other = b.find(path);
    if (other == b.end() || !same_state(state, other->second)) out.push_back(path);
  }
  for (const auto& [path, state] : b) {
    if (!a.contains(path)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> changed_files(const FilePins& pins) {
  std::vector<std::string> out;
  for (const auto& [path, state] : pins) {
    if (!same_state(state, file_state(path))) out.push_back(path);
  }
  return out;
}

}  // namespace vesk::plugin
