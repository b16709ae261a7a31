/*
 * Works out which global ignore file git would use. find_global_excludes_file lists the config
 * files in git's order: system, then the XDG or ~/.config file and ~/.gitconfig, or
 * GIT_CONFIG_GLOBAL in place of both. It reads each file, and a later core.excludesfile replaces
 * an earlier one; with none set it falls back to an ignore file under XDG or home. ConfigReader
 * scans one file's text in a single pass, tracking whether it is inside [core] and keeping the
 * last matching value. excludes_file_in_git_config then expands a leading "~" against HOME.
 */
#include "support/ignore_global.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "support/ascii.hpp"

namespace vesk::support {
namespace {

std::optional<std::string> read_config_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; an error or end of file stops the loop, and the text read so
    // far is still returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A configuration file is small; a huge one is not worth reading for one key.
    if (text.size() > (std::size_t{1} << 22)) break;
  }
  ::close(fd);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Git's truth values: "true", "yes", "on", a non-zero number.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = ascii::lower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  // strtol reads a leading number, so "2" and "-1" are true and "0" is false; any other word
  // parses as 0 and counts as false.
  return !v.empty() && std::strtol(v.c_str(), nullptr, 10) != 0;
}

class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : t_(text) {}

  std::optional<std::string> find_core_excludes_file() {
    std::optional<std::string> found;
    bool in_core = false;
    // Every branch consumes at least one character, so the scan always ends; a comment line stops
    // at its '\n', which the next pass steps over.
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (is_blank(c) || c == '\n') {
        ++pos_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        // Any header other than exactly core turns matching off until the next header.
        in_core = read_section_is_core();
      } else if (std::isalnum(static_cast<unsigned char>(c))) {
        const std::string key = read_key();
        while (pos_ < t_.size() && is_blank(t_[pos_])) ++pos_;
        std::string value;
        // A key with no '=' leaves value empty, yet still assigns found when the key matches. An
        // earlier value in the same file is then cleared, and the caller treats the empty string
        // as unset.
        if (pos_ < t_.size() && t_[pos_] == '=') {
          ++pos_;
          value = read_value();
        } else {
          skip_line();
        }
        // The last match in the file wins.
        if (in_core && key == "excludesfile") found = std::move(value);
      } else {
        skip_line();  // not configuration git would accept; step over it
      }
    }
    return found;
  }

 private:
  void skip_line() {
    while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
  }

  // At '['. "[core]" counts, "[core \"sub\"]" and "[core.sub]" do not.
  bool read_section_is_core() {
    ++pos_;
    const std::size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] != ']' && t_[pos_] != '\n') {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // subsection.
      if (t_[pos_] == '"') {  // a subsection may hold ']'
        ++pos_;
        while (pos_ < t_.size() && t_[pos_] != '"' && t_[pos_] != '\n') {
          if (t_[pos_] == '\\') ++pos_;
          ++pos_;
        }
      }
      // Steps past the closing quote or any other header character; the check is needed because
      // the quoted loop may have reached the end of the text.
      if (pos_ < t_.size()) ++pos_;
    }
    // The header excludes both brackets: "[Core]" gives "Core", which matches after lowering,
    // while "[core \"x\"]" keeps its subsection text and does not match.
    const std::string_view header = t_.substr(start, pos_ - start);
    if (pos_ < t_.size() && t_[pos_] == ']') ++pos_;
    return ascii::lower(header) == "core";
  }

  std::string read_key() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '-')) ++pos_;
    return ascii::lower(t_.substr(start, pos_ - start));
  }

  // As git reads a value: quotes are dropped, each blank outside them
  // becomes a space, leading and trailing blanks go, and a comment or the
  // line's end outside quotes ends the value.
  std::string read_value() {
    std::string value;
    bool quoted = false;
    // Blanks outside quotes are only counted and written before the next kept character, so
    // trailing blanks vanish. Blanks before the first character are never counted.
    std::size_t pending_spaces = 0;
    auto put = [&](char c) {
      value.append(pending_spaces, ' ');
      pending_spaces = 0;
      value.push_back(c);
    };
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '\n') break;  // inside quotes git refuses the file; keep what was read
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        break;
      }
      if (!quoted && is_blank(c)) {
        if (!value.empty()) ++pending_spaces;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      // A backslash that is the last character of the text is not taken as an escape and falls
      // through to put.
      if (c == '\\' && pos_ < t_.size()) {
        const char e = t_[pos_++];
        switch (e) {
          case '\n':
            continue;  // a continued line
          case 'n':
            put('\n');
            break;
          case 't':
            put('\t');
            break;
          case 'b':
            // \b removes the last character already written but leaves any pending spaces.
            if (!value.empty()) value.pop_back();
            break;
          default:
            put(e);
        }
        continue;
      }
      put(c);
    }
    return value;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> excludes_file_in_git_config(std::string_view text,
                                                       const std::optional<std::string>& home) {
  auto value = ConfigReader(text).find_core_excludes_file();
  if (!value || value->empty()) return std::nullopt;
  // Only "~" and "~/..." expand; "~user/x" is returned unchanged. With HOME "/h", "~/x" gives
  // "/h/x".
  if (*value == "~" || value->starts_with("~/")) {
    if (!home) return std::nullopt;
    return *home + value->substr(1);
  }
  return value;
}

std::optional<std::string> find_global_excludes_file(const EnvLookup& env) {
  const auto home = env("HOME");
  const auto xdg = env("XDG_CONFIG_HOME");
  const bool has_xdg = xdg && !xdg->empty();

  std::vector<std::string> files;
  if (!truthy(env("GIT_CONFIG_NOSYSTEM"))) {
    const auto system = env("GIT_CONFIG_SYSTEM");
    // GIT_CONFIG_SYSTEM replaces /etc/gitconfig even when it is set to an empty string; an empty
    // path is then skipped when the files are read.
    files.push_back(system ? *system : "/etc/gitconfig");
  }
  if (const auto global = env("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    if (has_xdg) {
      files.push_back(*xdg + "/git/config");
    } else if (home) {
      files.push_back(*home + "/.config/git/config");
    }
    if (home) files.push_back(*home + "/.gitconfig");
  }

  std::optional<std::string> configured;
  for (const auto& file : files) {
    if (file.empty()) continue;
    if (auto text = read_config_file(file)) {
      // A later file overrides an earlier one, so ~/.gitconfig beats the XDG file and both beat
      // the system file. A file that cannot be opened, or has no usable value, leaves the earlier
      // result.
      if (auto value = excludes_file_in_git_config(*text, home)) configured = std::move(value);
    }
  }
  if (configured) return configured;
  // An empty XDG_CONFIG_HOME counts as unset here too, as it did when the files were listed.
  if (has_xdg) return *xdg + "/git/ignore";
  if (home) return *home + "/.config/git/ignore";
  return std::nullopt;
}

}  // namespace vesk::support
