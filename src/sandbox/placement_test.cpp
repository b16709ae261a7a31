/*
 * Checks the sentence placement_text gives for ProgramPlacement results under one confining
 * sandbox without the network. Each case pairs a program's spec and origin with the exact text,
 * covering a project origin, the working directory, argv words, a piece of an option, a hook's
 * words, an environment value and a PATH lookup through a link. The same checks then run with the
 * network allowed and under full access.
 */
#include "sandbox/placement.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What is said of each program: where it runs and what in its entry made it
// confined, found in the order the decision looks.
TEST(ProgramPlacement, SaysWhereAProgramRunsAndWhatConfinedIt) {
  // The workspace holds a script and an executable, and the home outside it gets a bin/srv that
  // links to the workspace's, for the PATH case.
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path home = dir.path() / "home";
  fs::create_directories(ws / "bin");
  fs::create_directories(home);
  std::ofstream(ws / "srv.py") << "pass\n";
  std::ofstream(ws / "bin/srv") << "#!/bin/sh\n";
  fs::permissions(ws / "bin/srv", fs::perms::owner_all);
  fs::create_directories(home / "bin");
  fs::create_symlink(ws / "bin/srv", home / "bin/srv");
  auto settings = testing::test_settings();
  settings.vesk_home = home.string();
  // Builds a sandbox switch for the mode and network setting, with an OwnPrograms rooted at the
  // workspace; nullopt when the switch cannot be created.
  auto place = [&](SandboxMode mode, bool network) -> std::optional<ProgramPlacement> {
    auto box = SandboxSwitch::create(testing::policy_of(mode, network), std::nullopt, settings);
    if (!box) return std::nullopt;
    return ProgramPlacement(*box, std::make_shared<const OwnPrograms>(*box, ws));
  };
  auto confining = place(SandboxMode::workspace_write, false);
  // Every case below needs a sandbox that really confines, so without one the whole test is
  // skipped.
  if (!confining) GTEST_SKIP() << "bwrap cannot confine commands here";
  const std::string w = ws.string();
  // The tail every case ends with when it is confined for naming something in the workspace root.
  const std::string in_root = "which lies in this session's writable root " + w;

  // As the cases show, an origin's first field marks a program defined by the project, and its
  // second holds a hook's words, which are read in place of argv.
  struct Case {
    const char* name;
    support::ProcessSpec spec;
    ProgramOrigin origin;
    std::string said;
  } cases[] = {
      {"names nothing writable",
       {.argv = {"/usr/bin/env", "true"}, .cwd = home.string()},
       {},
       "runs as you, with the network"},
      {"defined by the project",
       {.argv = {"/usr/bin/env", "true"}, .cwd = home.string()},
       {true, {}},
       "runs in the sandbox, without the network: it is defined by the project"},
      {"starts in the workspace",
       {.argv = {"/usr/bin/env", "true"}, .cwd = w},
       {},
       "runs in the sandbox, without the network: it starts in " + w + ", " + in_root},
      {"a word is a file in the workspace",
       {.argv = {"python3", w + "/srv.py"}, .cwd = home.string()},
       {},
       "runs in the sandbox, without the network: its command line names " + w + "/srv.py, " + in_root},
      {"a piece of an option names the workspace",
       {.argv = {"srv", "--root=" + w}, .cwd = home.string()},
       {},
       "runs in the sandbox, without the network: its command line names " + w + ", " + in_root},
      {"a hook's words, not its argv, are read",
       {.argv = {"sh", "-c", "x"}, .cwd = home.string()},
       {false, {"python3", w + "/srv.py"}},
       "runs in the sandbox, without the network: its command line names " + w + "/srv.py, " + in_root},
      // An entry's value may be a key: its name is said, never the value.
      {"an environment value of its entry",
       {.argv = {"python3"}, .cwd = home.string(), .env_set = {{"TOKEN", w + "/secret-looking"}}},
       {},
       "runs in the sandbox, without the network: its variable TOKEN names a path " + in_root},
      // A directory outside every root whose program links into one.
      {"the program its PATH finds links into the workspace",
       {.argv = {"srv"}, .cwd = home.string(), .env_set = {{"PATH", (home / "bin").string()}}},
       {},
       "runs in the sandbox, without the network: PATH finds its program at " + (home / "bin/srv").string() + ", " +
           in_root},
  };
  // The case's name is printed with a failure, so the case that broke is known.
  for (const auto& c : cases) {
    EXPECT_EQ(placement_text(confining->of(c.spec, c.origin)), c.said) << c.name;
  }

  // With the network on, and in the modes that confine nothing here.
  auto networked = place(SandboxMode::workspace_write, true);
  ASSERT_TRUE(networked);
  // A project origin confines whatever the directory, and here the sentence says the network is
  // allowed.
  EXPECT_EQ(placement_text(networked->of({.argv = {"true"}, .cwd = w}, {true, {}})),
            "runs in the sandbox, with the network: it is defined by the project");
  // Under full access even a program defined by the project runs unconfined.
  auto open = place(SandboxMode::danger_full_access, false);
  ASSERT_TRUE(open);
  EXPECT_EQ(placement_text(open->of({.argv = {"true"}, .cwd = w}, {true, {}})), "runs as you, with the network");
}

}  // namespace
}  // namespace vesk::sandbox
