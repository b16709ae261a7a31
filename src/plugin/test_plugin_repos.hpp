// A program home, a work directory and git repositories holding plugins, all
// in one temporary directory: what the plugin lifecycle's tests and the
// `plugin` command's tests both start from.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::plugin::testing {

class PluginRepos {
 public:
  PluginRepos();
  PluginRepos(const PluginRepos&) = delete;
  PluginRepos& operator=(const PluginRepos&) = delete;

  std::filesystem::path path(const std::string& rel) const { return base_ / rel; }
  std::string text(const std::string& rel) const { return (base_ / rel).string(); }
  std::string url(const std::string& repo) const { return "file://" + text(repo); }
  paths::AbsPath home() const;
  paths::AbsPath work() const;

  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

  // git in `repo`, failing the test when it fails.
  std::string git(const std::string& repo, std::vector<std::string> args) const;
  // A repository holding one plugin whose Stop hook runs `command`.
  void plugin_repo(const std::string& repo, const std::string& name, const std::string& command) const;
  void commit(const std::string& repo) const;
  std::string head(const std::string& repo) const;

 protected:
  test_support::TempDir tmp_{"vesk-plugin-install"};
  std::filesystem::path base_ = tmp_.path();
};

}  // namespace vesk::plugin::testing
