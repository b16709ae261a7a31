// The names of the project directories under <home>/sessions: how a working
// directory becomes one (the store files sessions under it) and which
// directory a name stands for (session_places reads where sessions ran).
// Both sides of the format live here, so a change to one is a change to both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::core {

// The project directory's name for a working directory: each byte that is not
// an ASCII letter or digit, '-', '.', '_' or '~' written as %XX. A name longer
// than a file name may be is cut and ends in '~' and a hash of the whole name.
std::string project_dir_name(std::string_view cwd);

// The directory a project directory's name stands for: the working directory
// it was made for, or for a name cut short, the deepest directory its head
// names whole. None for a name no working directory gives.
std::optional<std::string> project_dir_place(std::string_view name);

}  // namespace vesk::core
