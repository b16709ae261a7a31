// Whether git, started in a directory, is sure to find a repository whose own
// configuration names no filter: read in-process from the files git itself
// reads, so that a command in the user's repository need not first list its
// settings through a second git process. Only a plain case is answered: one
// `.git` directory above the start, no common directory elsewhere, no
// environment that moves git, and configuration files of sections and plain
// settings only. Anything else, an include above all, is "cannot tell", and
// the caller lists the settings as before.
#pragma once

#include <filesystem>

namespace vesk::git {

// True only when sure: the repository git finds from `start` (the process's
// own working directory when empty) sets no `filter.*` variable in its local
// or work tree configuration and includes no other file.
bool repository_names_no_filter(const std::filesystem::path& start);

}  // namespace vesk::git
