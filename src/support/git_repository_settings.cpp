#include "support/git_repository_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/small_file.hpp"

namespace vesk::support {

namespace {

namespace fs = std::filesystem;

// Far above any configuration a person writes by hand.
constexpr std::size_t kLargestSettingsFile = std::size_t{1} << 20;

// Inherited variables that tell git where the repository, its work tree or
// its objects are, or how far to look for them: with one of them git may
// read its settings from elsewhere than the walk below finds.
bool environment_leaves_discovery_alone() {
  static constexpr std::array<std::string_view, 8> kMoving = {"GIT_DIR",
                                                              "GIT_WORK_TREE",
                                                              "GIT_COMMON_DIR",
                                                              "GIT_OBJECT_DIRECTORY",
                                                              "GIT_CEILING_DIRECTORIES",
                                                              "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                              "GIT_IMPLICIT_WORK_TREE",
                                                              "GIT_NAMESPACE"};
  return std::ranges::none_of(kMoving,
                              [](std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; });
}

bool settings_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool settings_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

std::string settings_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the rest of a line holds nothing but blanks and a comment.
bool settings_rest_is_comment(std::string_view rest) {
  while (!rest.empty() && settings_blank(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '#' || rest.front() == ';';
}

// A section header, "[name]", "[name.sub]" or "[name "sub"]": its section
// name, lower case; none for anything else.
std::optional<std::string> section_of(std::string_view line) {
  std::size_t at = 1;
  while (at < line.size() && (settings_key_char(line[at]) || line[at] == '.')) ++at;
  const std::string_view name = line.substr(1, at - 1);
  if (name.empty()) return std::nullopt;
  if (at < line.size() && settings_blank(line[at])) {
    if (name.find('.') != std::string_view::npos) return std::nullopt;
    while (at < line.size() && settings_blank(line[at])) ++at;
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\') ++at;
    }
    if (at >= line.size()) return std::nullopt;
    ++at;
  }
  if (at >= line.size() || line[at] != ']' || !settings_rest_is_comment(line.substr(at + 1))) return std::nullopt;
  return settings_lower(name.substr(0, name.find('.')));
}

// A setting, "key" or "key = value": whether it is one git reads on one line.
bool plain_setting(std::string_view line) {
  if (line.empty() || std::isalpha(static_cast<unsigned char>(line.front())) == 0) return false;
  std::size_t at = 1;
  while (at < line.size() && settings_key_char(line[at])) ++at;
  while (at < line.size() && settings_blank(line[at])) ++at;
  if (at == line.size()) return true;
  if (line[at] != '=') return false;
  bool quoted = false;
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '\\') {
      // A backslash that ends the line continues the value on the next.
      if (++at == line.size()) return false;
      if (std::string_view("\\\"ntb").find(line[at]) == std::string_view::npos) return false;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '#' || c == ';')) {
      return true;
    }
  }
  return !quoted;
}

// Whether a configuration file is sections and one-line settings only, and
// none of them names a filter or includes another file.
bool settings_name_no_filter(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  bool in_section = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && settings_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto section = section_of(line);
      if (!section || *section == "filter" || *section == "include" || *section == "includeif") return false;
      in_section = true;
    } else if (!in_section || !plain_setting(line)) {
      return false;
    }
  }
  return true;
}

// An absent file sets nothing; one that cannot be read could set anything.
bool file_names_no_filter(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  const auto text = read_small_file(path, kLargestSettingsFile);
  return text && settings_name_no_filter(*text);
}

// What git asks of a directory before it takes it for a repository: objects
// and refs it can enter, and a HEAD naming a ref or holding an object id.
bool git_takes_for_a_repository(const fs::path& dir) {
  if (::access((dir / "objects").c_str(), X_OK) != 0 || ::access((dir / "refs").c_str(), X_OK) != 0) return false;
  const auto head = read_small_file(dir / "HEAD", 4096);
  if (!head) return false;
  std::string_view text = *head;
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && (settings_blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    return text.starts_with("refs/");
  }
  const auto hex = std::ranges::find_if_not(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  const auto digits = hex - text.begin();
  return digits >= 40;
}

}  // namespace

bool repository_names_no_filter(const fs::path& start) {
  if (!environment_leaves_discovery_alone()) return false;
  std::error_code ec;
  fs::path dir = fs::canonical(start.empty() ? fs::current_path(ec) : start, ec);
  if (ec) return false;
  // The walk git makes: at each directory its `.git`, else the directory
  // itself as a bare repository, then the parent.
  for (;;) {
    const fs::path dot_git = dir / ".git";
    struct stat info {};
    if (::lstat(dot_git.c_str(), &info) == 0) {
      // A file or a link names a repository elsewhere; a common directory
      // holds its configuration elsewhere.
      if (!S_ISDIR(info.st_mode) || !git_takes_for_a_repository(dot_git)) return false;
      if (::lstat((dot_git / "commondir").c_str(), &info) == 0 || errno != ENOENT) return false;
      return file_names_no_filter(dot_git / "config") && file_names_no_filter(dot_git / "config.worktree");
    }
    if (errno != ENOENT) return false;
    if (::lstat((dir / "HEAD").c_str(), &info) == 0 || errno != ENOENT) return false;
    if (dir == dir.root_path()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace vesk::support
