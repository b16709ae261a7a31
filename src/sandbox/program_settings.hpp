// Which git settings make git run a program: a hook directory, a pager or
// editor, a filter or diff driver, a credential helper, an alias, a file
// included with more of the same, and their kin. A stopped run's notice shows
// each such setting that is new in a protected configuration file first and
// whole, whatever else changed: a line that does not run anything can wait,
// one of these cannot.
#pragma once

#include <optional>
#include <string_view>

#include "sandbox/git_setting_collector.hpp"

namespace vesk::sandbox {

struct ProgramSetting {
  std::string_view pattern;  // as the person would look it up: "filter.*.clean"
  // Run by git on its own in everyday commands (status, diff, commit,
  // fetch); otherwise only when the person names it (an alias, a difftool).
  bool runs_unasked;
};

// What `s` is, when it can make git run a program; nothing otherwise.
std::optional<ProgramSetting> program_setting(const GitSetting& s);

}  // namespace vesk::sandbox
