/*
 * Drives parse_command_line from start to end through a map-backed environment. It checks either
 * the resulting Cli or the ParserExit returned for help, the version and usage errors. parse adds
 * the program name and returns the raw result. parsed, command_of, mcp_action and plugin_action
 * each record a failure and return an empty value when the shape is wrong, so a bad case fails its
 * test without ending the run. Error texts are compared whole where the exact wording is the
 * point, and by prefix or substring elsewhere.
 */
#include "cli/parse.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::string>;

// The lambda captures env by reference. It is used only during the call, while the caller's map is
// still alive.
std::expected<Cli, ParserExit> parse(std::vector<std::string> words, const Env& env = {}) {
  words.insert(words.begin(), "vesk");
  return parse_command_line(words, [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Returning an empty Cli after ADD_FAILURE lets the expectations that follow still run and report.
Cli parsed(std::vector<std::string> words, const Env& env = {}) {
  auto result = parse(words, env);
  if (!result) {
    ADD_FAILURE() << "parse failed (" << result.error().status << "): " << result.error().err;
    return {};
  }
  return std::move(*result);
}

// Returns a default T, after recording a failure, when there is no command or it holds another
// alternative.
template <class T>
T command_of(const Cli& cli) {
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << "unexpected command";
    return T{};
  }
  return std::get<T>(*cli.command);
}

template <class T>
T mcp_action(const Cli& cli) {
  auto action = command_of<McpAction>(cli);
  if (!std::holds_alternative<T>(action)) {
    ADD_FAILURE() << "unexpected mcp action";
    return T{};
  }
  return std::get<T>(action);
}

template <class T>
T plugin_action(const Cli& cli) {
  auto action = command_of<PluginAction>(cli);
  if (!std::holds_alternative<T>(action)) {
    ADD_FAILURE() << "unexpected plugin action";
    return T{};
  }
  return std::get<T>(action);
}

// An empty line means no command; every option is absent or false, and the session is interactive.
TEST(ParseCommandLine, NoArgumentsMeansNoCommand) {
  Cli cli = parsed({});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_FALSE(cli.plan);
  EXPECT_FALSE(cli.model.has_value());
  EXPECT_TRUE(is_interactive(cli.command));
}

// tui is hidden from the help but still parses. resume also counts as interactive, while doctor
// does not.
TEST(ParseCommandLine, HiddenTuiIsStillAccepted) {
  Cli cli = parsed({"tui"});
  command_of<TuiCommand>(cli);
  EXPECT_TRUE(is_interactive(cli.command));
  EXPECT_TRUE(is_interactive(parsed({"resume"}).command));
  EXPECT_FALSE(is_interactive(parsed({"doctor"}).command));
}

// The same option in four places: before the subcommand, right after it, after the positional, and
// joined with '='. Each one must land in cli.model.
TEST(ParseCommandLine, GlobalOptionIsTheSameBeforeOrAfterTheSubcommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"--model", "m", "exec", "p"},
      {"exec", "--model", "m", "p"},
      {"exec", "p", "--model", "m"},
      {"exec", "p", "--model=m"},
  };
  for (const auto& line : lines) {
    Cli cli = parsed(line);
    EXPECT_EQ(cli.model, "m");
    EXPECT_EQ(command_of<ExecArgs>(cli).prompt, "p");
  }
}

// The root options bound on the nested `mcp remove` app. The short -C fills cwd, and the
// hyphenated sandbox word is accepted.
TEST(ParseCommandLine, GlobalOptionsWorkInsideNestedCommands) {
  Cli cli = parsed({"mcp", "remove", "srv", "--plan", "-C", "dir", "--sandbox", "read-only"});
  EXPECT_TRUE(cli.plan);
  EXPECT_EQ(cli.cwd, std::filesystem::path("dir"));
  EXPECT_EQ(cli.sandbox, SandboxMode::read_only);
  EXPECT_EQ(mcp_action<McpRemove>(cli).name, "srv");
}

// Each root option fills its own field. The relative --memory-dir stays relative, because the
// parser does not resolve paths.
TEST(ParseCommandLine, EveryGlobalOptionFillsItsField) {
  Cli cli = parsed({"-C", "/w", "--provider", "p", "--model", "m", "--reasoning-effort", "low", "--sandbox",
                    "danger-full-access", "--instructions", "be terse", "--memory-dir", "mem", "--plan"});
  EXPECT_EQ(cli.cwd, std::filesystem::path("/w"));
  EXPECT_EQ(cli.provider, "p");
  EXPECT_EQ(cli.model, "m");
  EXPECT_EQ(cli.reasoning_effort, protocol::ReasoningEffort::low);
  EXPECT_EQ(cli.sandbox, SandboxMode::danger_full_access);
  EXPECT_EQ(cli.instructions, "be terse");
  EXPECT_EQ(cli.memory_dir, std::filesystem::path("mem"));
  EXPECT_TRUE(cli.plan);
}

// collect walks from the deepest command upward, so exec's value b replaces the root's a.
TEST(ParseCommandLine, DeeperGlobalOptionWins) {
  EXPECT_EQ(parsed({"--model", "a", "exec", "--model", "b"}).model, "b");
}

// The sandbox reader accepts both the underscore and the hyphen spelling of each mode.
TEST(ParseCommandLine, SandboxWords) {
  const std::vector<std::pair<std::string, SandboxMode>> cases = {
      {"read_only", SandboxMode::read_only},
      {"read-only", SandboxMode::read_only},
      {"workspace_write", SandboxMode::workspace_write},
      {"workspace-write", SandboxMode::workspace_write},
      {"danger_full_access", SandboxMode::danger_full_access},
      {"danger-full-access", SandboxMode::danger_full_access},
  };
  for (const auto& [word, mode] : cases) EXPECT_EQ(parsed({"--sandbox", word}).sandbox, mode) << word;
}

// on-failure is still accepted, and with no --approval the optional stays empty rather than taking
// a default.
TEST(ParseCommandLine, ApprovalWords) {
  const std::vector<std::pair<std::string, ApprovalPolicy>> cases = {
      {"on-request", ApprovalPolicy::on_request}, {"accept-edits", ApprovalPolicy::accept_edits},
      {"auto", ApprovalPolicy::auto_},           {"on-failure", ApprovalPolicy::on_failure},
      {"never", ApprovalPolicy::never},
  };
  for (const auto& [word, policy] : cases) {
    EXPECT_EQ(command_of<ExecArgs>(parsed({"exec", "--approval", word})).approval, policy) << word;
  }
  EXPECT_FALSE(command_of<ExecArgs>(parsed({"exec"})).approval.has_value());
}

// Surrounding spaces and capitals are dropped, and the hyphenated spelling maps to xhigh.
TEST(ParseCommandLine, ReasoningEffortIsTrimmedAndLowercased) {
  const std::vector<std::pair<std::string, protocol::ReasoningEffort>> cases = {
      {" HIGH ", protocol::ReasoningEffort::high},
      {"x-high", protocol::ReasoningEffort::xhigh},
      {"ultra", protocol::ReasoningEffort::ultra},
  };
  for (const auto& [word, effort] : cases) {
    EXPECT_EQ(parsed({"--reasoning-effort", word}).reasoning_effort, effort) << word;
  }
}

// Usage errors end with status 2, the message on standard error and nothing
// on standard output.
struct UsageErrorCase {
  std::vector<std::string> words;
  Env env;
  std::string err;
};

// The whole standard-error text is compared: the message, a blank line, the usage line of the
// command reached, and the help hint. The cases cover an unknown option with its tip, a missing
// value rewritten from CLI11's text, reader refusals that quote the raw value, a value set, an
// environment value naming its variable, an extra positional, a missing positional and a command
// that needs a subcommand.
TEST(ParseCommandLine, UsageErrorsSayWhatIsWrong) {
  const std::vector<UsageErrorCase> cases = {
      {{"--bogus"},
       {},
       "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'\n\n"
       "Usage: vesk [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n"},
      {{"exec", "--model"},
       {},
       "error: a value is required for '--model <MODEL>' but none was supplied\n\n"
       "Usage: vesk exec [OPTIONS] [PROMPT]\n\nFor more information, try '--help'.\n"},
      {{"--reasoning-effort", " Loud "},
       {},
       "error: invalid value ' Loud ' for '--reasoning-effort <REASONING_EFFORT>': reasoning effort must be one of "
       "low, medium, high, xhigh, max, ultra; got `loud`\n\nUsage: vesk [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"--sandbox", "READ_ONLY"},
       {},
       "error: invalid value 'READ_ONLY' for '--sandbox <SANDBOX>': `READ_ONLY` is not a sandbox mode; use "
       "read_only, workspace_write, or danger_full_access\n\nUsage: vesk [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"exec", "--approval", "on_request"},
       {},
       "error: invalid value 'on_request' for '--approval <APPROVAL>': unknown approval policy `on_request`; "
       "expected on-request, accept-edits, auto, or never (`on-failure` is accepted for compatibility)\n\n"
       "Usage: vesk exec [OPTIONS] [PROMPT]\n\nFor more information, try '--help'.\n"},
      {{"exec", "--format", "JSON"},
       {},
       "error: invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: text, json]\n\n"
       "Usage: vesk exec [OPTIONS] [PROMPT]\n\nFor more information, try '--help'.\n"},
      {{"doctor"},
       {{"VESK_SANDBOX", "sealed"}},
       "error: invalid value 'sealed' for '--sandbox <SANDBOX>' (from VESK_SANDBOX): `sealed` is not a sandbox "
       "mode; use read_only, workspace_write, or danger_full_access\n\nUsage: vesk doctor [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"exec", "a", "b"},
       {},
       "error: unexpected argument 'b' found\n\nUsage: vesk exec [OPTIONS] [PROMPT]\n\n"
       "For more information, try '--help'.\n"},
      {{"mcp", "login"},
       {},
       "error: the following required arguments were not provided:\n  <NAME>\n\n"
       "Usage: vesk mcp login [OPTIONS] <NAME>\n\nFor more information, try '--help'.\n"},
      {{"mcp", "--plan"},
       {},
       "error: 'vesk mcp' requires a subcommand but one was not provided\n"
       "  [subcommands: add, list, login, logout, get, remove, disable, enable]\n\n"
       "Usage: vesk mcp [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
  };
  // Each case must end with status 2 and nothing on standard output.
  for (const auto& c : cases) {
    auto result = parse(c.words, c.env);
    ASSERT_FALSE(result.has_value()) << c.words.front();
    EXPECT_EQ(result.error().status, 2);
    EXPECT_EQ(result.error().out, "");
    EXPECT_EQ(result.error().err, c.err);
  }
}

// Each line must be refused as a usage error. Only the status and the "error: " prefix are checked
// here, not the wording. The lines include flags given a value with '=', a required option value
// that is missing, and a word after `--` that finds no slot.
TEST(ParseCommandLine, MoreUsageErrors) {
  const std::vector<std::vector<std::string>> lines = {
      {"help"},
      {"mcp", "help"},
      {"exec", "-V"},
      {"resume", "a", "b"},
      {"mcp", "add", "a", "b", "c"},
      {"mcp", "add", "a", "--transport", "HTTP"},
      {"mcp", "add", "a", "-e"},
      {"agent", "stdio", "--mcp-policy", "everything"},
      {"plugin", "add"},
      {"doctor", "extra"},
      {"doctor", "--", "extra"},
      {"exec", "--", "a", "b"},
      {"--cwd"},
      {"--plan=false"},
      {"exec", "--print-log-path=yes"},
  };
  for (const auto& line : lines) {
    auto result = parse(line);
    ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(line);
    EXPECT_EQ(result.error().status, 2) << ::testing::PrintToString(line);
    EXPECT_THAT(result.error().err, StartsWith("error: ")) << ::testing::PrintToString(line);
  }
}

// A text value must be valid UTF-8, but -C reads a path, so the invalid byte reaches cwd
// unchanged.
TEST(ParseCommandLine, TextValuesMustBeUtf8ButPathsNeedNot) {
  auto bad = parse({"--model", "m\xff"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 2);
  EXPECT_THAT(bad.error().err, HasSubstr("invalid UTF-8"));

  EXPECT_EQ(parsed({"-C", "dir\xff"}).cwd, std::filesystem::path("dir\xff"));
}

// The expected model and sandbox in the Cli; nullopt means the field must stay absent.
struct EnvCase {
  std::vector<std::string> words;
  Env env;
  std::optional<std::string> model;
  std::optional<SandboxMode> sandbox;
};

// A variable fills an absent option, and the command line wins even when the option comes after a
// subcommand. An empty variable counts as unset. A bad VESK_SANDBOX is never read when --sandbox
// is given, because apply_environment skips options that are already present.
TEST(ParseCommandLine, EnvironmentFillsAbsentOptionsAndTheCommandLineWins) {
  const std::vector<EnvCase> cases = {
      {{}, {{"VESK_MODEL", "env-model"}}, "env-model", std::nullopt},
      {{"--model", "flag-model"}, {{"VESK_MODEL", "env-model"}}, "flag-model", std::nullopt},
      {{"exec", "--model", "flag-model"}, {{"VESK_MODEL", "env-model"}}, "flag-model", std::nullopt},
      {{}, {{"VESK_MODEL", ""}}, std::nullopt, std::nullopt},
      {{}, {{"VESK_SANDBOX", "read-only"}}, std::nullopt, SandboxMode::read_only},
      {{"--sandbox", "workspace-write"}, {{"VESK_SANDBOX", "bad"}}, std::nullopt, SandboxMode::workspace_write},
  };
  for (const auto& c : cases) {
    Cli cli = parsed(c.words, c.env);
    EXPECT_EQ(cli.model, c.model);
    EXPECT_EQ(cli.sandbox, c.sandbox);
  }

  // The remaining root variables, all at once. 'MAX' shows that environment values go through the
  // same reader as command-line values.
  Cli all = parsed({}, {{"VESK_PROVIDER", "p"},
                        {"VESK_REASONING_EFFORT", "MAX"},
                        {"VESK_INSTRUCTIONS", "persona"},
                        {"VESK_MEMORY_DIR", "/mem"}});
  EXPECT_EQ(all.provider, "p");
  EXPECT_EQ(all.reasoning_effort, protocol::ReasoningEffort::max);
  EXPECT_EQ(all.instructions, "persona");
  EXPECT_EQ(all.memory_dir, std::filesystem::path("/mem"));
}

// Checks the defaults of exec, both spellings of the format option, and positional prompts.
TEST(ParseCommandLine, ExecArguments) {
  ExecArgs defaults = command_of<ExecArgs>(parsed({"exec"}));
  EXPECT_FALSE(defaults.prompt.has_value());
  EXPECT_FALSE(defaults.print_log_path);
  EXPECT_EQ(defaults.format, ExecFormat::text);

  ExecArgs json = command_of<ExecArgs>(parsed({"exec", "--output-format", "json", "--print-log-path", "hi"}));
  EXPECT_EQ(json.format, ExecFormat::json);
  EXPECT_TRUE(json.print_log_path);
  EXPECT_EQ(json.prompt, "hi");

  EXPECT_EQ(command_of<ExecArgs>(parsed({"exec", "--format", "json"})).format, ExecFormat::json);
  // After `--` a word that looks like an option is the prompt; so is a command name.
  EXPECT_EQ(command_of<ExecArgs>(parsed({"exec", "--", "-x"})).prompt, "-x");
  // A word after the subcommand is never a second subcommand, so 'doctor' here becomes the prompt.
  EXPECT_EQ(command_of<ExecArgs>(parsed({"exec", "doctor"})).prompt, "doctor");
}

// login, logout and models fall back to a default vendor when none is given, and --device-code is
// off unless it is passed.
TEST(ParseCommandLine, VendorDefaults) {
  LoginArgs login = command_of<LoginArgs>(parsed({"login"}));
  EXPECT_EQ(login.vendor, "zozi");
  EXPECT_FALSE(login.device_code);
  LoginArgs device = command_of<LoginArgs>(parsed({"login", "codex", "--device-code"}));
  EXPECT_EQ(device.vendor, "codex");
  EXPECT_TRUE(device.device_code);
  EXPECT_EQ(command_of<LogoutCommand>(parsed({"logout", "codex"})).args.vendor, "codex");
  EXPECT_EQ(command_of<ModelsCommand>(parsed({"models"})).args.vendor, "zozi");
  command_of<DoctorCommand>(parsed({"doctor"}));
}

// resume's flags and its session word can all be given together without conflict.
TEST(ParseCommandLine, ResumeTakesEverythingWithoutConflicts) {
  ResumeArgs args = command_of<ResumeArgs>(parsed({"resume", "abc", "--list", "--last", "--all"}));
  EXPECT_EQ(args.session, "abc");
  EXPECT_TRUE(args.list);
  EXPECT_TRUE(args.last);
  EXPECT_TRUE(args.all);
}

// agent requires a subcommand. Given alone, it prints its help page to standard error with status
// 2 instead of an error message.
TEST(ParseCommandLine, AgentNeedsItsTransport) {
  auto alone = parse({"agent"});
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().status, 2);
  EXPECT_EQ(alone.error().out, "");
  EXPECT_THAT(alone.error().err, StartsWith("Serve the Agent Client Protocol on stdin and stdout, for an editor\n"));

  EXPECT_EQ(command_of<AgentTransport>(parsed({"agent", "stdio"})).mcp_policy, McpPolicy::merge);
  EXPECT_EQ(command_of<AgentTransport>(parsed({"agent", "stdio", "--mcp-policy", "client-only"})).mcp_policy,
            McpPolicy::client_only);
}

// The words after `--` go to the trailing command argument, including words that look like
// options. Without `--`, a second word fills the url positional instead, and the command stays
// empty.
TEST(ParseCommandLine, McpAddTakesTheCommandAfterTheSeparator) {
  McpAddArgs git = mcp_action<McpAddArgs>(parsed({"mcp", "add", "git", "--", "uvx", "mcp-server-git"}));
  EXPECT_EQ(git.name, "git");
  EXPECT_FALSE(git.url.has_value());
  EXPECT_EQ(git.command, (std::vector<std::string>{"uvx", "mcp-server-git"}));
  EXPECT_EQ(git.transport, McpTransportArg::stdio);
  EXPECT_EQ(git.scope, McpScope::user);
  EXPECT_TRUE(git.env.empty());
  EXPECT_TRUE(git.headers.empty());
  EXPECT_FALSE(git.force);
  EXPECT_FALSE(git.no_login);

  McpAddArgs postgres = mcp_action<McpAddArgs>(parsed({"mcp", "add", "postgres", "-e", "DATABASE_URL=${DATABASE_URL}",
                                                       "--", "npx", "-y", "@modelcontextprotocol/server-postgres"}));
  EXPECT_EQ(postgres.env, (std::vector<std::string>{"DATABASE_URL=${DATABASE_URL}"}));
  EXPECT_EQ(postgres.command, (std::vector<std::string>{"npx", "-y", "@modelcontextprotocol/server-postgres"}));

  McpAddArgs no_separator = mcp_action<McpAddArgs>(parsed({"mcp", "add", "git", "uvx"}));
  EXPECT_EQ(no_separator.url, "uvx");
  EXPECT_TRUE(no_separator.command.empty());
}

// Repeated options take every value in order of appearance, whether the short or the long spelling
// is used.
TEST(ParseCommandLine, McpAddRepeatedOptionsKeepTheirOrder) {
  McpAddArgs args = mcp_action<McpAddArgs>(
      parsed({"mcp", "add", "api", "https://h/mcp", "-e", "A=1", "--env", "B=2", "-H", "X: 1", "--header", "Y: 2",
              "--transport", "http", "--scope", "project", "--force", "--no-login"}));
  EXPECT_EQ(args.url, "https://h/mcp");
  EXPECT_EQ(args.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(args.headers, (std::vector<std::string>{"X: 1", "Y: 2"}));
  EXPECT_EQ(args.transport, McpTransportArg::http);
  EXPECT_EQ(args.scope, McpScope::project);
  EXPECT_TRUE(args.force);
  EXPECT_TRUE(args.no_login);
}

// remove's --scope has no default, so it stays unset unless it is given.
TEST(ParseCommandLine, McpActions) {
  command_of<McpAction>(parsed({"mcp", "list"}));
  EXPECT_EQ(mcp_action<McpLogin>(parsed({"mcp", "login", "s"})).name, "s");
  EXPECT_EQ(mcp_action<McpLogout>(parsed({"mcp", "logout", "s"})).name, "s");
  EXPECT_EQ(mcp_action<McpGet>(parsed({"mcp", "get", "s"})).name, "s");
  EXPECT_EQ(mcp_action<McpDisable>(parsed({"mcp", "disable", "s"})).name, "s");
  EXPECT_EQ(mcp_action<McpEnable>(parsed({"mcp", "enable", "s"})).name, "s");
  McpRemove plain = mcp_action<McpRemove>(parsed({"mcp", "remove", "postgres"}));
  EXPECT_EQ(plain.name, "postgres");
  EXPECT_FALSE(plain.scope.has_value());
  EXPECT_EQ(mcp_action<McpRemove>(parsed({"mcp", "remove", "postgres", "--scope", "project"})).scope,
            McpScope::project);
}

// update's plugin name is optional, and add's optional settings stay unset unless they are given.
TEST(ParseCommandLine, PluginActions) {
  command_of<PluginAction>(parsed({"plugin", "list"}));
  EXPECT_EQ(plugin_action<PluginShow>(parsed({"plugin", "show", "p"})).name, "p");
  EXPECT_EQ(plugin_action<PluginTrust>(parsed({"plugin", "trust", "p"})).name, "p");
  EXPECT_EQ(plugin_action<PluginUntrust>(parsed({"plugin", "untrust", "p"})).name, "p");
  EXPECT_EQ(plugin_action<PluginRemove>(parsed({"plugin", "remove", "p"})).name, "p");
  EXPECT_FALSE(plugin_action<PluginUpdate>(parsed({"plugin", "update"})).name.has_value());
  EXPECT_EQ(plugin_action<PluginUpdate>(parsed({"plugin", "update", "p"})).name, "p");

  PluginAdd bare = plugin_action<PluginAdd>(parsed({"plugin", "add", "./dir"}));
  EXPECT_EQ(bare.source, "./dir");
  EXPECT_FALSE(bare.git_ref.has_value());
  EXPECT_FALSE(bare.plugin.has_value());
  EXPECT_FALSE(bare.yes);
  PluginAdd full =
      plugin_action<PluginAdd>(parsed({"plugin", "add", "https://g/x.git", "--git-ref", "v1", "--plugin", "p", "--yes"}));
  EXPECT_EQ(full.git_ref, "v1");
  EXPECT_EQ(full.plugin, "p");
  EXPECT_TRUE(full.yes);
}

// The version answers on standard output with status 0, from either spelling of the flag.
TEST(ParseCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  auto version = parse({"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().out, "vesk 0.1.37\n");
  EXPECT_EQ(parse({"-V"}).error().out, "vesk 0.1.37\n");

  auto exec_help = parse({"exec", "--help"});
  ASSERT_FALSE(exec_help.has_value());
  EXPECT_EQ(exec_help.error().status, 0);
  EXPECT_EQ(exec_help.error().err, "");
  EXPECT_THAT(exec_help.error().out, StartsWith("Run one prompt to completion and print the reply\n"));
  // The root options are bound on exec as well, so they appear in its help.
  for (const char* option : {"-C, --cwd <CWD>", "--provider <PROVIDER>", "--model <MODEL>",
                             "--reasoning-effort <REASONING_EFFORT>", "--sandbox <SANDBOX>",
                             "--instructions <INSTRUCTIONS>", "--memory-dir <PATH>", "--plan"}) {
    EXPECT_THAT(exec_help.error().out, HasSubstr(option));
  }
  // -h before the subcommand still shows the subcommand's help.
  EXPECT_THAT(parse({"-h", "exec"}).error().out, StartsWith("Run one prompt"));
  // Help wins over an option it cannot read yet.
  EXPECT_EQ(parse({"--sandbox", "bogus", "--help"}).error().status, 0);
}

// -h shows the short descriptions and --help the long ones. The example commands appear under
// both.
TEST(ParseCommandLine, ShortAndLongDescriptions) {
  EXPECT_THAT(parse({"mcp", "login", "-h"}).error().out, StartsWith("Sign in to a remote server, in a browser\n\n"));
  EXPECT_THAT(parse({"mcp", "login", "--help"}).error().out,
              StartsWith("Sign in to a remote server, in a browser.\n\nOnly ever run because a person asked"));
  EXPECT_THAT(parse({"plugin", "add", "--help"}).error().out,
              HasSubstr("Scoped to this one command, naming this one source."));
  EXPECT_THAT(parse({"plugin", "add", "-h"}).error().out, Not(HasSubstr("Scoped to this one command")));
  for (const char* flag : {"-h", "--help"}) {
    EXPECT_THAT(parse({"mcp", "add", flag}).error().out,
                HasSubstr("  vesk mcp add --scope project github -- npx -y @modelcontextprotocol/server-github\n"));
  }
}

// A value set shows each word with its description and then its default. remove's --scope has no
// default, so no default line is printed for it.
TEST(ParseCommandLine, ValueSetsShowTheirWordsAndDefaults) {
  const std::string add = parse({"mcp", "add", "--help"}).error().out;
  EXPECT_THAT(add, HasSubstr("          Possible values:\n"
                             "          - stdio: Run a program here and speak over its stdin and stdout\n"
                             "          - http: Connect to a URL with the streamable HTTP transport\n"
                             "          - sse: Connect to a URL with the older HTTP+SSE transport\n"
                             "\n"
                             "          [default: stdio]\n"));
  EXPECT_THAT(add, HasSubstr("[default: user]"));
  const std::string remove = parse({"mcp", "remove", "--help"}).error().out;
  EXPECT_THAT(remove, HasSubstr("- project:"));
  EXPECT_THAT(remove, Not(HasSubstr("[default:")));
}

}  // namespace
}  // namespace vesk::cli
