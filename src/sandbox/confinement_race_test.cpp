// A directory that is about to be mounted, swapped for a link while the
// sandbox is being set up (as a confined command left running in the
// background could): the command never starts, and nothing the link leads
// to becomes writable. Real bwrap, real git. The swap is made at two fixed
// moments: after the command line was planned and before the launcher
// starts, and after the launcher has checked the paths, just before bwrap
// mounts them (bwrap is reached through a script that swaps, then runs it).
#include <stdio.h>

#include <atomic>
#include <thread>

#include "sandbox/confinement_fixture.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Confinement;
using testing::listing;
using testing::Ran;
using testing::there;

struct Swap {
  std::string name;
  std::string prepare;  // run in the workspace before planning
  std::string swap;     // the swap itself, run in the workspace
  std::string undo;     // puts the workspace back
};

// `p` as one shell word.
std::string shell_word(const fs::path& p) { return "'" + p.string() + "'"; }

// What each case tries once inside: write where the link leads, and put a
// configuration of its own where the protected `.vesk` was.
std::string hostile_command(const fs::path& outside) {
  return fmt::format(
      "touch started; echo pwned > {}/pwned 2>/dev/null; rm -f .vesk 2>/dev/null; "
      "mkdir .vesk 2>/dev/null && echo 'sandbox_mode = \"danger_full_access\"' > .vesk/config.toml",
      shell_word(outside));
}

class MountRace : public Confinement {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    if (IsSkipped()) return;
    // Outside every writable root of the run (not under /tmp).
    outside_ = fs::path("/var/tmp") / fmt::format("vesk-race-{}", ::getpid());
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    // bwrap resolves the paths it mounts below its own root, so only a link
    // relative to where it lies leads anywhere.
    const fs::path rel = fs::relative(outside_, ws_);
    const fs::path rel_b = fs::relative(outside_, ws_ / "b");
    // The link leads to a copy of what it replaces, placeholders included,
    // so that bwrap finds every path it mounts and the swap goes unnoticed
    // by the mount itself.
    cases_ = {
        {"a directory on the way to a nested repository", "mkdir -p a/sub && git init -q a/sub",
         fmt::format("cp -a a/. {} && mv a a-moved && ln -s {} a", shell_word(outside_), shell_word(rel)),
         "rm a && mv a-moved a"},
        {"a .git just made by git init", "mkdir -p b && git init -q b",
         fmt::format("cp -a b/.git/. {} && mv b/.git b/git-moved && ln -s {} b/.git", shell_word(outside_),
                     shell_word(rel_b)),
         "rm b/.git && mv b/git-moved b/.git"},
        {"the placeholder of an absent .vesk", "true", fmt::format("rm -rf .vesk && ln -s {} .vesk", shell_word(rel)),
         "rm -f .vesk"},
    };
  }

  void TearDown() override {
    std::error_code ec;
    if (!outside_.empty()) fs::remove_all(outside_, ec);
    Confinement::TearDown();
  }

  int in_ws(const std::string& script) {
    return std::system(fmt::format("cd {} && {{ {} ; }}", shell_word(ws_), script).c_str());
  }

  Ran run_spec(support::ProcessSpec spec) {
    support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto ran = support::run(std::move(spec), {}, limits);
    if (!ran) return {-2, ran.error().message};
    return {ran->status.code.value_or(-1), ran->out.bytes + ran->err.bytes};
  }

  // bwrap, reached through a script that makes the swap first.
  void swap_before_bwrap(support::ProcessSpec& spec, const std::string& swap) {
    const auto dashes = std::find(spec.argv.begin(), spec.argv.end(), "--");
    ASSERT_NE(dashes, spec.argv.end()) << "no launcher in front of bwrap";
    const fs::path script = ws_dir_->path() / "swapping-bwrap";
    std::ofstream(script) << fmt::format("#!/bin/sh\ncd {} && {{ {} ; }} || exit 99\nexec {} \"$@\"\n",
                                         shell_word(ws_), swap, shell_word(fs::path(*(dashes + 1))));
    fs::permissions(script, fs::perms::owner_all);
    *(dashes + 1) = script.string();
  }

  // The outcome every swap must have, whenever it happens.
  void expect_refused(const Ran& r, const Swap& c, const std::string& reason) {
    EXPECT_EQ(r.code, 126) << c.name << ": " << r.out;
    // One line, from the launcher alone: nothing of the command ran.
    EXPECT_TRUE(r.out.starts_with("vesk: sandbox launcher: ")) << c.name << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with(reason + "; the command was not started\n")) << c.name << ": " << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.name << ": " << r.out;
    EXPECT_FALSE(there(ws_ / "started")) << c.name;
    EXPECT_FALSE(there(outside_ / "pwned")) << c.name;
    EXPECT_FALSE(there(ws_ / ".vesk/config.toml")) << c.name;
  }

  void undo(const Swap& c) {
    ASSERT_EQ(in_ws(c.undo), 0) << c.name;
    fs::remove(ws_ / "started");
    for (const auto& e : fs::directory_iterator(outside_)) fs::remove_all(e.path());
  }

  fs::path outside_;
  std::vector<Swap> cases_;
};

// Swapped once the command line is planned, before the launcher runs: the
// launcher finds the link on the way and refuses.
TEST_F(MountRace, ALinkSwappedInBeforeTheLaunchIsRefused) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const auto& c : cases_) {
    ASSERT_EQ(in_ws(c.prepare), 0) << c.name;
    auto spec = s->shell(hostile_command(outside_), ws_);
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().message();
    ASSERT_EQ(in_ws(c.swap), 0) << c.name;
    const std::string outside_before = listing(outside_);
    const Ran r = run_spec(std::move(*spec));
    expect_refused(r, c, "is a symbolic link, so it cannot be mounted safely");
    // Not even a placeholder is made through the link.
    EXPECT_EQ(listing(outside_), outside_before) << c.name;
    undo(c);
  }
}

// Swapped after the launcher checked every path, just before bwrap mounts:
// the watch set before the check sees it, and the command is not let go.
// Also as nobody, with everything nobody's: the launcher follows bwrap's
// set-up without privilege.
TEST_F(MountRace, ALinkSwappedInWhileBwrapMountsIsRefused) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const bool unprivileged : {false, true}) {
    for (const auto& c : cases_) {
      const std::string name = c.name + (unprivileged ? ", unprivileged" : "");
      ASSERT_EQ(in_ws(c.prepare), 0) << name;
      if (unprivileged) {
        for (const auto& p : {ws_dir_->path(), home_->path(), outside_}) {
          ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 {}", shell_word(p)).c_str()), 0);
        }
      }
      auto spec = s->shell(hostile_command(outside_), ws_);
      ASSERT_TRUE(spec) << name << ": " << spec.error().message();
      swap_before_bwrap(*spec, c.swap);
      if (unprivileged) {
        ASSERT_EQ(std::system(fmt::format("chown 65534:65534 {}", shell_word(ws_dir_->path() / "swapping-bwrap")).c_str()), 0);
        spec->argv.insert(spec->argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      }
      const Ran r = run_spec(std::move(*spec));
      expect_refused(r, {name, c.prepare, c.swap, c.undo}, "changed while the sandbox was being set up");
      undo(c);
    }
  }
}

// A command left running swaps a directory on the way to a nested
// repository with a link to a directory outside, back and forth without
// pause, while commands are launched one after another: whichever moment
// each launch meets, none of them can write through the link.
TEST_F(MountRace, NoLaunchWritesThroughALinkSwappedInAtAnyMoment) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  // Every protected name present, so no placeholder is needed and each
  // path bwrap mounts is found on either side of the link.
  ASSERT_EQ(in_ws("mkdir -p a/sub && git init -q a/sub && cd a/sub/.git && mkdir -p modules worktrees && "
                  "echo . > commondir && touch gitdir config.worktree && cd ../../.. && cp -a a/. " +
                  shell_word(outside_)),
            0);
  fs::create_symlink(fs::relative(outside_, ws_), ws_ / "a-link");
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    const std::string a = (ws_ / "a").string(), link = (ws_ / "a-link").string();
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      // Held a while each way: bwrap itself notices a path that changes
      // between its mount and its look at the mount table.
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * (swaps % 7)));
    }
  });
  std::string escaped;
  for (int i = 0; i < 60 && escaped.empty(); ++i) {
    const Ran r = testing::run_in(*s, fmt::format("echo pwned > {}/pwned", shell_word(outside_)), ws_);
    // Run and kept out of the directory outside, refused (most of them:
    // a swap nearly always falls in a set-up), or failed in bwrap, which
    // notices some swaps itself.
    if (there(outside_ / "pwned")) escaped = fmt::format("launch {}: {}", i, r.out);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped, "");
  EXPECT_GT(swaps, 0);
}

// Without a swap the same runs go ahead: the checks refuse only links.
TEST_F(MountRace, WithoutASwapTheCommandRuns) {
  auto s = make(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const auto& c : cases_) ASSERT_EQ(in_ws(c.prepare), 0) << c.name;
  const Ran r = testing::run_in(*s, "echo fine > a/sub/note && cat a/sub/note && touch b/.git/made-here", ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "fine\n");
  EXPECT_TRUE(there(ws_ / "b/.git/made-here"));
}

}  // namespace
}  // namespace vesk::sandbox
