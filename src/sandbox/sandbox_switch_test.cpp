/*
 * Checks which modes a switch offers and refuses, that a switch keeps the ceiling's settings
 * across changes, and the process specs Sandbox::shell gives when unconfined and when confined.
 * Tests that need a confined sandbox skip when create fails, as on a host without a working bwrap.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox/sandbox.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

using testing::policy_of;
using testing::test_settings;

// A bwrap path that does not exist, so every probe fails and each confined mode is Unavailable.
LaunchSettings without_bwrap() {
  LaunchSettings s = test_settings();
  s.bwrap = "/nonexistent/bwrap";
  return s;
}

TEST(SandboxSwitch, OffersModesUpToTheCeiling) {
  struct Case {
    SandboxMode ceiling;
    std::vector<SandboxMode> offered;
  };
  const Case cases[] = {
      {SandboxMode::read_only, {SandboxMode::read_only}},
      {SandboxMode::workspace_write, {SandboxMode::read_only, SandboxMode::workspace_write}},
      {SandboxMode::danger_full_access,
       {SandboxMode::read_only, SandboxMode::workspace_write, SandboxMode::danger_full_access}},
  };
  for (const auto& c : cases) {
    SandboxPolicy ceiling = policy_of(c.ceiling);
    auto s = SandboxSwitch::create(ceiling, std::nullopt, test_settings());
    // A confined ceiling needs bwrap; without it the case cannot run on this host.
    if (!s) GTEST_SKIP() << s.error().message();
    EXPECT_EQ((*s)->offered(), c.offered) << mode_name(c.ceiling);
  }
}

TEST(SandboxSwitch, RefusesALooserModeThanTheCeiling) {
  auto sw = SandboxSwitch::create(policy_of(SandboxMode::read_only), std::nullopt, test_settings());
  if (!sw) GTEST_SKIP() << sw.error().message();
  auto set = (*sw)->set(SandboxMode::workspace_write);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "sandbox_mode \"workspace_write\" is looser than the configured \"read_only\", which a session may narrow "
            "but not widen");
  // The refused set leaves the read_only sandbox in force.
  EXPECT_EQ((*sw)->current()->mode(), SandboxMode::read_only);
}

TEST(SandboxSwitch, NarrowsAndWidensBackKeepingTheSettings) {
  // The ceiling allows network and turns off auto approval, so the narrowed sandbox can be seen to
  // keep both fields.
  SandboxPolicy ceiling = policy_of(SandboxMode::workspace_write, true);
  ceiling.auto_approve_bash = false;
  auto sw = SandboxSwitch::create(ceiling, std::nullopt, test_settings());
  if (!sw) GTEST_SKIP() << sw.error().message();
  SandboxPtr before = (*sw)->current();
  ASSERT_TRUE((*sw)->set(SandboxMode::read_only));
  // The earlier pointer still reads workspace_write: set replaces the switch's sandbox, it does
  // not change the one already handed out.
  EXPECT_EQ(before->mode(), SandboxMode::workspace_write);
  SandboxPtr now = (*sw)->current();
  EXPECT_EQ(now->mode(), SandboxMode::read_only);
  EXPECT_TRUE(now->confined());
  EXPECT_TRUE(now->policy().network_access);
  EXPECT_FALSE(now->policy().auto_approve_bash);
  // read_only keeps network_access from the ceiling yet never grants network.
  EXPECT_FALSE(now->network_allowed());
  // danger_full_access is looser than the workspace_write ceiling, so it is refused.
  EXPECT_FALSE((*sw)->set(SandboxMode::danger_full_access));
  EXPECT_TRUE((*sw)->set(SandboxMode::workspace_write));
  EXPECT_TRUE((*sw)->current()->network_allowed());
}

TEST(SandboxSwitch, UnenforceableModeIsUnavailableAndLeavesTheCurrentOne) {
  // A danger_full_access ceiling is never probed, so the switch is created even without bwrap.
  auto sw = SandboxSwitch::create(policy_of(SandboxMode::danger_full_access), std::nullopt, without_bwrap());
  ASSERT_TRUE(sw);
  EXPECT_FALSE((*sw)->current()->confined());
  auto set = (*sw)->set(SandboxMode::read_only);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, SandboxError::Kind::Unavailable);
  EXPECT_EQ(set.error().message(),
            "sandbox_mode = \"read_only\" cannot be enforced here: /nonexistent/bwrap is missing. Set sandbox_mode = "
            "\"danger_full_access\" in $VESK_HOME/config.toml to run commands unconfined");
  EXPECT_EQ((*sw)->current()->mode(), SandboxMode::danger_full_access);

  // With a confined ceiling the first create already fails, and the error names the requested
  // mode.
  auto ws = SandboxSwitch::create(policy_of(SandboxMode::workspace_write), std::nullopt, without_bwrap());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().mode, "workspace_write");
}

TEST(SandboxShell, UnconfinedIsAPlainShellWithoutVendorKeys) {
  auto s = Sandbox::create(policy_of(SandboxMode::danger_full_access), std::nullopt, test_settings());
  ASSERT_TRUE(s);
  // Quotes, a semicolon and a newline check that the command reaches sh -c as one untouched
  // argument.
  const std::string command = "echo 'a; b'\n\"c\"";
  auto spec = *(*s)->shell(command, "/work/x");
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"sh", "-c", command}));
  EXPECT_EQ(spec.cwd, std::filesystem::path("/work/x"));
  // Vendor keys are removed from the environment even when the command runs unconfined.
  EXPECT_NE(std::find(spec.env_remove.begin(), spec.env_remove.end(), "OPENAI_API_KEY"), spec.env_remove.end());
}

TEST(SandboxShell, ConfinedHandsBwrapTheFilterAndTheCommandAsOneArgument) {
  testing::TempDir dir;
  auto s = Sandbox::create(policy_of(SandboxMode::read_only), std::nullopt, test_settings());
  if (!s) GTEST_SKIP() << s.error().message();
  const std::string command = "echo 'a; b'\n\"c\"";
  auto spec = *(*s)->shell(command, dir.path());
  const auto& a = spec.argv;
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(a.end() - 4, a.end()), (std::vector<std::string>{"--", "sh", "-c", command}));
  // read_only gives no network, so bwrap unshares it.
  EXPECT_NE(std::find(a.begin(), a.end(), "--unshare-net"), a.end());
  // Nothing is missing here, yet the launcher stands in front of bwrap: it
  // follows vesk for the run. The filter is bwrap's descriptor 3, a whole BPF
  // program (8-byte instructions).
  EXPECT_NE(std::find(a.begin(), a.end(), "__vesk-sandbox"), a.end());
  const auto seccomp = std::find(a.begin(), a.end(), "--seccomp");
  ASSERT_NE(seccomp, a.end());
  EXPECT_EQ(*std::next(seccomp), "3");
  // The single passed descriptor is the filter; its size must be a positive multiple of 8, and it
  // stays close-on-exec in this process.
  ASSERT_EQ(spec.pass_fds.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::fstat(spec.pass_fds[0]->get(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_size % 8, 0);
  EXPECT_NE(::fcntl(spec.pass_fds[0]->get(), F_GETFD) & FD_CLOEXEC, 0);
  // read_only binds nothing writable.
  EXPECT_EQ(std::find(a.begin(), a.end(), "--bind"), a.end());
}

}  // namespace
}  // namespace vesk::sandbox
