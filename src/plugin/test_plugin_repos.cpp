/*
 * Test helper that sets up a scratch base with home and work directories and builds git
 * repositories holding small plugins. File helpers take paths relative to base_. git runs with a
 * fixed identity, main as the default branch and signing off, so these settings do not depend on
 * the user's git configuration. plugin_repo writes a manifest and a Stop hook that runs the given
 * command, then commits; head gives the commit id for checking what was installed.
 */
#include "plugin/test_plugin_repos.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vesk::plugin::testing {

namespace fs = std::filesystem;

PluginRepos::PluginRepos() {
  fs::create_directories(base_ / "home");
  fs::create_directories(base_ / "work");
}

// value() throws if from_bytes rejects the path.
paths::AbsPath PluginRepos::home() const { return paths::AbsPath::from_bytes(text("home")).value(); }
paths::AbsPath PluginRepos::work() const { return paths::AbsPath::from_bytes(text("work")).value(); }

void PluginRepos::write(const std::string& rel, const std::string& content) const {
  fs::create_directories((base_ / rel).parent_path());
  // Missing parent directories are created first; an existing file is truncated and overwritten.
  std::ofstream(base_ / rel, std::ios::binary) << content;
}

std::string PluginRepos::read(const std::string& rel) const {
  std::ifstream in(base_ / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PluginRepos::git(const std::string& repo, std::vector<std::string> args) const {
  support::ProcessSpec spec;
  spec.argv = {"git", "-C", text(repo), "-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main",
               "-c", "commit.gpgsign=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto ran = support::run(std::move(spec), "", {});
  // Failures are recorded with a non-fatal EXPECT and an empty string is returned, so the calling
  // test goes on and reports them at the end.
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err.bytes : ran.error().message);
  return ran ? ran->out.bytes : "";
}

void PluginRepos::plugin_repo(const std::string& repo, const std::string& name, const std::string& command) const {
  fs::create_directories(base_ / repo);
  // init runs only for a new repository, so a second plugin_repo call on the same repo adds a new
  // commit to its history.
  if (!fs::exists(base_ / repo / ".git")) git(repo, {"init", "--quiet"});
  write(repo + "/plugin.json", "{\"name\":\"" + name + "\"}");
  write(repo + "/hooks/hooks.json",
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" + command + R"("}]}]}})");
  commit(repo);
}

void PluginRepos::commit(const std::string& repo) const {
  git(repo, {"add", "-A"});
  git(repo, {"commit", "--quiet", "-m", "change"});
}

std::string PluginRepos::head(const std::string& repo) const {
  std::string out = git(repo, {"rev-parse", "HEAD"});
  // rev-parse ends its output with a newline; only the id before it is kept.
  return out.substr(0, out.find('\n'));
}

}  // namespace vesk::plugin::testing
