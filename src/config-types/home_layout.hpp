// HomeLayout: the two roots of one run — the program's home directory (where
// configuration, sessions, logs, credentials and caches live) and the
// workspace root. Found once at start-up by the configuration loader.
#pragma once

#include "paths/abs_path.hpp"

namespace vesk::config_types {

struct HomeLayout {
  paths::AbsPath home;
  paths::AbsPath workspace;
  bool operator==(const HomeLayout&) const = default;
};

}  // namespace vesk::config_types
