// The command line as a person meets it: the built `vesk` run as a child
// process, its exit status, standard output and standard error checked.
// Help pages are compared byte for byte with testdata/; run with
// VESK_UPDATE_GOLDEN=1 to rewrite them after a deliberate change.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

#include "e2e_support.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;
using vesk::e2e::read_file;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using vesk::e2e::Outcome;

// Each test gets a fresh temporary directory from tmp_, and run() starts the built binary there
// with a 30-second deadline, returning its status, standard output and standard error as one
// Outcome.
class Vesk : public ::testing::Test {
 protected:
  // Runs vesk with `args` in the temporary directory. Its home is always
  // inside that directory, so nothing is written to the real one.
  Outcome run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    // The vesk variables listed in kOwnVariables are removed, so settings from the developer's own
    // shell cannot change what a test sees.
    vesk::support::ProcessSpec spec;
    spec.argv.push_back(VESK_BINARY);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_;
    spec.env_remove = kOwnVariables;
    // No keychain here: the file layer keeps the credentials, without a
    // warning that the keychain is missing on every run.
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    // Caller pairs are appended after the defaults, so a test can add VESK_HOME, VESK_LOG or
    // NO_COLOR beside the fixed HOME and credential store.
    for (auto& kv : env) spec.env_set.push_back(std::move(kv));
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto result = vesk::support::run(std::move(spec), {}, limits);
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      // A failed start is recorded as a test failure, but the test carries on with an empty
      // Outcome instead of aborting.
      return {};
    }
    // A status that carries no exit code becomes -1, which matches none of the 0, 1, 2 or 126 the
    // tests expect.
    return Outcome{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  vesk::test_support::TempDir tmp_{"vesk-e2e"};
  // Declared after tmp_ so that tmp_ has made the directory before dir_ copies its path; members
  // initialise in declaration order.
  std::filesystem::path dir_ = tmp_.path();
};

struct GoldenCase {
  std::vector<std::string> args;
  std::string file;
};

TEST_F(Vesk, HelpPagesMatchTheGoldenFiles) {
  const std::vector<GoldenCase> cases = {
      {{"--help"}, "help_root.txt"},
      {{"-h"}, "help_root_short.txt"},
      {{"exec", "--help"}, "help_exec.txt"},
      {{"exec", "-h"}, "help_exec_short.txt"},
      {{"resume", "--help"}, "help_resume.txt"},
      {{"agent", "stdio", "--help"}, "help_agent_stdio.txt"},
      {{"login", "--help"}, "help_login.txt"},
      {{"mcp", "--help"}, "help_mcp.txt"},
      {{"mcp", "add", "--help"}, "help_mcp_add.txt"},
      {{"mcp", "add", "-h"}, "help_mcp_add_short.txt"},
      {{"mcp", "login", "--help"}, "help_mcp_login.txt"},
      {{"mcp", "remove", "--help"}, "help_mcp_remove.txt"},
      {{"plugin", "--help"}, "help_plugin.txt"},
      {{"plugin", "add", "--help"}, "help_plugin_add.txt"},
  };
  const bool update = std::getenv("VESK_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << c.file;
    EXPECT_EQ(o.err, "") << c.file;
    const std::filesystem::path golden = std::filesystem::path(VESK_TESTDATA_DIR) / c.file;
    // In update mode the golden file is rewritten from this run's output before the comparison, so
    // that comparison passes and only the status and stderr checks still test anything.
    if (update) std::ofstream(golden, std::ios::binary) << o.out;
    EXPECT_EQ(o.out, read_file(golden)) << c.file;
  }
}

TEST_F(Vesk, VersionAtTheRootOnly) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome o = run({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "vesk " VESK_VERSION "\n");
    EXPECT_EQ(o.err, "");
  }
  // --version is accepted only at the root; under a subcommand it is an unknown option and fails
  // as a usage error with status 2.
  EXPECT_EQ(run({"exec", "--version"}).status, 2);
}

TEST_F(Vesk, UsageErrorsExitTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"help"},
      {"exec", "--format"},
      {"exec", "--format", "JSON"},
      {"--reasoning-effort", "loud"},
      {"--sandbox", "Read-Only"},
      {"exec", "--approval", "on_request"},
      {"mcp", "login"},
      {"mcp", "add", "a", "b", "c"},
      {"mcp", "add", "a", "--transport", "HTTP"},
      {"exec", "one", "two"},
  };
  // Every malformed line must fail in the same shape: status 2, nothing on stdout, and stderr
  // opening with "error: " and holding a usage line. The exact message checked after the loop pins
  // the wording for one of them.
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args.front();
    EXPECT_EQ(o.out, "") << args.front();
    EXPECT_THAT(o.err, StartsWith("error: ")) << args.front();
    EXPECT_THAT(o.err, HasSubstr("\nUsage: vesk")) << args.front();
  }
  EXPECT_EQ(run({"--sandbox", "Read-Only"}).err,
            "error: invalid value 'Read-Only' for '--sandbox <SANDBOX>': `Read-Only` is not a sandbox mode; use "
            "read_only, workspace_write, or danger_full_access\n\nUsage: vesk [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(Vesk, CommandsThatNeedASubcommandPrintTheirHelpAsAUsageError) {
  // Each command is given without a subcommand, so its help lands on stderr as a usage error
  // instead of stdout with status 0.
  for (const char* command : {"agent", "mcp", "plugin"}) {
    const Outcome o = run({command});
    EXPECT_EQ(o.status, 2) << command;
    EXPECT_EQ(o.out, "") << command;
    EXPECT_THAT(o.err, HasSubstr(std::string("Usage: vesk ") + command + " [OPTIONS] <COMMAND>\n")) << command;
    EXPECT_THAT(o.err, HasSubstr("\nCommands:\n")) << command;
  }
}

TEST_F(Vesk, EnvironmentFallbacks) {
  // A bad value from the environment is a usage error like the option's...
  const Outcome bad = run({"mcp", "get", "missing"}, {{"VESK_SANDBOX", "sealed"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("(from VESK_SANDBOX): `sealed` is not a sandbox mode"));
  // ...unless the option itself is given, which wins.
  const Outcome flag_wins = run({"mcp", "get", "missing", "--sandbox", "read-only"}, {{"VESK_SANDBOX", "sealed"}});
  // Status 1 shows the command line's --sandbox value replaced the bad environment value; the
  // lowercase hyphenated spelling is accepted, unlike "Read-Only".
  EXPECT_EQ(flag_wins.status, 1);
  EXPECT_EQ(run({"mcp", "get", "missing"}, {{"VESK_REASONING_EFFORT", "loud"}}).status, 2);
  // With surrounding spaces and a capital letter the value still parses, since the run reaches the
  // missing-server error (1) and not a usage error (2).
  EXPECT_EQ(run({"mcp", "get", "missing"}, {{"VESK_REASONING_EFFORT", " High "}}).status, 1);
}

TEST_F(Vesk, SandboxLauncherArgument) {
  const Outcome launcher = run({"__vesk-sandbox", "sh", "-c", "true"});
  // The launcher exits 126 on any word it does not take as its own option, and runs nothing.
  EXPECT_EQ(launcher.status, 126);
  EXPECT_EQ(launcher.out, "");
  EXPECT_EQ(launcher.err, "vesk: sandbox launcher: unknown option `sh`\n");
  // It only ever stands in front of bwrap, whose options it knows.
  const Outcome nothing_held = run({"__vesk-sandbox", "--", "sh", "-c", "echo inside"});
  EXPECT_EQ(nothing_held.status, 126);
  EXPECT_EQ(nothing_held.out, "");
  // Words after "--" are checked as bwrap options, so a bare command given there is refused with
  // 126 before anything runs.
  EXPECT_EQ(nothing_held.err, "vesk: sandbox launcher: unknown bwrap option `-c`\n");

  // Only the exact first argument enters the launcher.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--cwd", "x", "__vesk-sandbox"}, {"__vesk-sandboxx"}, {"__VESK-SANDBOX"}}) {
    // Each of these lines puts the launcher word somewhere other than the exact first argument, so
    // the ordinary parser rejects it as an unexpected argument with status 2.
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args.back();
    EXPECT_THAT(o.err, HasSubstr("unexpected argument")) << args.back();
  }

  auto probe = vesk::support::run({.argv = {"bwrap", "--ro-bind", "/", "/", "true"}}, "", {});
  // Unlike the other checks above, the confined run needs a working bwrap, so the test ends here
  // as skipped when bwrap cannot bind a read-only root.
  if (!probe || !probe->status.success()) GTEST_SKIP() << "bwrap cannot run here";
  // The placeholder is there while bwrap runs the command, gone once the
  // launcher ends, and the launcher ends as the command did.
  const std::string held = (dir_ / "held").string();
  // Inside bwrap the shell prints "inside" only if the hold directory exists at that moment, then
  // exits 3; the launcher must pass that 3 on as its own status.
  const Outcome confined = run({"__vesk-sandbox", "--hold-dir", held, "--", "bwrap", "--ro-bind", "/", "/", "--",
                                "sh", "-c", "test -d " + held + " && echo inside; exit 3"});
  EXPECT_EQ(confined.status, 3);
  EXPECT_EQ(confined.out, "inside\n");
  EXPECT_EQ(confined.err, "");
  // Once the launcher has ended, the hold directory must be gone.
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST_F(Vesk, ErrorsReachTheEntryAsAReportWithStatusOne) {
  // A failing command shows only a report line starting "Error:" with status 1, with no usage
  // text, unlike the status-2 usage errors.
  const Outcome o = run({"mcp", "get", "missing"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: no MCP server named `missing` is configured\n");
}

TEST_F(Vesk, NonInteractiveCommandsLogOnStandardError) {
  // Matches the coloured form of a record: a dim timestamp with microseconds, a blue level and a
  // dim target, each wrapped in ANSI escape sequences, followed by the error line.
  const std::regex coloured(
      "\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m \x1b\\[34mDEBUG\x1b\\[0m "
      "\x1b\\[2mvesk_cli\x1b\\[0m: running mcp in [^\n]*\n"
      "Error: no MCP server named `missing` is configured\n");
  const std::regex plain(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z DEBUG vesk_cli: running mcp in [^\n]*\n"
      "Error: no MCP server named `missing` is configured\n");

  // Colour only on a terminal, and there unless NO_COLOR says otherwise.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool coloured_on_a_terminal;
  } cases[] = {
      {"NO_COLOR unset", {{"VESK_LOG", "debug"}}, true},
      {"NO_COLOR empty", {{"VESK_LOG", "debug"}, {"NO_COLOR", ""}}, true},
      {"NO_COLOR=1", {{"VESK_LOG", "vesk_cli=debug"}, {"NO_COLOR", "1"}}, false},
  };
  // Piped output must be plain in every case; only the terminal run differs, and there colour is
  // dropped only when NO_COLOR holds a non-empty value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome piped = run({"mcp", "get", "missing"}, c.env);
    EXPECT_TRUE(std::regex_match(piped.err, plain)) << piped.err;

    auto env = c.env;
    // PtySession does not go through run(), so the same HOME and file credential store are added
    // here by hand.
    env.insert(env.end(), {{"HOME", (dir_ / "user").string()}, {"VESK_CREDENTIAL_STORE", "file"}});
    vesk::test_support::PtySession on_terminal(
        {.argv = {VESK_BINARY, "mcp", "get", "missing"}, .cwd = dir_, .env_set = env, .env_remove = kOwnVariables});
    ASSERT_TRUE(on_terminal.started());
    ASSERT_TRUE(on_terminal.wait_exit().has_value());
    std::string shown = on_terminal.output();
    // The terminal turns each newline into "\r\n"; erasing the '\r' at each match gives back the
    // plain "\n" the patterns expect.
    for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
    EXPECT_TRUE(std::regex_match(shown, c.coloured_on_a_terminal ? coloured : plain)) << shown;
  }

  // One unreadable directive drops the whole filter to "warn".
  const Outcome fallback = run({"mcp", "get", "missing"}, {{"VESK_LOG", "debug,vesk_cli=loud"}});
  // With the filter dropped to warn the debug record is hidden and only the error line remains,
  // the same as with no VESK_LOG at all on the next line.
  EXPECT_EQ(fallback.err, "Error: no MCP server named `missing` is configured\n");
  EXPECT_EQ(run({"mcp", "get", "missing"}).err, "Error: no MCP server named `missing` is configured\n");
}

TEST_F(Vesk, EveryRecordCarriesItsComponentsTargetForTheFilter) {
  const std::pair<std::string, std::string> bad_store{"VESK_CREDENTIAL_STORE", "bogus"};
  // The filter turns everything off except the layered credential component at warn, so the
  // warning shows only if its record carries that exact target.
  const Outcome targeted = run({"doctor"}, {bad_store, {"VESK_LOG", "off,vesk_credentials::layered=warn"}, {"NO_COLOR", "1"}});
  EXPECT_THAT(targeted.err, HasSubstr(" WARN vesk_credentials::layered: unrecognized VESK_CREDENTIAL_STORE"));

  const Outcome silenced = run({"doctor"}, {bad_store, {"VESK_LOG", "warn,vesk_credentials=off"}});
  // Turning vesk_credentials off must hide both the store warning and anything mentioning the
  // keyring, so the whole credentials component answers to one target.
  EXPECT_THAT(silenced.err, Not(HasSubstr("VESK_CREDENTIAL_STORE")));
  EXPECT_THAT(silenced.err, Not(HasSubstr("keyring")));
}

TEST_F(Vesk, InteractiveCommandsLogToAPrivateFile) {
  const auto home = dir_ / "home";
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{}, "Error: the interactive interface needs a terminal; run `vesk exec` for scripts\n"},
      {{"resume"}, "Error: the interactive interface needs a terminal; run `vesk exec` for scripts\n"},
  };
  // With no arguments the interactive interface starts, and `resume` follows the same path;
  // without a terminal both refuse with status 1, and stderr holds only the refusal, not the debug
  // records.
  for (const auto& [args, message] : runs) {
    const Outcome o = run(args, {{"VESK_HOME", home.string()}, {"VESK_LOG", "debug"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, message);
  }
  // Refused before any session was built.
  EXPECT_FALSE(std::filesystem::exists(home / "sessions"));
  const auto log = home / "log" / "vesk.log";
  // The log directory is created owner-only (0700) and the file owner read-write (0600).
  EXPECT_EQ(mode_of(home / "log"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  const std::regex two_runs(
      "\\S+Z DEBUG vesk_cli: running tui in [^\n]*\n"
      "\\S+Z DEBUG vesk_cli: running resume in [^\n]*\n");
  // Both runs append to the one file, tui first and then resume, and nothing else is written to
  // it.
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, two_runs)) << text;
}

TEST_F(Vesk, LogHomeComesFromVeskHomeOrHome) {
  // An empty VESK_HOME counts as unset: the log goes under $HOME/.vesk.
  run({}, {{"VESK_HOME", ""}, {"VESK_LOG", "debug"}});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "user" / ".vesk" / "log" / "vesk.log"));
  // A relative one is taken against the process's directory, not --cwd.
  std::filesystem::create_directory(dir_ / "sub");
  // The process starts in dir_, so VESK_HOME "rel" resolves to dir_/rel even though -C points the
  // command at sub.
  run({"-C", "sub"}, {{"VESK_HOME", "rel"}, {"VESK_LOG", "debug"}});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rel" / "log" / "vesk.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub" / "rel"));
}

TEST_F(Vesk, AnUncreatableLogDirectoryLeavesLoggingOff) {
  const auto home = dir_ / "home";
  std::filesystem::create_directory(home);
  // A plain file stands where the log directory would go, so creating the directory fails.
  std::ofstream(home / "log") << "a file, not a directory";
  const Outcome o = run({}, {{"VESK_HOME", home.string()}, {"VESK_LOG", "debug"}});
  // The failed log directory adds nothing to stderr; the run ends with only the usual refusal.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: the interactive interface needs a terminal; run `vesk exec` for scripts\n");
}

TEST_F(Vesk, HelpWritesNoLogFile) {
  const auto home = dir_ / "home";
  EXPECT_EQ(run({"--help"}, {{"VESK_HOME", home.string()}}).status, 0);
  // Help ends before any setup, so not even VESK_HOME is created.
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(Vesk, StartupTraceIsSwitchedOnByPresence) {
  // The variable is set but empty, yet tracing turns on, because only its presence is checked.
  const Outcome traced = run({"doctor"}, {{"VESK_STARTUP_TRACE", ""}});
  const std::regex first_line("\\[startup\\] +[0-9.]+(s|ms|µs|ns) cli parsed\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(traced.err, first_line)) << traced.err;
  // The "[startup] " prefix is 10 bytes, so the text from there up to " cli parsed" is the padded
  // time field.
  const std::string time = traced.err.substr(10, traced.err.find(" cli parsed") - 10);
  EXPECT_GE(time.size(), 7u);  // padded to seven characters (µ takes two bytes)

  EXPECT_THAT(run({"doctor"}).err, Not(HasSubstr("[startup]")));
}

TEST_F(Vesk, StartupTraceMarksThePreludeInOrder) {
  const Outcome traced = run({"mcp", "list"}, {{"VESK_STARTUP_TRACE", ""}});
  // libcurl loads on a thread of its own, so its marks fall anywhere.
  std::istringstream lines(traced.err);
  std::string prelude;
  for (std::string line; std::getline(lines, line);) {
    // Lines with " libcurl: " are dropped before matching, so only the ordered prelude marks are
    // left.
    if (line.find(" libcurl: ") == std::string::npos) prelude += line + "\n";
  }
  // After the three marks in this order, any trailing lines may not contain '[', so no further
  // [startup] mark may follow.
  const std::regex marks(
      "\\[startup\\] +\\S+ cli parsed\n\\[startup\\] +\\S+ config loaded\n"
      "\\[startup\\] +\\S+ composed \\(first build\\)\n[^\\[]*");
  EXPECT_TRUE(std::regex_match(prelude, marks)) << traced.err;
  // Not on a terminal: no first-run dialogue.
  EXPECT_THAT(run({}, {{"VESK_STARTUP_TRACE", ""}}).err, Not(HasSubstr("first_run")));
}

}  // namespace
