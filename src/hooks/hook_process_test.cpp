/*
 * Runs real `sh` processes through run_hook and checks each outcome as one line of text. hook_in
 * builds a hook for plugin "demo" rooted in a temporary directory, and describe flattens the
 * outcome so a whole case fits in one expected string. The cases cover trimming and lossy decoding
 * of output, hidden variables, placeholder substitution, timeouts that kill the whole process
 * group, roots the shell would read, the hold before start, and trust pins that stop a rewritten
 * script. RealProcessTable sets process-wide variables and unsets them at its end.
 */
#include "hooks/hook_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/plugin_test_dir.hpp"
#include "plugin/program_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::hooks {
namespace {

using plugin::testing::PluginTestDir;

// `timeout` is in seconds, as time_limit_millis reads it; with none the caller's default applies.
plugin::ResolvedHook hook_in(const std::filesystem::path& root, std::string command,
                             std::optional<std::uint64_t> timeout = std::nullopt) {
  return plugin::ResolvedHook{"demo", plugin::HookEvent::of(plugin::HookEvent::Kind::PreToolUse), std::move(command), "",
                              paths::AbsPath::from_bytes(root.string()).value(), timeout};
}

// Only the message or the trimmed standard output shows, so the sandbox notes and `refused` are
// never compared here.
std::string describe(const HookOutcome& outcome) {
  if (const auto* failed = std::get_if<HookFailed>(&outcome)) return "failed: " + failed->message;
  const auto& done = std::get<HookCompleted>(outcome);
  return (done.success ? "ok: " : "non-zero: ") + done.output;
}

TEST(RunHook, RealProcessTable) {
  PluginTestDir dir;
  ::setenv("OPENAI_API_KEY", "sk-should-not-leak", 1);
  ::setenv("DECLARED_KEY", "also-secret", 1);
  // Only DECLARED_KEY is listed as hidden; OPENAI_API_KEY is expected to read as "none" all the
  // same, dropped through the vendor key list.
  const HookEnvironment env{{"DECLARED_KEY"}};
  // A `\377` byte decodes to U+FFFD. `kill -9 $$` ends by signal, which counts as non-zero with
  // empty output. The 1 MiB payloads are never read, yet each run must still finish.
  struct Case {
    std::string command;
    std::string payload;
    std::string expected;
  } cases[] = {
      {"exit 0", "{}", "ok: "},
      {"printf '  spaced out \\n\\n'; exit 0", "{}", "ok: spaced out"},
      {"echo 'no reason given' >&2; printf 'the reason\\n'; exit 2", "{}", "non-zero: the reason"},
      {"kill -9 $$", "{}", "non-zero: "},
      {"cat", R"({"a":1})", R"(ok: {"a":1})"},
      {"printf '\\377ok'", "{}", "ok: \xEF\xBF\xBDok"},
      {"echo \"${OPENAI_API_KEY:-none} ${DECLARED_KEY:-none}\"", "{}", "ok: none none"},
      {"test \"$(pwd)\" = \"$VESK_PLUGIN_ROOT\" && echo ${CLAUDE_PLUGIN_ROOT}+${VESK_PLUGIN_ROOT}", "{}",
       "ok: " + dir.path().string() + "+" + dir.path().string()},
      // A hook that never reads a payload far larger than a pipe holds.
      {"exit 3", std::string(std::size_t{1} << 20, 'x'), "non-zero: "},
      {"sleep 0.2; echo done", std::string(std::size_t{1} << 20, 'x'), "ok: done"},
  };
  for (const auto& c : cases) {
    // The 60000 ms default only bounds a case that hangs; none of these cases is meant to reach
    // it.
    EXPECT_EQ(describe(run_hook(hook_in(dir.path(), c.command), c.payload, 60000, env)), c.expected) << c.command;
  }
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("DECLARED_KEY");
}

TEST(RunHook, TimeoutKillsTheWholeGroup) {
  PluginTestDir dir;
  // The background sleep outlives `sh` unless the whole group is killed. `cat` drains standard
  // input so that only the last sleep can hit the 1 s limit, reported as 1000ms.
  auto outcome = run_hook(hook_in(dir.path(), "sleep 60 & echo $! > grandchild; cat >/dev/null; sleep 60", 1),
                          "{}", 60000, {});
  EXPECT_EQ(describe(outcome), "failed: hook from plugin demo timed out after 1000ms");
  std::ifstream pid_file(dir / "grandchild");
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild);
  EXPECT_TRUE(
      test_support::eventually([&] { return test_support::process_ended(grandchild); }, std::chrono::seconds(5)));
}

TEST(RunHook, DefaultLimitAndZeroTimeout) {
  PluginTestDir dir;
  // With no timeout of its own the hook gets the 300 ms default. An explicit 0 gives a 0 ms limit
  // that times out at once rather than meaning no limit.
  EXPECT_EQ(describe(run_hook(hook_in(dir.path(), "sleep 60"), "{}", 300, {})),
            "failed: hook from plugin demo timed out after 300ms");
  EXPECT_EQ(describe(run_hook(hook_in(dir.path(), "sleep 60", 0), "{}", 60000, {})),
            "failed: hook from plugin demo timed out after 0ms");
  // 2^62 seconds times 1000 overflows 64 bits, since 2^62 is above max/1000 ≈ 1.8e16, so the
  // result saturates to the maximum.
  EXPECT_EQ(time_limit_millis(hook_in(dir.path(), "x", std::uint64_t{1} << 62), 5),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(RunHook, ARootTheShellWouldReadIsNeverSubstituted) {
  PluginTestDir dir;
  // `$` and `(` are outside shell_safe's plain set, so the `${VESK_PLUGIN_ROOT}` placeholder is
  // refused before any shell starts.
  const auto root = dir.mkdir("x$(touch pwned)");
  auto outcome = run_hook(hook_in(root, "echo ${VESK_PLUGIN_ROOT}"), "{}", 60000, {});
  EXPECT_EQ(describe(outcome), "failed: hook from plugin demo could not start: its root " + root.string() +
                                   " holds characters the shell would read");
  EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
  // Without a placeholder the root is only the working directory, and the
  // variable the shell expands itself is safe.
  EXPECT_EQ(describe(run_hook(hook_in(root, "echo \"$VESK_PLUGIN_ROOT\""), "{}", 60000, {})), "ok: " + root.string());
  EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
}

// A hook starts only once its hold says so (the call's snapshot holds the
// tree); a hold that gives up (a cancel) keeps the command from running.
TEST(RunHook, TheCommandWaitsForItsHoldAndRunsNotWhenItGivesUp) {
  PluginTestDir dir;
  // The hold returns false once `ran` exists, so a true outcome also shows the hold was asked
  // before the command ran.
  for (const bool released : {true, false}) {
    std::filesystem::remove(dir / "ran");
    bool asked = false;
    auto outcome = run_hook(hook_in(dir.path(), "touch ran; echo started"), "{}", 60000, {}, {}, [&] {
      asked = true;
      return !std::filesystem::exists(dir / "ran") && released;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(describe(outcome),
              released ? "ok: started" : "failed: hook from plugin demo did not run: the turn was cancelled");
    EXPECT_EQ(std::filesystem::exists(dir / "ran"), released);
  }
}

// The limit is the hook's own time: a hold that lasts longer than it (the
// call's snapshot of a large tree) does not count.
TEST(RunHook, TheLimitStartsOnceTheHoldLetsTheCommandGo) {
  PluginTestDir dir;
  // A 1 s limit with a 1.5 s hold still succeeds, because the limit starts only after the hold
  // lets the command go.
  auto outcome = run_hook(hook_in(dir.path(), "echo ok", 1), "{}", 60000, {}, {}, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return true;
  });
  EXPECT_EQ(describe(outcome), "ok: ok");
}

TEST(RunHook, ARootThatIsGoneCannotStart) {
  // The missing working directory makes the start fail. The rest of the message comes from the
  // process error, so only its prefix is compared.
  auto outcome = run_hook(hook_in("/nonexistent/plugin/root", "exit 0"), "{}", 60000, {});
  EXPECT_TRUE(describe(outcome).starts_with("failed: hook from plugin demo could not start: ")) << describe(outcome);
}

// A confined command rewrote the hook's script after the session found its
// plugin trusted: the next start runs nothing and says what changed.
TEST(RunHook, AScriptNotAsTrustedDoesNotRun) {
  PluginTestDir dir;
  const auto script = dir.write("check.sh", "echo checked\n");
  auto hook = hook_in(dir.path(), "sh \"$VESK_PLUGIN_ROOT/check.sh\"");
  // The pin records the script's file state as it is now. The second run sees a different state
  // and runs nothing, and the absence of `rewritten` shows that.
  hook.pins = {{script.string(), plugin::file_state(script)}};
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, {})), "ok: checked");
  dir.write("check.sh", "touch rewritten\n");
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, {})),
            "failed: hook from plugin demo did not run: " + script.string() +
                " changed since it was trusted — review it, then `vesk plugin trust demo`");
  EXPECT_FALSE(std::filesystem::exists(dir / "rewritten"));
}

// The person trusts the rewritten script from another terminal: the store
// is read again at the next start, which runs it; one revoked or edited
// again does not run.
TEST(RunHook, AScriptTrustedAgainRunsWithoutARestart) {
  PluginTestDir dir;
  const auto script = dir.write("p/check.sh", "echo one\n");
  const auto home = dir.mkdir("home");
  auto hook = hook_in(dir / "p", "sh \"$VESK_PLUGIN_ROOT/check.sh\"");
  plugin::ResolvedPlugin found{.name = "demo",
                               .version = {},
                               .description = {},
                               .root = hook.root,
                               .skills = {},
                               .commands = {},
                               .hooks = {hook},
                               .mcp_servers = {},
                               .unimplemented = {},
                               .scope = plugin::PluginScope::Project,
                               .native = true};
  // Re-pinning from the current files and saving a fresh approval stands in for `vesk plugin
  // trust` run from elsewhere.
  auto trust_as_now = [&] {
    plugin::pin_programs(found, home);
    plugin::TrustStore store;
    store.approve(found);
    ASSERT_TRUE(plugin::save_trust_store(home, store));
  };
  trust_as_now();
  // `found` holds its own copy of the hook, so the pins set by trust_as_now are copied back into
  // `hook`.
  hook.pins = found.hooks[0].pins;
  ASSERT_EQ(hook.pins.size(), 1u);
  // The TrustFile is read again at each start, so the later runs see trust changes without a new
  // Hooks.
  HookEnvironment environment{{}, std::make_shared<plugin::TrustFile>(home)};
  const std::string refused = "failed: hook from plugin demo did not run: " + script.string() +
                              " changed since it was trusted — review it, then `vesk plugin trust demo`";
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, environment)), "ok: one");
  dir.write("p/check.sh", "echo two\n");
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, environment)), refused);
  trust_as_now();
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, environment)), "ok: two");
  dir.write("p/check.sh", "echo three\n");
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, environment)), refused);
  // An empty store revokes the trust, so content matching what was once trusted ("echo two") is
  // still refused.
  ASSERT_TRUE(plugin::save_trust_store(home, plugin::TrustStore{}));
  dir.write("p/check.sh", "echo two\n");
  EXPECT_EQ(describe(run_hook(hook, "{}", 60000, environment)), refused);
}

}  // namespace
}  // namespace vesk::hooks
