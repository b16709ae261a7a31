#include "git/gitfile.hpp"

#include <fcntl.h>

#include "support/fd_io.hpp"
#include "support/kernel_files.hpp"

namespace vesk::git {

namespace {

constexpr std::string_view kGitdirPrefix = "gitdir: ";

std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// git strips the line ends at the end of the whole text, then hands the
// path on as a C string.
std::string path_in(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

std::string resolved(const std::string& base, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return base + "/" + std::string(path);
}

// A small file's text, read only when it is a regular file of at most
// kMostGitfileBytes: anything can stand where one is looked for.
std::optional<std::string> small_file_text(int dir_fd, const std::string& path) {
  auto fd = support::open_regular(dir_fd, path.c_str(), true);
  if (!fd) return std::nullopt;
  auto text = support::read_up_to(fd->get(), kMostGitfileBytes + 1);
  if (!text || text->size() > kMostGitfileBytes) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> gitdir_in_gitfile(std::string_view text) {
  // A NUL among the first bytes ends git's text before its prefix does.
  if (!text.starts_with(kGitdirPrefix)) return std::nullopt;
  text = without_line_ends(text.substr(kGitdirPrefix.size()));
  if (text.empty()) return std::nullopt;  // git: "no path in gitfile"
  return path_in(text);
}

std::optional<std::string> commondir_in_text(std::string_view text) {
  if (text.empty()) return std::nullopt;  // git: "failed to read"
  return path_in(without_line_ends(text));
}

std::optional<std::string> read_gitfile(const std::string& dir, int dir_fd) {
  auto text = dir_fd >= 0 ? small_file_text(dir_fd, ".git") : small_file_text(AT_FDCWD, dir + "/.git");
  if (!text) return std::nullopt;
  auto path = gitdir_in_gitfile(*text);
  if (!path) return std::nullopt;
  return resolved(dir, *path);
}

std::optional<std::string> read_commondir(const std::string& git_dir) {
  auto text = small_file_text(AT_FDCWD, git_dir + "/commondir");
  if (!text) return std::nullopt;
  auto path = commondir_in_text(*text);
  if (!path) return std::nullopt;
  return resolved(git_dir, *path);
}

}  // namespace vesk::git
