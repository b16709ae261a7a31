// Names and files beside a workspace file, for the writers that replace one
// whole (write_file, edit, apply_patch): the new file to rename over it, or a
// name to move it aside to. The names start with a dot and carry a random
// part, so they neither collide nor show up in an ordinary listing; a writer
// sweeps away those a killed writer left in the directory it writes in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/pending_file.hpp"

namespace vesk::tools::files {

// How many fresh names a writer tries before it gives up with EEXIST.
inline constexpr int kMaxSiblingAttempts = 16;

// ".<name>.<random>.<what>", with `name` cut at a character boundary so the
// whole stays within NAME_MAX and valid UTF-8.
std::string sibling_name(std::string_view name, std::string_view what);

// The new file that will replace `name` in the directory `dir`: unnamed
// while it is written, and named ".<name>.<random>.tmp" only when it is put
// in place. Mode 0666 less the umask. The error is errno.
std::expected<support::PendingFile, int> create_replacement(int dir, std::string_view name);
// The name a replacement of `name` takes.
support::PendingNamer replacement_namer(std::string_view name);

// Removes the temporary and set-aside files in `dir` that no live writer
// holds: what a writer killed between naming and renaming left, whichever
// file it was writing. Best effort: a directory that cannot be read is left
// as it is.
void remove_abandoned_siblings(int dir);

}  // namespace vesk::tools::files
