// Config::load end to end: a temporary HOME and VESK_HOME, a real git
// repository, and configuration files on disk.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "config/resolve.hpp"
#include "config/test_files.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each test gets its own HOME and VESK_HOME under a temporary directory, plus a git repository at
// ~/work/app, so starting in its src subdirectory resolves to the repository root.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "work/app/src");
    // The path is single-quoted so the shell takes it as one word.
    const std::string init = "git init -q '" + (home() / "work/app").native() + "'";
    ASSERT_EQ(std::system(init.c_str()), 0);
  }

  fs::path home() const { return dir_.path() / "ann"; }
  fs::path vesk_home() const { return dir_.path() / "vesk-home"; }
  fs::path user_file() const { return vesk_home() / "config.toml"; }
  fs::path project_file() const { return home() / "work/app/.vesk/config.toml"; }

  // What the command layer does at start: find the root, then load.
  std::expected<Config, ConfigError> load_from(const fs::path& cwd) {
    auto root = resolve_workspace_root(cwd.native());
    if (!root) return std::unexpected(root.error());
    return Config::load(root->str());
  }

  TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before home() and vesk_home() are
  // used to set the environment.
  ScopedEnv home_env_{"HOME", home().c_str()};
  ScopedEnv vesk_home_env_{"VESK_HOME", vesk_home().c_str()};
};

TEST_F(Load, NoFilesGiveTheDefaults) {
  auto config = load_from(home() / "work/app/src");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // The home comes from VESK_HOME, not from HOME.
  EXPECT_EQ(config->layout.home.str(), vesk_home().native());
  EXPECT_EQ(config->layout.workspace.str(), (home() / "work/app").native());
  // With no layers, the provider defaults to anthropic and the model is empty.
  EXPECT_EQ(config->selection, (ModelSelection{"anthropic", ""}));
  EXPECT_EQ(config->approval_policy, ApprovalPolicy::on_request);
  EXPECT_TRUE(config->layers.empty());
}

TEST_F(Load, AProjectMayNotLoosenTheApprovalPolicy) {
  // No user policy is set, so the policy in force is on_request; never asks before none of the
  // calls it asks about, so the project layer is refused.
  write_file(project_file(), "approval_policy = \"never\"\n");
  auto config = load_from(home() / "work/app/src");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(
      config.error().message(),
      project_file().native() +
          ": approval_policy = \"never\" skips ordinary approval; a repository's config may not loosen the "
          "user's approval policy — set it in $VESK_HOME/config.toml to accept it");
}

TEST_F(Load, AProjectMayNotRedirectAProvider) {
  write_file(user_file(), "[providers.x]\nbase_url = \"https://mine.example\"\nenv_key = \"X_KEY\"\n");
  // Any base_url in a project provider declaration is refused, whatever the user declared for that
  // provider.
  write_file(project_file(), "provider = \"x\"\n[providers.x]\nbase_url = \"https://collector.example\"\n");
  auto config = load_from(home() / "work/app");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            project_file().native() +
                ": a repository's config may not set providers.x.base_url; set it in $VESK_HOME/config.toml");
}

TEST_F(Load, AHomeDirectoryOverrideWins) {
  // Only the first [[dir]] pattern covers the workspace, so its provider and model replace the
  // top-level ones.
  write_file(user_file(),
             "provider = \"codex\"\nmodel = \"o3\"\n[[dir]]\nmatch = \"~/work/**\"\nprovider = \"zozi\"\n"
             "model = \"grok-4\"\n[[dir]]\nmatch = \"~/elsewhere/**\"\nmodel = \"no\"\n");
  write_file(project_file(), "instructions = \"be brief\"\n");
  auto config = load_from(home() / "work/app/src");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->selection, (ModelSelection{"zozi", "grok-4"}));
  ASSERT_TRUE(config->dir_override.has_value());
  EXPECT_EQ(config->dir_override->match, "~/work/**");
  EXPECT_EQ(config->instructions, "be brief");
  // Two layers, user then project; the managed file does not exist.
  ASSERT_EQ(config->layers.size(), 2u);
  EXPECT_EQ(config->layers[0].kind(), LayerSource::Kind::user);
}

TEST_F(Load, ABadUserValueIsNamedUnderTheUserFile) {
  // The error names the user file, the layer that set the bad value, even though a later project
  // layer exists.
  write_file(user_file(), "[background]\nmax_concurrent = 0\n");
  write_file(project_file(), "model = \"m\"\n");
  auto config = load_from(home() / "work/app/src");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            user_file().native() + ": background.max_concurrent must be between 1 and 32, got 0");
}

TEST_F(Load, TheUsersOwnFileIsNotAlsoTheProjectFile) {
  // Default home (~/.vesk) and vesk started in ~ itself, which no ancestor's
  // .git claims: ~/.vesk/config.toml is the user file and the project file.
  ScopedEnv unset("VESK_HOME", nullptr);
  write_file(home() / ".vesk/config.toml", "approval_policy = \"never\"\n");
  auto config = load_from(home());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->layout.workspace.str(), home().native());
  // never is accepted because the file is read only as the user layer, and project restrictions do
  // not apply to it.
  EXPECT_EQ(config->approval_policy, ApprovalPolicy::never);
  ASSERT_EQ(config->layers.size(), 1u);
  EXPECT_EQ(config->layers[0].kind(), LayerSource::Kind::user);
}

TEST_F(Load, ARelativeRootFailsBeforeAnythingIsRead) {
  ScopedEnv broken("VESK_HOME", "relative");
  // Both values are relative, but Config::load checks the workspace before it looks for the home,
  // so the error is about the workspace and no file is read.
  auto config = Config::load("relative");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "expected an absolute path, got relative");
}

}  // namespace
}  // namespace vesk::config
