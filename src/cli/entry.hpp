// The process entry: the sandbox launcher check, the start instant, the
// command line, the logger, then the dispatcher; its result becomes the exit
// status (0, 1 with the error report, 2 for usage errors, 126 for the
// launcher). main() is only a call of `run_entry`.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/parse.hpp"

namespace vesk::cli {

int run_entry(int argc, char** argv);

// vesk's home directory for the log file: `VESK_HOME` when it is non-empty
// UTF-8 (a relative one taken against the current directory), else `.vesk`
// in the user's home (`HOME` when non-empty, else the user database); none
// when there is no home at all.
std::optional<std::filesystem::path> vesk_home(const EnvLookup& env);

}  // namespace vesk::cli
