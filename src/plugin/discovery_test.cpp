/*
 * Tests `discover` against directory layouts in a temporary directory. `PlacesRig` makes a home, a
 * workspace and a user home and writes files into them. `discovered` runs discovery with notices
 * captured in a memory stream and renders the set as "name(scope[,foreign]) " entries, or the
 * error's one line. The matrix covers an empty layout, ordering and replacement, duplicates,
 * broken packages, pseudo-plugins and recorded installs. Two further tests cover a workspace that
 * is the user's home and a null notices stream.
 */
#include "plugin/discovery.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vesk::plugin::lifecycle {
namespace {

namespace fs = std::filesystem;

// A home, a workspace and a user home in one temporary directory.
class PlacesRig {
 public:
  // All three directories exist from the start, so only the files a case writes differ between
  // cases.
  PlacesRig() {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "user");
  }
  // Not copyable, so each rig stays the only holder of its temporary directory.
  PlacesRig(const PlacesRig&) = delete;
  PlacesRig& operator=(const PlacesRig&) = delete;

  // The user home is always `base/user`, never empty, so the other agent's user places are always
  // searched.
  PluginPlaces places() const {
    return PluginPlaces{paths::AbsPath::from_bytes((base_ / "home").string()).value(),
                        paths::AbsPath::from_bytes((base_ / "work").string()).value(), (base_ / "user").string()};
  }
  // Parent directories are created so any relative path can be written. Binary mode writes the
  // text byte for byte.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel, std::ios::binary) << text;
  }
  // Returns an absolute path, used to build expected messages.
  std::string text(const std::string& rel) const { return (base_ / rel).string(); }

 private:
  // `tmp_` is declared before `base_`, so it is constructed first; `base_` reads its path.
  test_support::TempDir tmp_{"vesk-plugin-places"};
  fs::path base_ = tmp_.path();
};

std::string names_of(const PluginSet& set) {
  std::string out;
  for (const auto& p : set.plugins) {
    // For example, a native project plugin renders as "same(project) " and a foreign one as
    // "alpha(project,foreign) "; each entry ends in a space.
    out += p.name + "(" + std::string(scope_text(p.scope)) + (p.native ? "" : ",foreign") + ") ";
  }
  return out;
}

std::string discovered(const PlacesRig& rig, std::string* notices = nullptr) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* err = ::open_memstream(&buffer, &size);
  auto set = discover(rig.places(), err);
  // The stream is closed before `buffer` and `size` are read, since only then are they final.
  std::fclose(err);
  if (notices) *notices = std::string(buffer, size);
  std::free(buffer);
  return set ? names_of(*set) : "ERROR: " + set.error().one_line();
}

TEST(PluginDiscovery, Matrix) {
  {
    PlacesRig rig;
    std::string notices;
    EXPECT_EQ(discovered(rig, &notices), "");
    EXPECT_EQ(notices, "");
  }
  {
    // Ordered by name whatever the root; project replaces user silently.
    PlacesRig rig;
    // `same` is in both home (User) and `work/.vesk` (Project): the Project one replaces it.
    // `alpha` and `beta` have no `plugin.json` but still load from a commands or skills directory.
    rig.write("home/plugins/zed/plugin.json", "{}");
    rig.write("home/plugins/same/plugin.json", "{}");
    rig.write("work/.vesk/plugins/same/plugin.json", "{}");
    rig.write("work/.claude/plugins/alpha/commands/c.md", "");
    rig.write("user/.claude/plugins/beta/skills/s.md", "");
    EXPECT_EQ(discovered(rig), "alpha(project,foreign) beta(user,foreign) same(project) zed(user) ");
  }
  {
    PlacesRig rig;
    // Both roots are User scope, so one name in each is a duplicate, and the error names both
    // directories.
    rig.write("home/plugins/dup/plugin.json", "{}");
    rig.write("user/.claude/plugins/dup/plugin.json", "{}");
    EXPECT_EQ(discovered(rig), "ERROR: composing the installed plugins: plugin \"dup\" is installed twice in the same "
                               "scope: " + rig.text("home/plugins/dup") + " and " + rig.text("user/.claude/plugins/dup"));
  }
  {
    // A broken package in vesk's own root stops discovery; in the other
    // agent's root it drops that root with one line.
    PlacesRig rig;
    // The broken `bad` drops the whole foreign root, so `good` is missing too and the result is
    // empty.
    rig.write("user/.claude/plugins/bad/plugin.json", "{");
    rig.write("user/.claude/plugins/good/plugin.json", "{}");
    std::string notices;
    EXPECT_EQ(discovered(rig, &notices), "");
    EXPECT_TRUE(notices.starts_with("vesk: skipping plugins under " + rig.text("user/.claude/plugins") + ": " +
                                    rig.text("user/.claude/plugins/bad/plugin.json") + " is not valid JSON: "))
        << notices;
    // The same breakage in vesk's own root turns the result into an error.
    rig.write("home/plugins/bad/plugin.json", "{");
    EXPECT_TRUE(discovered(rig).starts_with("ERROR: reading plugins under " + rig.text("home/plugins") + ": " +
                                            rig.text("home/plugins/bad/plugin.json") + " is not valid JSON: "));
  }
  {
    // Pseudo-plugins: commands, skills or .mcp.json qualify; hooks alone do not.
    PlacesRig rig;
    // Home qualifies through `.mcp.json` as `local`, `work/.vesk` through commands as `workspace`,
    // and `user/.claude` through skills as `claude`. `work/.claude` has hooks only and is not a
    // plugin. The Project `workspace` replaces the User package of that name.
    rig.write("home/.mcp.json", R"({"mcpServers":{"s":{"command":"srv"}}})");
    rig.write("work/.vesk/commands/go.md", "");
    rig.write("work/.claude/hooks/hooks.json", "{}");
    rig.write("user/.claude/skills/x/SKILL.md", "");
    rig.write("home/plugins/workspace/plugin.json", "{}");
    EXPECT_EQ(discovered(rig), "claude(user,foreign) local(user) workspace(project) ");
    // `home/plugins/local` and the `local` pseudo-plugin are both User scope, so the name is
    // duplicated.
    rig.write("home/commands/c.md", "");
    rig.write("home/plugins/local/plugin.json", "{}");
    EXPECT_EQ(discovered(rig), "ERROR: composing the installed plugins: plugin \"local\" is installed twice in the "
                               "same scope: " + rig.text("home/plugins/local") + " and " + rig.text("home"));
  }
  {
    // The other agent's installs join under their recorded names, first name wins.
    PlacesRig rig;
    // The manifest's name "ignored" gives way to the recorded name "fromcache".
    rig.write("cache/a/plugin.json", R"({"name":"ignored"})");
    rig.write("cache/b/plugin.json", "{}");
    rig.write("home/plugins/taken/plugin.json", "{}");
    // `fromcache` is project-scoped to this workspace and is kept. `taken` is already a native
    // package, which wins. `other` belongs to another project and is dropped.
    rig.write("user/.claude/plugins/installed_plugins.json",
              R"({"plugins":{"fromcache@market":[{"installPath":")" + rig.text("cache/a") +
                  R"(","scope":"project","projectPath":")" + rig.text("work") +
                  R"("}],"taken@m":[{"installPath":")" + rig.text("cache/b") +
                  R"("}],"other@m":[{"installPath":")" + rig.text("cache/b") + R"(","projectPath":"/elsewhere"}]}})");
    EXPECT_EQ(discovered(rig), "fromcache(user,foreign) taken(user) ");
  }
}

// When the workspace is the home that vesk's home (and the other agent's)
// lies in, the project's `.vesk` and `.claude` are the person's own: their
// plugins and servers are read once, as the person's.
TEST(PluginDiscovery, AWorkspaceWhoseDotDirectoriesAreTheHomesReadsThemOnceAsThePersons) {
  test_support::TempDir tmp("vesk-plugin-home-workspace");
  const fs::path user = tmp.path();
  for (const char* rel : {".vesk/plugins/mine/hooks", ".claude/plugins/theirs/commands", ".claude/skills/s"}) {
    fs::create_directories(user / rel);
  }
  std::ofstream(user / ".vesk/plugins/mine/hooks/hooks.json") << "{}";
  std::ofstream(user / ".vesk/plugins/mine/plugin.json") << "{}";
  std::ofstream(user / ".vesk/.mcp.json") << R"({"mcpServers":{"s":{"command":"srv"}}})";
  // Home is `user/.vesk`, the workspace is `user` and the user home is `user`, so both project
  // roots and both project pseudo-plugins are the person's own directories.
  const PluginPlaces places{paths::AbsPath::from_bytes((user / ".vesk").string()).value(),
                            paths::AbsPath::from_bytes(user.string()).value(), user.string()};
  auto set = discover(places, nullptr);
  ASSERT_TRUE(set) << set.error().one_line();
  // Every plugin is User scope. `mine` comes from `home/plugins`, `theirs` from
  // `user/.claude/plugins`, `local` from home's `.mcp.json` and `claude` from `user/.claude`'s
  // skills.
  EXPECT_EQ(names_of(*set), "claude(user,foreign) local(user) mine(user) theirs(user,foreign) ");
}

// Without a stream for notices, a broken package in the other agent's
// places is still skipped, silently.
TEST(PluginDiscovery, NoticesMayGoNowhere) {
  PlacesRig rig;
  rig.write("user/.claude/plugins/bad/plugin.json", "{");
  rig.write("home/plugins/good/plugin.json", "{}");
  // A null stream is accepted; the broken foreign root is still dropped.
  auto set = discover(rig.places(), nullptr);
  ASSERT_TRUE(set) << set.error().one_line();
  EXPECT_EQ(names_of(*set), "good(user) ");
}

}  // namespace
}  // namespace vesk::plugin::lifecycle
