/*
 * Finds, lists, confines and reads a plugin's files for the loaders. read_component chains the
 * others: given no inline document, it checks for a regular file, resolves it with contained,
 * reads it with read_text_file and parses it with parse_json_file. Failures come back as
 * PluginError values that name the path. The one exception is a missing or non-regular component
 * file, which reads as no component at all.
 */
#include "plugin/component_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "support/directory_listing.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::plugin {

namespace fs = std::filesystem;

namespace {
// Component files are small; a larger one is a mistake or an attack.
constexpr std::size_t kMaxComponentBytes = std::size_t{16} << 20;
}  // namespace

// `stat` follows symbolic links, so a link to a regular file counts; a dangling link or any stat
// failure gives false.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> source_dirs(const fs::path& root, const std::optional<PathOrPaths>& given,
                                  const char* default_name) {
  // With nothing given, the default directory is used. An empty list that was given yields no
  // directories, not the default.
  if (!given) return {root / default_name};
  std::vector<fs::path> out;
  for (const auto& p : given->paths) out.push_back(root / p);
  return out;
}

std::expected<std::vector<fs::path>, PluginError> sorted_entries(const fs::path& dir) {
  const support::DirectoryListing handle = support::list_directory(dir.c_str());
  if (!handle) {
    // A missing directory reads as empty, so an optional component directory needs no existence
    // check first.
    if (errno == ENOENT) return std::vector<fs::path>{};
    return std::unexpected(PluginError::read_errno(dir.string(), errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno must be cleared first to tell
    // the two apart.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(PluginError::read_errno(dir.string(), errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // The entries are sorted by name bytes, so callers see the same order whatever order the
  // filesystem returns.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(dir / name);
  return out;
}

std::expected<paths::AbsPath, PluginError> contained(const paths::AbsPath& root, const fs::path& path,
                                                     const std::string& plugin, bool enforce) {
  // realpath resolves every link and `..`, so the containment check sees where the file really is;
  // it fails, with errno set, for a missing path.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(PluginError::read_errno(path.string(), errno));
  auto canonical = paths::AbsPath::from_bytes(std::string_view(resolved.get()));
  if (!canonical) return std::unexpected(PluginError::escape(plugin, resolved.get()));
  // The error names the path as given, not the resolved one, so the message matches what the
  // manifest says.
  if (enforce && !canonical->is_within(root)) return std::unexpected(PluginError::escape(plugin, path.string()));
  return std::move(*canonical);
}

std::expected<std::string, PluginError> read_text_file(const fs::path& path) {
  // `O_NONBLOCK` keeps the open from waiting on a FIFO with no writer, and the fstat below turns
  // such a file away before any read.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(PluginError::read_errno(path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PluginError::read_errno(path.string(), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PluginError::read_errno(path.string(), EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(PluginError::read(path.string(), "not a regular file"));
  // Reading stops at 16 MiB; `EFBIG` from the reader is reported as "file too large", and any
  // other error by its errno.
  auto read = support::read_to_end(fd.get(), kMaxComponentBytes);
  if (!read && read.error() == EFBIG) return std::unexpected(PluginError::read(path.string(), "file too large"));
  if (!read) return std::unexpected(PluginError::read_errno(path.string(), read.error()));
  std::string text = std::move(*read);
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(PluginError::read(path.string(), "stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<support::json::Node, PluginError> parse_json_file(const fs::path& path, std::string_view text) {
  auto node = support::json::parse(text);
  if (!node) return std::unexpected(PluginError::json(path.string(), node.error().locate(text).to_string()));
  return std::move(*node);
}

std::expected<std::optional<support::json::Node>, PluginError> read_component(
    const paths::AbsPath& root, const std::optional<PathOrInline>& given, const char* default_name,
    const std::string& plugin, bool enforce) {
  // An inline document is returned as it is, with no file access and no containment check.
  if (given) {
    if (const auto* inline_value = std::get_if<support::json::Node>(&*given)) return *inline_value;
  }
  const fs::path root_path(root.str());
  const fs::path file = given ? root_path / std::get<std::string>(*given) : root_path / default_name;
  // A missing file, or one that is not regular, means the component is absent; this is not an
  // error.
  if (!regular_file_at(file)) return std::nullopt;
  auto canonical = contained(root, file, plugin, enforce);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // The read and the parse use the canonical path, so error messages name the resolved file, not
  // the path the manifest gave.
  auto text = read_text_file(canonical->str());
  if (!text) return std::unexpected(std::move(text.error()));
  auto node = parse_json_file(canonical->str(), *text);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<support::json::Node>(std::move(*node));
}

}  // namespace vesk::plugin
