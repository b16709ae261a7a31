// The other agent's record of the plugins it installed
// (<user home>/.claude/plugins/installed_plugins.json): the installs that
// apply to a workspace, so discovery can load them without a second install.
// Only ever read; every problem gives fewer installs, never an error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"

namespace vesk::plugin {

struct ForeignInstall {
  std::string name;  // the install key up to its first '@'
  paths::AbsPath path;
};

std::vector<ForeignInstall> foreign_installs(const std::filesystem::path& file, const paths::AbsPath& workspace);

}  // namespace vesk::plugin
