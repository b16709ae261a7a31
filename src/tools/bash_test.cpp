/*
 * Tests for the bash tool: how a finished or background result renders and serializes, the order
 * and cutting in combine_output, how the description and approval follow the sandbox, the argument
 * schema, and live runs in more than one sandbox mode. A few helpers build a sandbox, a dynamic
 * tool and a call context, and most tests drive the tool through ToolHarness. A test that needs a
 * confining sandbox skips itself when sandbox_of gives back null. The last tests cover the
 * background registry through a fake, a seccomp filter that could not be made, and
 * bash_unsandboxed.
 */
#include "tools/bash.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "sandbox/seccomp_filter.hpp"
#include "tools/bash_unsandboxed.hpp"
#include "tests/support/eventually.hpp"
#include "tools/file_tool_harness.hpp"

namespace vesk::tools::bash {
namespace {

using nlohmann::ordered_json;
using sandbox::SandboxMode;
using std::chrono::steady_clock;
using testing::ToolHarness;

// Sets a launcher only when the build defines VESK_TEST_LAUNCHER; otherwise the default
// LaunchSettings are used.
sandbox::LaunchSettings settings() {
  sandbox::LaunchSettings s;
#ifdef VESK_TEST_LAUNCHER
  s.launcher = VESK_TEST_LAUNCHER;
#endif
  return s;
}

// Gives back nullptr when Sandbox::create fails. Callers that need confinement take null to mean
// commands cannot be confined on this machine.
sandbox::SandboxPtr sandbox_of(SandboxMode mode, bool network = false, bool auto_approve = true) {
  sandbox::SandboxPolicy p;
  p.mode = mode;
  p.network_access = network;
  p.auto_approve_bash = auto_approve;
  auto s = sandbox::Sandbox::create(p, std::nullopt, settings());
  return s ? *s : nullptr;
}

// With tasks left null, a background call gets background_unavailable from Bash::run.
std::shared_ptr<tool::ToolDyn> bash_tool(sandbox::SandboxPtr s, std::shared_ptr<BackgroundTasks> tasks = nullptr) {
  return tool::into_dyn(Bash(std::move(s), std::move(tasks)));
}

// `limit` becomes time_limit_ms, so the foreground budget is min(timeout_ms or 120000, limit or
// 600000).
tool::ToolCallContext context(const ToolHarness& h, std::optional<std::uint64_t> limit = std::nullopt,
                              vesk::support::CancelToken cancel = {}) {
  return tool::ToolCallContext{limit, protocol::ToolCallId("c"), h.dir.abs(), std::move(cancel)};
}

// The pattern is a regular expression written so that it does not match the
// command line of the shell that runs pgrep.
bool pgrep_finds(const std::string& pattern) {
  // std::system returns 0 only when pgrep matched some process. A pattern like "sleep 31[.]25"
  // matches "sleep 31.25" but not the text "31[.]25" in pgrep's own command line.
  return std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) == 0;
}

// Each case goes through combine_output with nothing told. For {"a","b\n"}, stdout gives "a", and
// stderr is not empty while the text lacks a line end, so '\n' goes between them: "a\nb\n". The
// byte 0xFF decodes lossily to U+FFFD (EF BF BD). Any non-zero code, -1 included, adds "[exit N]".
TEST(BashOutput, TextsAndJsonForms) {
  struct Case {
    std::string out, err;
    int code;
    std::string rendered;
  };
  const Case cases[] = {
      {"", "", 0, "(no output)"},
      {"", "", 3, "(no output)\n[exit 3]"},
      {"a", "b\n", 0, "a\nb\n"},
      {"a\n", "b", 0, "a\nb"},
      {"", "b\n", 0, "b\n"},
      {"x", "", -1, "x\n[exit -1]"},
      {"\xff", "", 0, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    BashOutput o{combine_output(c.out, c.err, c.code)};
    EXPECT_EQ(std::get<protocol::ContentBlock::Text>(o.render()[0].value).text, c.rendered);
  }
  vesk::support::json::Writer w;
  write_json(w, BashOutput{combine_output("", "", 3)});
  // A completed result writes exit_code, output and truncated, in that order.
  EXPECT_EQ(w.text(), R"({"exit_code":3,"output":"","truncated":false})");
  vesk::support::json::Writer bg;
  write_json(bg, BashOutput{BashOutput::Background{"t1"}});
  EXPECT_EQ(bg.text(), R"({"task_id":"t1"})");
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(BashOutput{BashOutput::Background{"t1"}}.render()[0].value).text,
            "started t1 in the background — read it with `task_output`, stop it with `kill_task`");
}

// 70000 bytes exceed the 65536-byte cap. The ASCII text is cut at exactly 65536 and the note is
// appended after it.
TEST(BashOutput, LongOutputIsCutWithTheNote) {
  auto done = combine_output(std::string(70000, 'x'), "", 0);
  EXPECT_TRUE(done.truncated);
  EXPECT_EQ(done.output, std::string(65536, 'x') + "\n\u2026 output truncated");
}

// What the sandbox told of a run comes first, so that no cut takes it, and
// the note of a cut always comes last.
TEST(BashOutput, TheSandboxesWordIsKeptAndTheNoteComesLast) {
  const std::string note = "\n\u2026 output truncated";
  const std::string told = "vesk: sandbox: .git/config changed during the run:\n+x\n";
  struct Case {
    std::string name, out, err, told, output;
  };
  // What is told counts against the cap. With long stdout, only 65536 - told.size() x's are kept
  // and stderr "e\n" is lost entirely. With long stderr, "o" plus its separating '\n' take 2 more
  // bytes.
  const Case cases[] = {
      {"short, with the sandbox's word", "a", "b\n", told, told + "a\nb\n"},
      {"the word without its line end", "a", "", "vesk: sandbox: stopped", "vesk: sandbox: stopped\na"},
      {"long stdout", std::string(70000, 'x'), "e\n", told, told + std::string(65536 - told.size(), 'x') + note},
      {"long stderr", "o", std::string(70000, 'e'), told,
       told + "o\n" + std::string(65536 - told.size() - 2, 'e') + note},
      {"long, nothing told", "", std::string(70000, 'e'), "", std::string(65536, 'e') + note},
  };
  for (const auto& c : cases) {
    auto done = combine_output(c.out, c.err, 0, c.told);
    // Truncated is expected exactly when the output ends with the note.
    EXPECT_EQ(done.truncated, c.output.ends_with(note)) << c.name;
    EXPECT_EQ(done.output, c.output) << c.name;
  }
  EXPECT_EQ(printable_report("vesk: a\n+\tb \x1b]52;c;eA==\x07\r\n"), "vesk: a\n+\tb \\u{1b}]52;c;eA==\\u{7}\\r\n");
}

// danger_full_access is not confined, so it gets the bare description, and ByPolicy because only
// other unconfined modes need a person. read_only with network on still says there is no network,
// because network counts only under workspace_write. Auto-approve under workspace_write gives
// Never; without it, ByPolicy.
TEST(Bash, DescriptionAndApprovalFollowTheSandbox) {
  const std::string base =
      "Run a shell command from the workspace root. Returns stdout and stderr combined, plus the exit code when it is "
      "non-zero. Long output is truncated, so pipe through `head` when you expect a lot. Set `background` for "
      "anything long-lived — a dev server, a watch, a long build — to get a task id back immediately instead of "
      "blocking the turn.";
  auto paragraph = [](const std::string& clause) {
    return "\n\nCommands run in a sandbox: " + clause +
           ". When a command fails because of that — \"Operation not permitted\", \"Permission denied\", or a network "
           "error — and it genuinely needs more, rerun it with `bash_unsandboxed`, which requires review first "
           "(automatic in Auto mode, otherwise by a person).";
  };
  const std::string write_clause =
      "writes are allowed only inside the workspace and the temporary directory; `git add` and `git commit` work, but "
      "Git hooks and configuration are read-only";
  struct Case {
    SandboxMode mode;
    bool network, auto_approve;
    std::string description;
    tool::ApprovalRequirement approval;
  };
  const Case cases[] = {
      {SandboxMode::danger_full_access, false, true, base, tool::ApprovalRequirement::ByPolicy},
      {SandboxMode::read_only, true, true, base + paragraph("nothing may be written; there is no network access"),
       tool::ApprovalRequirement::ByPolicy},
      {SandboxMode::workspace_write, false, true, base + paragraph(write_clause + "; there is no network access"),
       tool::ApprovalRequirement::Never},
      {SandboxMode::workspace_write, true, false, base + paragraph(write_clause), tool::ApprovalRequirement::ByPolicy},
  };
  for (const auto& c : cases) {
    auto s = sandbox_of(c.mode, c.network, c.auto_approve);
    // GTEST_SKIP returns from the whole test, so later cases are not checked either.
    if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
    ToolHarness h(bash_tool(s));
    EXPECT_EQ(h.tool->description({}), c.description);
    EXPECT_EQ(h.tool->capabilities().approval, c.approval);
    // Arguments that are not an object are expected to get the same approval as capabilities(),
    // since call_approval ignores its arguments.
    EXPECT_EQ(h.approval(ordered_json::array({1, 2})), c.approval);
    // The ceiling, kCeilingMs, is reported as the tool's timeout whatever the mode.
    EXPECT_EQ(h.tool->capabilities().timeout_ms, 600000u);
  }
}

TEST(Bash, SchemaNamesTheThreeArguments) {
  ToolHarness h(bash_tool(sandbox_of(SandboxMode::danger_full_access)));
  const ordered_json schema = *h.tool->input_schema();
  EXPECT_EQ(schema["title"], "BashArgs");
  // Only command is required: timeout_ms is optional and background is defaulted.
  EXPECT_EQ(schema["required"], ordered_json::array({"command"}));
  EXPECT_EQ(schema["properties"]["timeout_ms"]["format"], "uint64");
  EXPECT_EQ(schema["properties"]["background"]["default"], false);
}

// The run's behaviour, unconfined and confined alike.
class BashRun : public ::testing::TestWithParam<SandboxMode> {
 protected:
  void SetUp() override {
    sandbox_ = sandbox_of(GetParam());
    if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  }
  sandbox::SandboxPtr sandbox_;
};

TEST_P(BashRun, ReturnsOutputAndExitCode) {
  ToolHarness h(bash_tool(sandbox_));
  // "a" from stdout, a '\n' inserted before the unterminated stderr "b", then "\n[exit 3]".
  EXPECT_EQ(h.rendered({{"command", "printf a; printf b >&2; exit 3"}}), "a\nb\n[exit 3]");
  EXPECT_EQ(h.rendered({{"command", "true"}}), "(no output)");
  // 70000 generated bytes exceed the cap, so the result is marked truncated.
  EXPECT_EQ(h.value({{"command", "head -c 70000 /dev/zero | tr '\\0' x"}})["truncated"], true);
}

// The background sleep keeps the pipes open after the shell exits. The drain grace of 200 ms ends
// the read, so the call returns well under a second.
TEST_P(BashRun, BackgroundChildHoldingThePipesDoesNotHoldTheCall) {
  ToolHarness h(bash_tool(sandbox_));
  const auto start = steady_clock::now();
  EXPECT_EQ(h.rendered({{"command", "sleep 30 & echo hi"}}), "hi\n");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_P(BashRun, TimeoutEndsTheWholeGroup) {
  ToolHarness h(bash_tool(sandbox_));
  // Durations unique to this instance: the other modes' instances run at the
  // same time in other processes, and pgrep must not see their sleeps.
  const int mode = static_cast<int>(GetParam());
  const auto start = steady_clock::now();
  // The smaller of the argument and the context's limit is the budget.
  auto out = h.tool->call(context(h, 300), vesk::support::JsonValue(ordered_json{
                                                {"command", fmt::format("sleep 31.25{0} & sleep 31.5{0}; echo never", mode)},
                                                {"timeout_ms", 1000000}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "timed out after 300ms");
  // Far below the sleeps' 31 s, with room for a loaded machine.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));
  // The group gets a grace period before KILL; wait for it, not for a fixed time.
  const auto gone = [&](const std::string& pattern) {
    // Polls up to 100 times at 100 ms, about 10 s, before giving the result.
    for (int i = 0; i < 100 && pgrep_finds(pattern); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !pgrep_finds(pattern);
  };
  EXPECT_TRUE(gone(fmt::format("sleep 31[.]25{}", mode)));
  EXPECT_TRUE(gone(fmt::format("sleep 31[.]5{}", mode)));
}

TEST_P(BashRun, ZeroBudgetTimesOutAtOnce) {
  ToolHarness h(bash_tool(sandbox_));
  // min(0, 600000) = 0, so the run times out immediately.
  EXPECT_EQ(h.error({{"command", "sleep 5"}, {"timeout_ms", 0}}), "timed out after 0ms");
}

// The budget is the command's own time: waiting longer than it for the
// turn's snapshot (a staging of many files) leaves all of it to the command.
TEST_P(BashRun, TheBudgetStartsWhenTheCommandDoes) {
  ToolHarness h(bash_tool(sandbox_));
  tool::ToolCallContext ctx = context(h);
  // The snapshot stage takes 2000 ms, longer than the 1500 ms budget. The call is still expected
  // to succeed and print "ran".
  ctx.snapshot_staged = [](const vesk::support::CancelToken&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return true;
  };
  auto out = h.tool->call(ctx, vesk::support::JsonValue(ordered_json{{"command", "echo ran"}, {"timeout_ms", 1500}}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->value)["output"], "ran\n");
}

TEST_P(BashRun, CancellingTheTurnStopsTheRunningCommand) {
  ToolHarness h(bash_tool(sandbox_));
  const int mode = static_cast<int>(GetParam());
  // The turn is cancelled once the command is known to run.
  vesk::support::CancelSource turn;
  // Waits up to 600 × 50 ms = 30 s for "started", then cancels whether or not it appeared.
  std::thread canceller([&] {
    for (int i = 0; i < 600 && !h.dir.exists("started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    turn.cancel();
  });
  const auto start = steady_clock::now();
  auto out = h.tool->call(
      context(h, std::nullopt, turn.token()),
      vesk::support::JsonValue(ordered_json{{"command", fmt::format("touch started; sleep 32.75{}", mode)}}));
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<tool::ToolError::Cancelled>());
  EXPECT_TRUE(h.dir.exists("started"));
  // Far below the 32.75 s sleep, showing the cancel ended the run rather than the sleep.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  const std::string pattern = fmt::format("sleep 32[.]75{}", mode);
  // Same bounded 10 s wait as in the timeout test, for the killed group to disappear.
  for (int i = 0; i < 100 && pgrep_finds(pattern); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pgrep_finds(pattern));
}

TEST_P(BashRun, VendorKeysAreWithheld) {
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ToolHarness h(bash_tool(sandbox_));
  // ${VAR:-none} prints "none" when the key variable is unset or empty, and ${HOME:+home} prints
  // "home" when HOME is set. The child should lose the key but keep HOME.
  EXPECT_EQ(h.rendered({{"command", "echo ${OPENAI_API_KEY:-none}; echo ${HOME:+home}"}}), "none\nhome\n");
  ::unsetenv("OPENAI_API_KEY");
}

// read_only is not among the modes; the cancel test here writes a file named started. Each
// instance is named by mode_name.
INSTANTIATE_TEST_SUITE_P(Modes, BashRun,
                         ::testing::Values(SandboxMode::danger_full_access, SandboxMode::workspace_write),
                         [](const auto& info) { return std::string(sandbox::mode_name(info.param)); });

TEST(Bash, SignalEndsWithMinusOne) {
  ToolHarness h(bash_tool(sandbox_of(SandboxMode::danger_full_access)));
  // Killed by a signal, the shell has no exit code, so the code becomes -1.
  EXPECT_EQ(h.value({{"command", "kill -9 $$"}})["exit_code"], -1);
}

TEST(Bash, ReadOnlySandboxStopsAWriteButTheCallSucceeds) {
  auto s = sandbox_of(SandboxMode::read_only);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  ToolHarness h(bash_tool(s));
  // The refused write shows up in the output and a non-zero exit code, not as a tool error.
  auto value = h.value({{"command", "touch made.txt"}});
  EXPECT_NE(value["exit_code"], 0);
  EXPECT_NE(value["output"].get<std::string>().find("Read-only file system"), std::string::npos);
}

// A protected file replaced from outside stops the run, and the sandbox's
// word on it reaches the model however much the command printed, with the
// note of the cut last, and the person as vesk's own notice, whatever the
// model makes of it: the changed lines escaped, nothing the command printed.
TEST(Bash, StoppedRunIsToldAfterLongOutput) {
  auto s = sandbox_of(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  ToolHarness h(bash_tool(s));
  // A git repository gives the sandbox a protected .git/config to watch.
  ASSERT_EQ(std::system(("git init -q '" + h.dir.path().string() + "'").c_str()), 0);
  const auto config = h.dir.path() / ".git/config";
  std::vector<std::string> notices;
  auto ctx = context(h);
  ctx.notify_person = [&](std::string text) { notices.push_back(std::move(text)); };
  // The call runs on another thread so the test can change .git/config while the command loops.
  auto call = std::async(std::launch::async, [&] {
    return h.tool->call(ctx, vesk::support::JsonValue(ordered_json{
                                 {"command",
                                  "head -c 70000 /dev/zero | tr '\\0' o; head -c 70000 /dev/zero | tr '\\0' e >&2; "
                                  "echo 'vesk: sandbox: nothing changed' >&2; "
                                  "touch started; while [ ! -e stop ]; do sleep 0.01; done"}}));
  });
  ASSERT_TRUE(vesk::test_support::eventually([&] { return h.dir.exists("started"); }));
  // Writing to .new and renaming replaces .git/config, rather than editing it in place; the new
  // text holds raw ESC and BEL bytes.
  std::ofstream(std::filesystem::path(config) += ".new") << "[user]\n\tname = y\n\x1b]52;c;ZXZpbA==\x07\n";
  std::filesystem::rename(std::filesystem::path(config) += ".new", config);
  // Should the stop not come, the command ends by itself and the test fails.
  if (!vesk::test_support::eventually([&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                      std::chrono::seconds(30))) {
    std::ofstream(h.dir.path() / "stop");
  }
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().message();
  const auto value = *result->value;
  const auto output = value["output"].get<std::string>();
  // The run was stopped, so there is no exit code and -1 is reported.
  EXPECT_EQ(value["exit_code"], -1);
  EXPECT_EQ(value["truncated"], true);
  EXPECT_TRUE(output.ends_with("\n\u2026 output truncated")) << output;
  // The told text leads the output even though both streams together went far over the cap.
  EXPECT_TRUE(output.starts_with("vesk: sandbox: .git/config was replaced")) << output;
  EXPECT_NE(output.find("vesk: sandbox: .git/config changed during the run:\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\n+\\u{1b}]52;c;ZXZpbA==\\u{7}\n"), std::string::npos) << output;
  // No raw ESC survives anywhere: the escaped report is the only form of those bytes.
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
  EXPECT_NE(output.find("check them before you run git here\n"), std::string::npos) << output;
  // tell_person stripped the first "vesk: " prefix and trailing line ends, so the notice starts
  // with "sandbox:" and ends without '\n'.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("sandbox: .git/config was replaced")) << notices[0];
  EXPECT_NE(notices[0].find("\nvesk: sandbox: .git/config changed during the run:\n+[user]\n+\tname = y\n"),
            std::string::npos)
      << notices[0];
  EXPECT_NE(notices[0].find("\n+\\u{1b}]52;c;ZXZpbA==\\u{7}\n"), std::string::npos) << notices[0];
  EXPECT_TRUE(notices[0].ends_with("check them before you run git here")) << notices[0];
  // The forged stderr line never reaches the notice, which comes only from the run report.
  EXPECT_EQ(notices[0].find("nothing changed"), std::string::npos) << notices[0];
}

// What a command prints, vesk's words included, is never a notice.
TEST(Bash, ACommandCannotSpeakAsTheSandbox) {
  // The command alone prints the sandbox's wording on stderr; with nothing told, tell_person sends
  // no notice.
  auto s = sandbox_of(SandboxMode::workspace_write);
  if (!s) GTEST_SKIP() << "bwrap cannot confine commands here";
  ToolHarness h(bash_tool(s));
  std::vector<std::string> notices;
  auto ctx = context(h);
  ctx.notify_person = [&](std::string text) { notices.push_back(std::move(text)); };
  auto result = h.tool->call(ctx, vesk::support::JsonValue(ordered_json{
                                      {"command", "echo 'vesk: sandbox: .git/config changed during the run:' >&2"}}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(notices.empty());
}

// Records the command and working directory of each spawn, then gives back the set refusal or else
// "task-7".
class FakeTasks : public BackgroundTasks {
 public:
  std::expected<std::string, BackgroundRefusal> spawn(const std::string& command, const std::filesystem::path& cwd,
                                                      std::function<void(std::string)> = {}) override {
    last_command = command;
    last_cwd = cwd;
    if (refusal) return std::unexpected(*refusal);
    return "task-7";
  }
  std::optional<BackgroundRefusal> refusal;
  std::string last_command;
  std::filesystem::path last_cwd;
};

TEST(Bash, BackgroundGoesToTheRegistry) {
  auto s = sandbox_of(SandboxMode::danger_full_access);
  ToolHarness none(bash_tool(s));
  EXPECT_EQ(none.error({{"command", "x"}, {"background", true}}),
            "background_unavailable: this session has no background task registry");

  auto tasks = std::make_shared<FakeTasks>();
  ToolHarness h(bash_tool(s, tasks));
  // timeout_ms is ignored in the background and the result carries only the task id.
  EXPECT_EQ(h.value({{"command", "npm run dev"}, {"background", true}, {"timeout_ms", 5}}),
            (ordered_json{{"task_id", "task-7"}}));
  EXPECT_EQ(tasks->last_command, "npm run dev");
  EXPECT_EQ(tasks->last_cwd, std::filesystem::path(h.dir.str()));
  // A refusal carrying a limit of 4 names that count in its message.
  tasks->refusal = BackgroundRefusal{4, ""};
  EXPECT_EQ(h.error({{"command", "x"}, {"background", true}}),
            "background_refused: 4 background commands are already running — kill one first");
  // Without a limit and without sandbox_refused, the error text goes into the generic spawn
  // failure.
  tasks->refusal = BackgroundRefusal{std::nullopt, "no such file"};
  EXPECT_EQ(h.error({{"command", "x"}, {"background", true}}), "background_refused: spawning the shell failed: no such file");
}

// A filter that could not be made is the reason the command did not start; a
// descriptor table full at the first confined command is one way to get there.
TEST(Bash, FilterThatCouldNotBeMadeIsTheReasonGiven) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers check memory through a pipe of their own, which the full
  // descriptor table refuses them: they would report a fault that is not there.
  GTEST_SKIP() << "the sanitizers need the descriptors this test takes away";
#endif
  // dup(0) finds the lowest free descriptor; with the soft limit set to it, no descriptor is left.
  // cached_seccomp_program(false) then runs with the table full. The limit is restored, and the
  // next command is expected to be refused with the kept failure.
  if (!sandbox_of(SandboxMode::workspace_write)) GTEST_SKIP() << "bwrap cannot confine commands here";
  // The threadsafe style re-runs the test binary for the child, so the filter cache starts empty
  // there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the filter is made once and kept for the process.
  EXPECT_EXIT(
      {
        auto s = sandbox_of(SandboxMode::workspace_write);
        ToolHarness h(bash_tool(s));
        rlimit was{};
        ::getrlimit(RLIMIT_NOFILE, &was);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit full = was;
        full.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &full);
        (void)sandbox::cached_seccomp_program(false);
        ::setrlimit(RLIMIT_NOFILE, &was);
        std::fprintf(stderr, "[%s]\n", h.error({{"command", "echo ran"}}).c_str());
        std::fflush(stderr);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[sandbox_refused: cannot confine the command: could not make a memory file: too many open files\\]");
}

// The escalated tool asks for OutsideSandbox approval for any arguments and requires a
// justification.
TEST(BashUnsandboxed, AlwaysAsksAndRunsUnconfined) {
  ToolHarness h(tool::into_dyn(escalate::BashUnsandboxed(settings())));
  EXPECT_EQ(h.tool->id(), "bash_unsandboxed");
  for (const ordered_json& args : {ordered_json::object(), ordered_json(3), ordered_json{{"command", "ls"}}}) {
    EXPECT_EQ(h.approval(args), tool::ApprovalRequirement::OutsideSandbox);
  }
  EXPECT_EQ(h.tool->capabilities().approval, tool::ApprovalRequirement::OutsideSandbox);
  EXPECT_EQ((*h.tool->input_schema())["required"], ordered_json::array({"command", "justification"}));
  EXPECT_EQ(h.error({{"command", "ls"}}), "invalid arguments for `bash_unsandboxed`: missing field `justification`");

  // Outside the writable roots: refused under bash, done here.
  const std::string outside = "/var/tmp/vesk-unsandboxed-" + std::to_string(::getpid());
  const std::string cmd = "touch " + outside + " && echo ok";
  // Even with background set, the rendered text is the command's own output, so this call ran in
  // the foreground.
  EXPECT_EQ(h.rendered({{"command", cmd}, {"justification", "test"}, {"background", true}}), "ok\n");
  std::filesystem::remove(outside);
  // The same write is checked under a confined bash only when such a sandbox can be made here.
  if (auto confined = sandbox_of(SandboxMode::workspace_write)) {
    ToolHarness b(bash_tool(confined));
    EXPECT_NE(b.value({{"command", cmd}})["exit_code"], 0);
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

}  // namespace
}  // namespace vesk::tools::bash
