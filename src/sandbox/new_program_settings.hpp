// The settings of a changed git configuration file that make git run a
// program (program_settings.hpp) and were not there when the run began: told
// before anything else of a stopped run, each whole, however many there are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/content_pieces.hpp"
#include "sandbox/earlier_content.hpp"

namespace vesk::sandbox {

// The settings that run a program in the text `more` hands out, counted by
// digest; none when there are more than kMostDigestedLines to keep.
std::optional<DigestCounts> program_settings_in(const Pieces& more);

// Adds to `told` the settings of the git configuration file at `path`
// (named `shown`) that make git run a program and that `earlier` did not
// hold; each of them when what it held is not known. Nothing when there are
// none, or the file is no longer a regular one.
void tell_new_program_settings(const Earlier& earlier, const std::filesystem::path& path, const std::string& shown,
                               std::vector<std::string>& told);

}  // namespace vesk::sandbox
