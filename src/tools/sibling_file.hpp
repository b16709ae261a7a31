// Names and files beside a workspace file, for the writers that replace one
// whole (write_file, edit, apply_patch): a temporary file to rename over it,
// or a name to move it aside to. The names start with a dot and carry a
// random part, so they neither collide nor show up in an ordinary listing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace vesk::tools::support {

// How many fresh names a writer tries before it gives up with EEXIST.
inline constexpr int kMaxSiblingAttempts = 16;

// ".<name>.<random>.<what>", with `name` cut at a character boundary so the
// whole stays within NAME_MAX and valid UTF-8.
std::string sibling_name(std::string_view name, std::string_view what);

struct SiblingFile {
  ::vesk::support::UniqueFd fd;  // open for writing
  std::string name;              // in the same directory
};

// A new, empty file beside `name` in the directory `dir`, made with O_EXCL
// and O_NOFOLLOW (only ever a file made here and now) and mode 0666 less the
// umask. The error is errno.
std::expected<SiblingFile, int> create_sibling(int dir, std::string_view name, std::string_view what);

}  // namespace vesk::tools::support
