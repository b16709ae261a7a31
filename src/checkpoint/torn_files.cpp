#include "checkpoint/torn_files.hpp"

#include <fcntl.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "checkpoint/checked_update.hpp"
#include "checkpoint/store_state.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint::detail {

namespace {

// One `<name>` of a `cat-file --batch` answer: the object's bytes, or none
// when git had nothing by that name. Consumes it from `rest`.
std::optional<std::string_view> next_batch_object(std::string_view& rest, bool& malformed) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    malformed = true;
    return std::nullopt;
  }
  const std::string_view header = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  const std::size_t last = header.rfind(' ');
  const std::size_t first = header.find(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;  // "<name> missing"
  std::size_t size = 0;
  for (char c : header.substr(last + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  if (rest.size() < size + 1) {
    malformed = true;
    return std::nullopt;
  }
  const std::string_view bytes = rest.substr(0, size);
  rest.remove_prefix(size + 1);
  return bytes;
}

// The bytes of the file at `path` of the work tree; none where it is not a
// regular file that can be read.
std::optional<std::string> work_tree_file(const State& state, const std::string& path) {
  const support::UniqueFd fd(::open((state.target.work_tree + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = support::read_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::expected<std::vector<std::string>, CheckpointError> torn_by_git(const State& state, const std::string& one,
                                                                     const std::string& other,
                                                                     const std::vector<std::string>& paths) {
  std::vector<std::string> torn;
  std::vector<std::string> asked_paths;
  std::string asked;
  for (const std::string& path : paths) {
    // Git moves a file by removing it and writing it anew: one found gone was
    // in both trees, so it was git's to write.
    if (!exists_in(state, path)) {
      torn.push_back(path);
      continue;
    }
    // A name git's batch input cannot carry is left to the person.
    if (path.find('\n') != std::string::npos) continue;
    asked_paths.push_back(path);
    asked += fmt::format("{}:{}\n{}:{}\n", one, path, other, path);
  }
  if (asked_paths.empty()) return torn;
  auto answer = git(state, {"cat-file", "--batch"}, asked, true);
  if (!answer) return std::unexpected(answer.error());
  std::string_view rest = *answer;
  for (const std::string& path : asked_paths) {
    bool malformed = false;
    const auto first = next_batch_object(rest, malformed);
    const auto second = next_batch_object(rest, malformed);
    if (malformed) break;
    const auto bytes = work_tree_file(state, path);
    if (!bytes) continue;
    const auto cut_short = [&](const std::optional<std::string_view>& whole) {
      return whole && bytes->size() < whole->size() && whole->starts_with(*bytes);
    };
    if (cut_short(first) || cut_short(second)) torn.push_back(path);
  }
  return torn;
}

}  // namespace vesk::checkpoint::detail
