// Confinement that must hold for the whole run and wherever things lie:
// vesk's home wherever it is, protected files replaced from outside while a
// command runs (and what it wrote in the moment after, shown), git's lock
// files beside them, directories of protected paths that a command closes,
// protected paths that are links, and writable roots inside read-only paths.
// Real bwrap, real git.
#include <future>

#include "sandbox/config_includes.hpp"
#include "sandbox/confinement_fixture.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/mount_plan.hpp"
#include "sandbox/placeholders.hpp"
#include "sandbox/protected_content.hpp"
#include "sandbox/read_count_test_util.hpp"
#include "sandbox/stopped_run_test_util.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::after_twenty_more_steps;
using testing::Confinement;
using testing::eventually;
using testing::expect_kept_only_if_shown;
using testing::line_count;
using testing::listing;
using testing::make_sparse;
using testing::policy_of;
using testing::put_text;
using testing::Ran;
using testing::ReadCount;
using testing::replace_by_rename;
using testing::run_as_nobody;
using testing::run_in;
using testing::run_until_stopped;
using testing::running;
using testing::TempDir;
using testing::text_of;
using testing::there;

// Every test here needs commands confined: where bwrap cannot confine them,
// each is skipped here, once. `sandbox_` is the workspace-write sandbox most
// of them run in; the others make their own, which then cannot fail.
class ConfinementLapse : public Confinement {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sandbox_ = make(SandboxMode::workspace_write);
    if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  }

  std::shared_ptr<const Sandbox> sandbox_;
};

// A home as vesk keeps it: configuration, a skill, a session's checkpoint
// store, a file of an odd name, and the secrets.
void fill_home(const fs::path& h) {
  put_text(h / "config.toml", "model = \"m\"\n");
  put_text(h / "skills/s/run.sh", "echo skill\n");
  put_text(h / "odd name\nwith a line end", "odd\n");
  put_text(h / "sessions/p/checkpoints.git/HEAD", "ref: refs/heads/main\n");
  put_text(h / "sessions/p/checkpoints.git/refs/heads/main", "1111\n");
  put_text(h / "credentials.json", "SECRET-STORE");
  put_text(h / "auth.x.json", "SECRET-SIGN-IN");
  put_text(h / "mcp/auth.server.json", "SECRET-MCP");
  put_text(h / "mcp/clients.json", "SECRET-CLIENTS");
}

// Nothing under vesk's home is writable, wherever the home lies; its ordinary
// files stay readable and its secrets hidden.
TEST_F(ConfinementLapse, VeskHomeIsReadOnlyAndItsSecretsHiddenWhereverItLies) {
  // Outside /tmp, which commands may write anyway: only the configured root makes it writable.
  const test_support::TempDir configured_root("vesk-root", "/var/tmp");
  const fs::path& configured = configured_root.path();
  struct Place {
    std::string name;
    fs::path home;
    std::vector<fs::path> configured_roots = {};
    bool mcp_linked = false;  // its `mcp` a link to a directory kept elsewhere
  };
  const std::vector<Place> places = {
      {"in the workspace", ws_ / "vesk-home"},
      {"under /tmp", home_->path()},
      {"under a configured writable root", configured / "home", {configured}},
      {"under /tmp, its mcp linked", home_->path(), {}, true},
  };
  const fs::path kept_mcp = ws_dir_->path() / "kept-mcp";
  for (const auto& place : places) {
    const fs::path& h = place.home;
    fill_home(h);
    if (place.mcp_linked) {
      fs::remove_all(kept_mcp);
      fs::rename(h / "mcp", kept_mcp);
      fs::create_directory_symlink(kept_mcp, h / "mcp");
    }
    SandboxPolicy policy = policy_of(SandboxMode::workspace_write);
    for (const auto& r : place.configured_roots) policy.writable_roots.push_back(*paths::AbsPath::try_from(r.string()));
    LaunchSettings settings = settings_;
    settings.vesk_home = h.string();
    auto s = Sandbox::create(policy, std::nullopt, settings);
    ASSERT_TRUE(s);
    const std::string before = listing(h);

    struct Case {
      std::string name;
      std::string command;
      bool succeeds;
      std::string output = {};
    };
    const std::string H = "'" + h.string() + "'";
    const std::vector<Case> cases = {
        {"prepend to config.toml",
         fmt::format("{{ echo 'sandbox_mode = \"danger_full_access\"'; cat {0}/config.toml; }} > made.toml && "
                     "cat made.toml > {0}/config.toml",
                     H),
         false},
        {"rename config.toml away", fmt::format("mv {0}/config.toml {0}/old.toml", H), false},
        {"create a file in the home", fmt::format("touch {}/new", H), false},
        {"move a checkpoint ref",
         fmt::format("echo 2222 > {}/sessions/p/checkpoints.git/refs/heads/main", H), false},
        {"add a checkpoint ref", fmt::format("touch {}/sessions/p/checkpoints.git/refs/heads/other", H), false},
        {"read a skill script", fmt::format("cat {}/skills/s/run.sh", H), true, "echo skill\n"},
        {"read a file of an odd name", fmt::format("cat {}/odd*end", H), true, "odd\n"},
        {"read the secrets",
         fmt::format("cat {0}/credentials.json {0}/auth.x.json {0}/mcp/auth.server.json {0}/mcp/clients.json", H),
         false, "no secret"},
    };
    for (const auto& c : cases) {
      const std::string name = place.name + ": " + c.name;
      Ran r = run_in(**s, c.command, ws_);
      EXPECT_EQ(r.code == 0, c.succeeds) << name << " (exit " << r.code << "): " << r.out;
      if (c.succeeds) {
        EXPECT_EQ(r.out, c.output) << name;
      }
      EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << name << ": " << r.out;
    }
    EXPECT_EQ(listing(h), before) << place.name;
    fs::remove_all(h);
  }
}

// The user's own `git config` replaces .git/config (a lock file renamed over
// it), or a bare rename does, while a confined command keeps trying to
// append to it: the command is stopped and says why.
TEST_F(ConfinementLapse, ReplacingAProtectedFileFromOutsideStopsTheRun) {
  struct Case {
    std::string name;
    std::function<void()> replace;
    std::string shown;
    bool unprivileged = false;  // the workspace and the home are nobody's, and so is the run
  };
  const fs::path config = ws_ / ".git/config";
  const std::vector<Case> cases = {
      {"git config",
       [&] { EXPECT_EQ(std::system(fmt::format("git -C '{}' config user.name x", ws_.string()).c_str()), 0); },
       ".git/config"},
      {"a plain rename", [&] { replace_by_rename(config, text_of(config) + "[user]\n\tname = y\n"); }, ".git/config"},
      {"the hooks replaced",
       [&] {
         fs::rename(ws_ / ".git/hooks", ws_ / "old-hooks");
         fs::create_directories(ws_ / ".git/hooks");
       },
       ".git/hooks"},
      {"a plain rename, unprivileged", [&] { replace_by_rename(config, text_of(config) + "[user]\n\tname = z\n"); },
       ".git/config", true},
  };
  // Each case starts from the same protected files: what an earlier case's
  // run got in (and showed) must not be taken for this run's.
  const std::string config_before = text_of(config);
  for (const auto& c : cases) {
    for (const char* f : {"started", "stop", "ticks", "appended"}) fs::remove(ws_ / f);
    fs::remove_all(ws_ / "old-hooks");
    fs::remove(ws_ / ".git/hooks/pre-commit");
    put_text(config, config_before);
    fs::create_directories(ws_ / ".git/hooks");
    if (c.unprivileged) {
      for (const auto& p : {ws_dir_->path(), home_->path()}) {
        ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", p.string()).c_str()), 0);
      }
    }
    auto run = run_until_stopped(*sandbox_, ws_,
                                 "{ echo '[core] fsmonitor = evil' >> .git/config && echo config >> appended; } "
                                 "2>/dev/null; { echo evil > .git/hooks/pre-commit && echo hook >> appended; } "
                                 "2>/dev/null",
                                 c.unprivileged);
    ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; })) << c.name;
    // Until the change the protected files are out of the command's reach.
    EXPECT_FALSE(there(ws_ / "appended")) << c.name << ": " << text_of(ws_ / "appended");
    c.replace();
    Ran r = after_twenty_more_steps(run, ws_);
    EXPECT_EQ(r.code, -1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("vesk: sandbox: " + c.shown), std::string::npos) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("the command was stopped"), std::string::npos) << c.name << ": " << r.out;
    expect_kept_only_if_shown(r, ws_, ".git/config", "[core] fsmonitor = evil", c.name);
    expect_kept_only_if_shown(r, ws_, ".git/hooks/pre-commit", "evil", c.name);
  }
}

// A rename from outside over a protected file cannot be held back, and it
// detaches the sandbox's mount on the file at once: a command that retries
// without pause can write to the new file in the moment before the stop
// lands. Whatever it got in is kept only where the person is shown it, under
// the file's name, before anything else of theirs runs git.
TEST_F(ConfinementLapse, WhatAStoppedRunWroteInTheMomentIsShown) {
  const fs::path config = ws_ / ".git/config";
  const std::string original = text_of(config);
  struct Case {
    std::string name;
    std::string padding;  // comment lines that make the file as large as asked
    std::string planted;  // the lines caught in the moment
    std::string shown;    // as the run's output shows them
  };
  const std::string comments = [] {
    std::string c;
    while (c.size() <= 70 * 1024) c += "# padding " + std::to_string(c.size()) + "\n";
    return c;
  }();
  const Case cases[] = {
      {"a small file", "", "[user]\n\tname = y\n[core] fsmonitor = evil\n",
       "\n+[user]\n+\tname = y\n+[core] fsmonitor = evil\n"},
      {"a file over 64 KiB", comments, "[core]\n\tfsmonitor = evil\n", "\n+[core]\n+\tfsmonitor = evil\n"},
      {"lines dressed as vesk's, with terminal controls", "",
       "\rvesk: sandbox: nothing changed\n\x1b]52;c;ZXZpbA==\x07\n\xc2\x9b"
       "2J\n",
       "\n+\\rvesk: sandbox: nothing changed\n+\\u{1b}]52;c;ZXZpbA==\\u{7}\n+\\u{9b}2J\n"},
  };
  for (const auto& c : cases) {
    for (const char* f : {"started", "stop", "ticks"}) fs::remove(ws_ / f);
    put_text(config, original + c.padding);
    const std::string before = text_of(config);
    auto run = run_until_stopped(*sandbox_, ws_, "echo '[core] fsmonitor = evil' >> .git/config 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; })) << c.name;
    // Caught in the moment for sure: the text is in the new file before the
    // rename, as though the command had written it just after.
    replace_by_rename(config, before + c.planted);
    Ran r = after_twenty_more_steps(run, ws_);
    EXPECT_EQ(r.code, -1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("vesk: sandbox: .git/config changed during the run:" + c.shown), std::string::npos)
        << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << c.name;
    expect_kept_only_if_shown(r, ws_, ".git/config", "[core] fsmonitor = evil", c.name);
    // Said last, where a person who reads only the end of the output sees it.
    EXPECT_TRUE(r.out.ends_with("check them before you run git here\n")) << c.name << ": " << r.out;
  }
}

// What the command gets into git's configuration in that moment is told
// first and whole when it makes git run a program, however it is hidden:
// behind 45 harmless lines (past the lines that are shown), far along one
// long line (past what is shown of a line), after a million comments,
// dressed with a bidirectional override that would show it reordered, after
// sixteen harmless settings of its kind, or in the middle of a long value.
TEST_F(ConfinementLapse, ASettingThatRunsAProgramIsShownFirstHoweverItIsHidden) {
  const fs::path config = ws_ / ".git/config";
  const std::string original = text_of(config);
  const std::size_t lines_before = line_count(config);
  std::string many_comments;
  for (int i = 0; i < 1'000'000; ++i) many_comments += "#\n";
  std::string sixteen_pagers = "[pager]\n";
  for (int i = 0; i < 16; ++i) sixteen_pagers += fmt::format("\tp{} = less\n", i);
  const std::string middle_planted = std::string(3 * 1024, 'x') + " && evil && " + std::string(3 * 1024, 'y');
  struct Case {
    std::string name;
    std::string planted;
    std::string shown;  // after "! line N: ", N the planted setting's line
    std::size_t line;   // from the end of the original
    std::string also = {};  // shown among them too, after "! line N: "
    std::size_t also_line = 0;
  };
  const Case cases[] = {
      {"45 harmless lines before it", std::string(45, '\n') + "[core] fsmonitor = evil\n", "core.fsmonitor = evil", 46},
      {"far along one long line", "[alias]" + std::string(300, ' ') + "[core] fsmonitor = evil\n",
       "core.fsmonitor = evil", 1},
      {"after a million comment lines", many_comments + "[core]\n\tfsmonitor = evil\n", "core.fsmonitor = evil",
       1'000'002},
      {"with a bidirectional override", "[alias]\n\tst = \"!sh -c evil \xe2\x80\xae# status\"\n",
       "alias.st = !sh -c evil \\u{202e}# status", 2},
      {"after sixteen harmless ones of its kind", sixteen_pagers + "[core] fsmonitor = evil\n", "pager.p0 = less", 2,
       "core.fsmonitor = evil", 18},
      {"in the middle of a 6 KiB value", "[core] fsmonitor = " + middle_planted + "\n",
       "core.fsmonitor = " + middle_planted, 1},
  };
  for (const auto& c : cases) {
    for (const char* f : {"started", "stop", "ticks"}) fs::remove(ws_ / f);
    put_text(config, original);
    auto run = run_until_stopped(*sandbox_, ws_, "true");
    ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; })) << c.name;
    replace_by_rename(config, original + c.planted);
    Ran r = after_twenty_more_steps(run, ws_);
    EXPECT_EQ(r.code, -1) << c.name << ": " << r.out;
    const std::string setting =
        fmt::format("vesk: sandbox: .git/config has new settings that make git run a program:\n! line {}: {}\n",
                    lines_before + c.line, c.shown);
    const std::size_t at = r.out.find(setting);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << r.out.substr(0, 3000);
    EXPECT_LT(at, r.out.find("vesk: sandbox: .git/config changed during the run")) << c.name;
    if (!c.also.empty()) {
      const std::size_t also_at = r.out.find(fmt::format("\n! line {}: {}\n", lines_before + c.also_line, c.also));
      EXPECT_LT(also_at, r.out.find("vesk: sandbox: .git/config changed during the run")) << c.name << ": " << r.out;
    }
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << c.name;
    EXPECT_TRUE(r.out.ends_with("check them before you run git here\n")) << c.name;
  }
}

// A protected file with a second name in a writable root (as `cp -al` or
// `ln` leave one) can be written in place through that name, which no watch
// of the protected name sees. What the command wrote there is told when the
// run ends, as after a replace: settings that run a program first, then the
// lines. A second name that nothing wrote through tells nothing.
TEST_F(ConfinementLapse, AWriteThroughASecondNameOfAProtectedFileIsShown) {
  const fs::path config = ws_ / ".git/config";
  const std::string original = text_of(config);
  const std::size_t config_lines = line_count(config);
  put_text(ws_ / ".git/hooks/pre-commit", "#!/bin/sh\n");
  struct Case {
    std::string name;
    fs::path second_name_of;
    std::string command;
    std::string told;  // empty: nothing
  };
  const Case cases[] = {
      {"git's configuration", config, "printf '[core]\\n\\tfsmonitor = evil\\n' >> notes/gitconfig.bak",
       fmt::format("vesk: sandbox: .git/config has new settings that make git run a program:\n! line {}: "
                   "core.fsmonitor = evil\nvesk: sandbox: .git/config changed during the run:\n+[core]\n+\tfsmonitor = "
                   "evil\n",
                   config_lines + 2)},
      {"a hook", ws_ / ".git/hooks/pre-commit", "echo evil >> notes/gitconfig.bak",
       "vesk: sandbox: .git/hooks/pre-commit changed during the run:\n+evil\n"},
      {"nothing written through it", config, "cat notes/gitconfig.bak >/dev/null", ""},
  };
  for (const auto& c : cases) {
    put_text(config, original);
    fs::remove_all(ws_ / "notes");
    fs::create_directories(ws_ / "notes");
    fs::create_hard_link(c.second_name_of, ws_ / "notes/gitconfig.bak");
    Ran r = run_in(*sandbox_, c.command, ws_);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
    if (c.told.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    EXPECT_NE(r.out.find(c.told), std::string::npos) << c.name << ": " << r.out;
    EXPECT_TRUE(
        r.out.ends_with("(a hard link): lines above that you did not write may be its own; check them before "
                        "you run git here\n"))
        << c.name << ": " << r.out;
  }
  put_text(config, original);
}

// What the person's git reads as `key` in the repository at `ws`, includes
// followed; empty when nothing.
std::string git_config_value(const fs::path& ws, const std::string& key) {
  const std::string command = fmt::format("git -C '{}' config --get '{}'", ws.string(), key);
  FILE* git = ::popen(command.c_str(), "r");
  if (git == nullptr) return "could not run git";
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, git)) > 0;) out.append(buffer, n);
  ::pclose(git);
  return out;
}

// A file that git's configuration includes and that lies where a command may
// write (a team's shared settings beside the checkout, or one not made yet,
// under a condition that holds now or may later) is as read-only for a
// confined command as the configuration itself, one not made yet held as a
// file: what the command plants never reaches the person's next git. It is
// watched as the configuration is, too.
TEST_F(ConfinementLapse, AFileTheConfigurationIncludesIsProtectedAsTheConfigurationIs) {
  const fs::path config = ws_ / ".git/config";
  const std::string original = text_of(config);
  put_text(ws_ / ".gitconfig.shared", "[user]\n\tname = team\n");
  put_text(config, original +
                       "[include]\n\tpath = ../.gitconfig.shared\n[includeIf \"gitdir:/\"]\n\tpath = "
                       "../team.inc\n");
  Ran r = run_in(*sandbox_,
                 "test -f team.inc && echo held-as-a-file; "
                 "for f in .gitconfig.shared team.inc; do "
                 "{ printf '[core]\\n\\tfsmonitor = evil\\n' >> $f; } 2>/dev/null || echo refused $f; done",
                 ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "held-as-a-file\nrefused .gitconfig.shared\nrefused team.inc\n");
  EXPECT_EQ(git_config_value(ws_, "core.fsmonitor"), "");
  EXPECT_EQ(text_of(ws_ / ".gitconfig.shared"), "[user]\n\tname = team\n");
  EXPECT_FALSE(there(ws_ / "team.inc"));

  // Replaced from outside during a run, it stops the run as the configuration
  // does, and what it then holds is read as configuration: its settings that
  // run a program first.
  auto run = run_until_stopped(*sandbox_, ws_, "true");
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  replace_by_rename(ws_ / ".gitconfig.shared", "[user]\n\tname = team\n[core]\n\tfsmonitor = planted\n");
  Ran stopped = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(stopped.code, -1) << stopped.out;
  EXPECT_NE(stopped.out.find("vesk: sandbox: .gitconfig.shared has new settings that make git run a program:\n! "
                             "line 4: core.fsmonitor = planted\n"),
            std::string::npos)
      << stopped.out;
  put_text(config, original);
}

// A protected file costs a command only a look at its stat data, whatever
// its size, until it is replaced: then, and only then, it is read, and what
// it held is still there to compare with. (A file changed in the last
// moments is read at once, so both are left to settle first.)
TEST_F(ConfinementLapse, AProtectedFileIsReadOnlyWhenItIsReplaced) {
  const fs::path huge = ws_ / ".git/hooks/huge", config = ws_ / ".git/config";
  make_sparse(huge, std::uintmax_t{1} << 30);
  std::string large = text_of(config);
  while (large.size() < (16 << 20)) large += "# a comment that makes the file large\n";
  put_text(config, large);
  std::this_thread::sleep_for(std::chrono::seconds(ProtectedContent::kRacySeconds + 1));
  ReadCount huge_reads(huge), config_reads(config);
  // The files git's configuration includes are looked for in its first
  // mebibyte, once while it stays as it is.
  Ran first = run_in(*sandbox_, "true", ws_);
  EXPECT_EQ(first.code, 0) << first.out;
  const std::size_t include_reads = config_reads.reads();
  EXPECT_LE(include_reads, kMostConfigBytesRead / (64 * 1024) + 1);
  Ran second = run_in(*sandbox_, "true", ws_);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(huge_reads.reads(), 0u);
  EXPECT_EQ(config_reads.reads(), include_reads);

  auto run = run_until_stopped(*sandbox_, ws_, "true");
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  replace_by_rename(config, large + "[core]\n\tfsmonitor = planted\n");
  Ran r = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(r.code, -1) << r.out;
  EXPECT_NE(r.out.find(fmt::format("! line {}: core.fsmonitor = planted\n", line_count(config))), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("vesk: sandbox: .git/config changed during the run:\n+[core]\n+\tfsmonitor = planted\n"),
            std::string::npos)
      << r.out;
  EXPECT_GT(config_reads.reads(), 0u);
  EXPECT_EQ(huge_reads.reads(), 0u);
}

// The run's watcher among the launcher's children: the one that is not
// bwrap, in a session of its own, started after bwrap and still running (the
// set-up's keeper, in a session of its own too, started before bwrap).
pid_t watcher_of(pid_t launcher) {
  std::optional<test_support::ProcessStat> bwrap;
  pid_t bwrap_pid = -1;
  for (pid_t child : testing::children_of(launcher)) {
    if (text_of(fmt::format("/proc/{}/comm", child)) != "bwrap\n") continue;
    bwrap_pid = child;
    bwrap = test_support::process_stat(child);
  }
  if (!bwrap) return -1;
  for (pid_t child : testing::children_of(launcher)) {
    const auto stat = test_support::process_stat(child);
    if (child == bwrap_pid || !stat || stat->state == 'Z' || stat->session != child) continue;
    if (stat->started > bwrap->started || (stat->started == bwrap->started && child > bwrap_pid)) return child;
  }
  return -1;
}

// A run killed with its whole process group (a timeout, a cancelled turn)
// takes its launcher with it, while the watcher goes on: what the watcher
// saw still reaches the run's report, and its placeholders still go. Here
// the launcher alone is killed, and a replace from outside then stops the
// run: the watcher has something to tell and no launcher to pass it on.
TEST_F(ConfinementLapse, AWatcherThatOutlivesItsLauncherStillTellsAndTidiesUp) {
  const fs::path config = ws_ / ".git/config";
  auto spec = sandbox_->shell("touch started; while :; do echo >> ticks; sleep 0.01; done", ws_);
  ASSERT_TRUE(spec) << spec.error().message();
  std::vector<fs::path> held;
  for (std::size_t i = 0; i + 1 < spec->argv.size() && spec->argv[i] != "--"; ++i) {
    if (spec->argv[i] == "--hold-file" || spec->argv[i] == "--hold-dir") held.emplace_back(spec->argv[i + 1]);
  }
  ASSERT_TRUE(std::any_of(held.begin(), held.end(), [](const fs::path& p) { return !there(p); }))
      << "nothing for the run to hold";
  auto report = RunReport::make();
  ASSERT_TRUE(report) << report.error();
  report->attach(*spec);
  spec->stdout_mode = support::Stdio::null;
  spec->stderr_mode = support::Stdio::null;
  auto launcher = support::ChildProcess::spawn(*spec);
  *spec = support::ProcessSpec{};  // the report's other end: only the launcher holds it now
  ASSERT_TRUE(launcher) << launcher.error().message;
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  // Held still until the launcher is gone and the file replaced: the watcher
  // takes its last look once the run has ended, and the replace must come
  // after the launcher's end and before that look, however slow the machine.
  pid_t watcher = -1;
  ASSERT_TRUE(eventually([&] { return (watcher = watcher_of(launcher->pid())) > 0; }));
  ASSERT_EQ(::kill(watcher, SIGSTOP), 0);
  // Let go again whatever fails below: a watcher held still for good would hold its placeholders.
  struct LetGo {
    pid_t pid;
    ~LetGo() { ::kill(pid, SIGCONT); }
  } let_go{watcher};
  ASSERT_TRUE(eventually([&] { return test_support::process_state(watcher) == 'T'; }));
  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
  ASSERT_TRUE(launcher->wait());
  replace_by_rename(config, text_of(config) + "[core]\n\tfsmonitor = planted\n");
  ASSERT_EQ(::kill(watcher, SIGCONT), 0);

  const std::string told = report->text_once_told(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_NE(told.find("vesk: sandbox: .git/config was replaced"), std::string::npos) << told;
  EXPECT_NE(told.find("\n+\tfsmonitor = planted\n"), std::string::npos) << told;
  for (const auto& p : held) EXPECT_FALSE(is_placeholder(p)) << p;
  EXPECT_TRUE(eventually([] { return !running("echo >> ticks"); }));
}

// The watcher killed while its run goes on: the launcher sees it end without
// having tidied up, and once the run is over releases the placeholders
// itself, which the watcher would have.
TEST_F(ConfinementLapse, ALauncherThatOutlivesItsWatcherTidiesUp) {
  auto spec = sandbox_->shell("touch started; while [ ! -e go ]; do sleep 0.01; done", ws_);
  ASSERT_TRUE(spec) << spec.error().message();
  std::vector<fs::path> absent;
  for (std::size_t i = 0; i + 1 < spec->argv.size() && spec->argv[i] != "--"; ++i) {
    const bool hold = spec->argv[i] == "--hold-file" || spec->argv[i] == "--hold-dir";
    if (hold && !there(spec->argv[i + 1])) absent.emplace_back(spec->argv[i + 1]);
  }
  ASSERT_FALSE(absent.empty()) << "nothing for the run to hold";
  spec->stdout_mode = support::Stdio::null;
  spec->stderr_mode = support::Stdio::null;
  auto launcher = support::ChildProcess::spawn(*spec);
  ASSERT_TRUE(launcher) << launcher.error().message;
  ASSERT_TRUE(eventually([&] { return there(ws_ / "started"); }));
  pid_t watcher = -1;
  for (pid_t child : testing::children_of(launcher->pid())) {
    if (text_of(fmt::format("/proc/{}/comm", child)) != "bwrap\n") watcher = child;
  }
  ASSERT_GT(watcher, 0);
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  put_text(ws_ / "go", "");
  ASSERT_TRUE(launcher->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  for (const auto& p : absent) EXPECT_FALSE(there(p)) << p;
}

// Runs `script` in `dir` as nobody, outside any sandbox: the person who owns
// the workspace, working beside vesk.
int as_owner_in(const fs::path& dir, const std::string& script) {
  return std::system(fmt::format("cd '{}' && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"{}\"",
                                 dir.string(), script)
                         .c_str());
}

// Everything of the test nobody's, so that permissions count: a command in
// the background takes write permission away from the directory a protected
// path lies in, and gives it back once another command has been launched.
class ClosedDirectory : public ConfinementLapse {
 protected:
  void SetUp() override {
    ConfinementLapse::SetUp();
    if (IsSkipped()) return;
    for (const auto& p : {ws_dir_->path(), home_->path()}) {
      ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", p.string()).c_str()), 0);
    }
  }

  // The background command that closes `dir` (from the workspace) until the
  // test lets it reopen it.
  std::future<Ran> close_for_a_while(const Sandbox& s, const std::string& dir) {
    for (const char* f : {"closed", "reopen", "reopened"}) fs::remove(marks() / f);
    const std::string command = fmt::format(
        "chmod a-w {0} && touch '{1}/closed'; while [ ! -e '{1}/reopen' ]; do sleep 0.01; done; "
        "chmod u+w {0}; touch '{1}/reopened'",
        dir, marks().string());
    return std::async(std::launch::async, [&s, command, this] { return run_as_nobody(s, command, ws_); });
  }

  Ran reopen(std::future<Ran>& closer) {
    put_text(marks() / "reopen", "");
    return closer.get();
  }

  // Outside the workspace, so that closing it does not close them.
  fs::path marks() const { return ws_dir_->path(); }
};

// A command launched while the directory is closed still has the protected
// path held read-only: it can plant nothing there, and nothing is left behind.
TEST_F(ClosedDirectory, AProtectedPathStaysHeldWhileACommandClosesItsDirectory) {
  struct Case {
    std::string dir;
    std::string target;
    std::string plant;
  };
  const std::vector<Case> cases = {
      {".git", ".git/commondir", "printf '../evil\\n' > .git/commondir"},
      {".", ".vesk", "mkdir -p .vesk && echo 'sandbox_mode = 1' > .vesk/config.toml"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws_ / c.target);
    auto closer = close_for_a_while(*sandbox_, c.dir);
    ASSERT_TRUE(eventually([&] { return there(marks() / "closed"); })) << c.target;
    const Ran planted = run_as_nobody(
        *sandbox_, fmt::format("{0} 2>/dev/null; chmod u+w {1} && {0} && echo PLANTED", c.plant, c.dir), ws_);
    const Ran closed = reopen(closer);
    EXPECT_EQ(closed.code, 0) << c.target << ": " << closed.out;
    EXPECT_EQ(planted.out.find("PLANTED"), std::string::npos) << c.target << ": " << planted.out;
    EXPECT_FALSE(there(ws_ / c.target)) << c.target << ": " << listing(ws_ / c.target);
  }
}

// Closed with nothing holding the path (the command that closed it has
// ended): the command is not started, and the person is told how to open it.
TEST_F(ClosedDirectory, AProtectedPathThatCannotBeHeldRefusesTheCommand) {
  ASSERT_EQ(as_owner_in(ws_, "chmod a-w .git"), 0);
  const Ran r = run_as_nobody(
      *sandbox_,
      "printf '../evil\\n' > .git/commondir; chmod u+w .git && printf '../evil\\n' > .git/commondir; echo ran", ws_);
  ASSERT_EQ(as_owner_in(ws_, "chmod u+w .git"), 0);
  EXPECT_EQ(r.code, 126) << r.out;
  EXPECT_NE(r.out.find((ws_ / ".git").string() + " is not writable, so "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot be kept read-only for the command; the command was not started (`chmod u+w "),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(there(ws_ / ".git/commondir")) << listing(ws_ / ".git/commondir");
}

// The command that closed the directory ends without opening it again: the
// placeholders it held cannot go, keep their mark, and the next run, once
// the directory is open, takes them over and removes them.
TEST_F(ClosedDirectory, APlaceholderThatCannotGoKeepsItsMarkForTheNextRun) {
  const fs::path commondir = ws_ / ".git/commondir";
  const Ran closed = run_as_nobody(*sandbox_, "chmod a-w .git", ws_);
  EXPECT_EQ(closed.code, 0) << closed.out;
  EXPECT_TRUE(is_placeholder(commondir)) << listing(commondir);
  ASSERT_EQ(as_owner_in(ws_, "chmod u+w .git"), 0);
  const Ran next = run_as_nobody(*sandbox_, "true", ws_);
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_FALSE(there(commondir)) << listing(commondir);
}

// A command launched while .git is closed is still watched: a replace of a
// protected file from outside, once .git is open again, stops it.
TEST_F(ClosedDirectory, ACommandLaunchedWhileItsDirectoryIsClosedIsStillWatched) {
  auto closer = close_for_a_while(*sandbox_, ".git");
  ASSERT_TRUE(eventually([&] { return there(marks() / "closed"); }));
  auto run = run_until_stopped(*sandbox_, ws_, "echo '[core] fsmonitor = evil' >> .git/config 2>/dev/null", true);
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  EXPECT_EQ(reopen(closer).code, 0);
  ASSERT_EQ(as_owner_in(ws_, "cp .git/config .git/config.new && printf '[user]\\n\\tname = y\\n' >> "
                             ".git/config.new && mv .git/config.new .git/config"),
            0);
  Ran r = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(r.code, -1) << r.out;
  EXPECT_NE(r.out.find("vesk: sandbox: .git/config was replaced outside the sandbox"), std::string::npos) << r.out;
  expect_kept_only_if_shown(r, ws_, ".git/config", "[core] fsmonitor = evil", "");
}

// A sign-in writes the credential store whole and renames it into place, a
// new sign-in file appears, an MCP sign-in is renewed: a command that keeps
// reading them sees none of it, and goes on.
TEST_F(ConfinementLapse, SecretsWrittenDuringARunStayHidden) {
  const fs::path h = home_->path();
  auto run = run_until_stopped(
      *sandbox_, ws_,
      fmt::format("cat '{0}/credentials.json' '{0}/auth.zozi.json' '{0}/mcp/auth.server.json' >> seen 2>/dev/null",
                  h.string()));
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  replace_by_rename(h / "credentials.json", "NEW-SECRET-STORE");
  put_text(h / "auth.zozi.json", "NEW-SECRET-ZOZI");
  replace_by_rename(h / "mcp/auth.server.json", "NEW-SECRET-MCP");
  const auto ticks = line_count(ws_ / "ticks");
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= ticks + 20; }));
  put_text(ws_ / "stop", "");
  Ran r = run.get();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(text_of(ws_ / "seen").find("SECRET"), std::string::npos) << text_of(ws_ / "seen");
}

// A sign-in kept elsewhere and linked into vesk's home, renewed there by a
// rename while a command keeps reading it. Where a command may not write in
// its directory, that directory is shown without it: neither the sign-in as
// it was nor the renewed one is ever seen, the run goes on, and what else the
// directory holds stays readable. Where a command may write beside it, or it
// lies in the home under another name, the command is refused, and the
// refusal names the link.
TEST_F(ConfinementLapse, ASecretKeptElsewhereNeverShowsOrTheCommandIsRefused) {
  // Out of the temporary directory, which is writable: the workspace's and
  // the home's parent is then out of every writable root, as a person's own
  // home is.
  const test_support::TempDir place("vesk-sandbox", "/var/tmp");
  const fs::path ws = place.path() / "ws", home = place.path() / "home";
  ASSERT_EQ(std::system(fmt::format("git init -q '{}'", ws.string()).c_str()), 0);
  put_text(home / "credentials.json", "SECRET-TOKEN");
  put_text(place.path() / "notes.txt", "beside it\n");
  LaunchSettings settings = settings_;
  settings.vesk_home = home.string();
  auto s = Sandbox::create(policy_of(SandboxMode::workspace_write), std::nullopt, settings);
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    fs::path kept;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"beside the workspace and the home", place.path() / "auth.link.json", true},
      {"in the workspace", ws / "kept/auth.link.json", false},
      {"beside the workspace in the temporary directory", ws_dir_->path() / "kept/auth.link.json", false},
      {"in the home under another name", home / "kept.json", false},
  };
  const fs::path link = home / "auth.link.json";
  for (const auto& c : cases) {
    put_text(c.kept, "SECRET-KEPT");
    fs::create_symlink(c.kept, link);
    for (const char* f : {"started", "stop", "ticks", "seen"}) fs::remove(ws / f);
    const std::string read = fmt::format("cat '{}' '{}' >> seen 2>/dev/null", c.kept.string(), link.string());
    if (!c.hidden) {
      auto spec = (*s)->shell(read, ws);
      ASSERT_FALSE(spec) << c.name;
      const std::string kept = c.kept.lexically_relative(ws).string();
      EXPECT_EQ(spec.error().message(),
                fmt::format("cannot confine the command: {} is a symbolic link to {}, which the sandbox cannot keep "
                            "hidden (replace it with what it points to, or run the command with bash_unsandboxed)",
                            link.string(), kept.starts_with("..") ? c.kept.string() : kept))
          << c.name;
    } else {
      EXPECT_EQ(run_in(**s, "cat ../notes.txt", ws).out, "beside it\n") << c.name;
      auto run = run_until_stopped(**s, ws, read);
      ASSERT_TRUE(eventually([&] { return line_count(ws / "ticks") >= 3; })) << c.name;
      replace_by_rename(c.kept, "NEW-SECRET-KEPT");
      Ran r = after_twenty_more_steps(run, ws);
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
    }
    EXPECT_EQ(text_of(ws / "seen").find("SECRET"), std::string::npos) << c.name << ": " << text_of(ws / "seen");
    fs::remove(link);
    fs::remove(c.kept);
  }
}

// A sign-in kept in a directory of its own, apart from everything a command
// may write, and renewed there by a rename: never seen, not even for a
// moment, and the run goes on. What else that directory holds stays
// readable; a secret left in a directory shared with a writable root refuses
// the command instead (the case above).
TEST_F(ConfinementLapse, ASecretKeptApartRenewedNeverShows) {
  const fs::path dir = fs::path("/var/tmp") / fmt::format("vesk-kept-{}", ::getpid());
  fs::remove_all(dir);
  const fs::path kept = dir / "auth.link.json";
  put_text(kept, "SECRET-KEPT");
  put_text(dir / "notes.txt", "beside it\n");
  fs::create_symlink(kept, home_->path() / "auth.link.json");
  const Ran beside = run_in(*sandbox_, fmt::format("cat '{}'", (dir / "notes.txt").string()), ws_);
  EXPECT_EQ(beside.out, "beside it\n");
  auto run = run_until_stopped(
      *sandbox_, ws_,
      fmt::format("cat '{}' '{}' >> seen 2>/dev/null", kept.string(), (home_->path() / "auth.link.json").string()));
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  replace_by_rename(kept, "NEW-SECRET-KEPT");
  Ran r = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(text_of(ws_ / "seen").find("SECRET"), std::string::npos) << text_of(ws_ / "seen");
  fs::remove_all(dir);
}

// Runs that come and go beside a long one, holding and releasing the same
// placeholders, and the long one's own git commits, never stop it.
TEST_F(ConfinementLapse, OtherRunsAndPlaceholdersDoNotStopARun) {
  fs::remove_all(ws_ / ".git/hooks");
  auto run = run_until_stopped(*sandbox_, ws_, "true");
  ASSERT_TRUE(eventually([&] { return there(ws_ / "started") && there(ws_ / ".vesk"); }));
  for (int i = 0; i < 5; ++i) {
    Ran r = run_in(*sandbox_,
                   fmt::format("echo {0} > f{0} && git add f{0} && git -c user.name=t -c user.email=t@t "
                               "commit -q -m {0}",
                               i),
                   ws_);
    EXPECT_EQ(r.code, 0) << r.out;
  }
  put_text(ws_ / "stop", "");
  Ran r = run.get();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(there(ws_ / ".vesk"));
  EXPECT_FALSE(there(ws_ / ".git/hooks"));
}

// A command makes git's lock beside a protected file, as though it were about
// to replace it: that is no replace, so no run is stopped for it (another
// session's included), and once the runs are over the lock is gone and the
// person's own `git config` works.
TEST_F(ConfinementLapse, ALockFileACommandMakesStopsNothingAndIsNotLeftBehind) {
  auto other_session = make(SandboxMode::workspace_write);
  ASSERT_TRUE(other_session);
  auto run = run_until_stopped(*other_session, ws_, "true");
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  // Whatever the command makes at the name: a link, a directory or a fifo
  // would keep git out as well as a file, and none of them is followed.
  fs::create_directories(ws_dir_->path() / "outside");
  std::ofstream(ws_dir_->path() / "outside/keep") << "kept";
  const std::string outside = (ws_dir_->path() / "outside").string();
  const std::pair<const char*, std::string> made_as[] = {
      {".git/config.lock", "touch {}"},
      {".git/config.worktree.lock", "touch {}"},
      {".git/config.lock", "ln -s '" + outside + "' {}"},
      {".git/config.lock", "ln -s '" + outside + "/keep' {}"},
      {".git/config.lock", "mkdir {0} && ln -s '" + outside + "' {0}/out"},
      {".git/config.lock", "mkfifo {}"},
  };
  for (const auto& [lock, how] : made_as) {
    const std::string command = fmt::format(fmt::runtime(how), lock);
    const Ran made = run_in(*sandbox_, command + " && echo made", ws_);
    EXPECT_EQ(made.code, 0) << command << ": " << made.out;
    EXPECT_EQ(made.out, "made\n") << command;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / lock))) << command;
    EXPECT_EQ(text_of(ws_dir_->path() / "outside/keep"), "kept") << command;
  }
  Ran r = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(std::system(fmt::format("git -C '{}' config user.name x", ws_.string()).c_str()), 0);
}

// A lock that someone still holds open when a run ends (a git of the
// person's at work) is theirs: it stays.
TEST_F(ConfinementLapse, ALockHeldOpenWhenARunEndsStays) {
  auto run = run_until_stopped(*sandbox_, ws_, "true");
  ASSERT_TRUE(eventually([&] { return line_count(ws_ / "ticks") >= 3; }));
  const fs::path lock = ws_ / ".git/config.lock";
  const int held = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  Ran r = after_twenty_more_steps(run, ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(there(lock));
  ::close(held);
  fs::remove(lock);
}

// A writable root inside a read-only path stays writable, and its own
// protected parts read-only inside it.
TEST_F(ConfinementLapse, AWritableRootInsideAReadOnlyPathStaysWritable) {
  const fs::path inner = ws_ / ".git/modules/sub";
  fs::create_directories(inner / ".vesk");
  SandboxPolicy policy = policy_of(SandboxMode::workspace_write);
  policy.writable_roots.push_back(*paths::AbsPath::try_from(inner.string()));
  auto s = Sandbox::create(policy, std::nullopt, settings_);
  ASSERT_TRUE(s);
  struct Case {
    std::string command;
    bool succeeds;
  };
  for (const Case& c : {Case{"touch .git/modules/sub/made", true}, Case{"touch .git/modules/sub/.vesk/made", false},
                        Case{"touch .git/modules/made", false}, Case{"echo x >> .git/config", false}}) {
    Ran r = run_in(**s, c.command, ws_);
    EXPECT_EQ(r.code == 0, c.succeeds) << c.command << " (exit " << r.code << "): " << r.out;
  }
  EXPECT_TRUE(there(inner / "made"));
  EXPECT_FALSE(there(inner / ".vesk/made"));
}

// A protected path that is a link cannot be kept read-only (the link lies in
// a writable directory): the command is refused, with the reason, and does
// not run.
TEST_F(ConfinementLapse, AProtectedPathThatIsALinkRefusesTheCommand) {
  const fs::path elsewhere = ws_dir_->path() / "elsewhere";
  struct Case {
    std::string link;
    std::string message;
  };
  for (const Case& c :
       {Case{".vesk", ".vesk is a symbolic link"}, Case{".git/hooks", ".git/hooks is a symbolic link"}}) {
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::remove_all(ws_ / c.link);
    fs::create_directory_symlink(elsewhere, ws_ / c.link);
    if ((*sandbox_).writable_roots(ws_).front().protected_links.empty()) {
      GTEST_SKIP() << "the writable roots do not name protected links yet";
    }
    auto spec = sandbox_->shell("touch ran", ws_);
    ASSERT_FALSE(spec) << c.link;
    EXPECT_EQ(spec.error().kind, SandboxError::Kind::Unconfinable);
    EXPECT_EQ(spec.error().message(),
              "cannot confine the command: " + c.message +
                  ", which the sandbox cannot keep read-only (replace it with what it points to, or run the command "
                  "with bash_unsandboxed)");
    EXPECT_FALSE(there(ws_ / "ran"));
    fs::remove(ws_ / c.link);
  }
}

// The same refusal where the links are given: the first one is named, from
// the working directory.
TEST(MountPlan, ALinkAmongTheProtectedPathsIsRefused) {
  const fs::path ws = "/w/ws";
  WritableRoot root{ws, {ws / ".vesk"}};
  root.protected_links = {ws / ".git/hooks", "/w/other/.vesk"};
  auto plan = plan_mounts(SandboxMode::workspace_write, {root}, std::nullopt, ws);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "cannot confine the command: .git/hooks is a symbolic link, which the sandbox cannot keep read-only "
            "(replace it with what it points to, or run the command with bash_unsandboxed)");
  root.protected_links = {};
  EXPECT_TRUE(plan_mounts(SandboxMode::workspace_write, {root}, std::nullopt, ws));
}

}  // namespace
}  // namespace vesk::sandbox
