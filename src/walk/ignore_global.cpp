/*
 * Finds git's global excludes file. find_global_excludes_file lists the system and global
 * configuration files in git's reading order and takes core.excludesFile from each through
 * excludes_file_in_git_config. It keeps the last value found, and falls back to the XDG or HOME
 * default when no file names one.
 */
#include "walk/ignore_global.hpp"

#include <cstdlib>
#include <vector>

#include "git/git_config.hpp"
#include "support/ascii.hpp"
#include "support/fd_io.hpp"

namespace vesk::walk {
namespace {

// A configuration file is small; a huge one is not worth reading for one key.
constexpr std::size_t kLargestConfigFile = std::size_t{1} << 22;

// Git's truth values: "true", "yes", "on", a non-zero number.
bool truthy(const std::optional<std::string>& value) {
  // strtol reads a leading integer, so "2x" is true while "0" and "false" are false.
  if (!value) return false;
  const std::string v = support::ascii::lower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  return !v.empty() && std::strtol(v.c_str(), nullptr, 10) != 0;
}

}  // namespace

std::optional<std::string> excludes_file_in_git_config(std::string_view text, const std::optional<std::string>& home) {
  // The last one counts; a key without a value (which git refuses) leaves none.
  std::optional<std::string> value;
  for (const git::GitConfigSection& section : git::read_git_config(text).sections) {
    if (section.name != "core" || section.subsection) continue;
    for (const git::GitConfigSetting& setting : section.settings) {
      // A bare key becomes "", which still replaces an earlier value and then yields none below.
      if (setting.key == "excludesfile") value = setting.value.value_or("");
    }
  }
  if (!value || value->empty()) return std::nullopt;
  // With home "/h", "~/x" gives "/h/x"; "~user/x" stays as written.
  if (*value == "~" || value->starts_with("~/")) {
    if (!home) return std::nullopt;
    return *home + value->substr(1);
  }
  return value;
}

std::optional<std::string> find_global_excludes_file(const support::EnvLookup& env) {
  const auto home = env("HOME");
  const auto xdg = env("XDG_CONFIG_HOME");
  const bool has_xdg = xdg && !xdg->empty();

  std::vector<std::string> files;
  if (!truthy(env("GIT_CONFIG_NOSYSTEM"))) {
    const auto system = env("GIT_CONFIG_SYSTEM");
    files.push_back(system ? *system : "/etc/gitconfig");
  }
  // When set, this one file replaces both the XDG file and ~/.gitconfig.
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
    // Empty paths are skipped, and so are files for which read_file_to_end gives no text. A file
    // without the key keeps the earlier value.
    if (file.empty()) continue;
    if (auto text = support::read_file_to_end(file.c_str(), kLargestConfigFile)) {
      if (auto value = excludes_file_in_git_config(*text, home)) configured = std::move(value);
    }
  }
  if (configured) return configured;
  // The default path need not exist.
  if (has_xdg) return *xdg + "/git/ignore";
  if (home) return *home + "/.config/git/ignore";
  return std::nullopt;
}

}  // namespace vesk::walk
