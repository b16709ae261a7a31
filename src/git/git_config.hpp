// Git's own configuration files, read in-process where vesk needs a few keys
// and would otherwise start git to list them: the user's global excludes file
// (ignore_global) and whether a repository names a filter
// (git_repository_settings). Names and values are read as git reads them;
// includes are not followed, so a caller that must know everything a file
// sets treats an include section as "cannot tell".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::git {

struct GitConfigSetting {
  std::string key;                   // lower case; as written where a NUL in the subsection ended it
  std::optional<std::string> value;  // unquoted and unescaped; none for a key alone
};

struct GitConfigSection {
  std::string name;                        // lower case: "core" of [core], [Core.x] and [core "x"]
  std::optional<std::string> subsection;   // as written ("x" above); none for [core]
  std::vector<GitConfigSetting> settings;  // in the file's order
};

struct GitConfig {
  std::vector<GitConfigSection> sections;  // one a header, in the file's order
  // Whether every line is one that git reads one way only: a header alone on
  // its line, or a one-line "key = value" (a comment after it) or "key" alone
  // (no comment after it: git refuses that) inside a section, and no NUL byte
  // or part of a byte order mark anywhere. Anything else is read on as
  // far as it sensibly goes (a value continued with a backslash is joined, a
  // line that fits nowhere is passed over, the settings under a header git
  // would refuse are dropped) and leaves this false: a caller that must be
  // sure of what the file sets then says it cannot tell.
  bool plain = true;
};

// The sections and settings of one configuration file's text.
GitConfig read_git_config(std::string_view text);

}  // namespace vesk::git
