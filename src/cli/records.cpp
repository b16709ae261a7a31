// Turns the parser's raw values into the records of cli/cli.hpp.
#include <fmt/core.h>

#include "cli/parsed.hpp"

namespace vesk::cli {
namespace {

using Fail = std::unexpected<std::string>;

// This wording is the text the tests compare against.
std::string missing(std::string_view id) {
  return fmt::format("the following required argument was not provided: {}", id);
}

// Fails the same way when the id is absent and when it was given with no values. When several
// values were given, the last one is taken.
std::expected<std::string, std::string> required(const ParsedLevel& level, std::string_view id) {
  if (auto value = level.one(id)) return std::move(*value);
  return Fail(missing(id));
}

// Searches in order and returns `nullptr` when the spec has no argument with this id.
const ArgSpec* find_arg(const CommandSpec& spec, std::string_view id) {
  for (const ArgSpec& arg : spec.args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// The member of a value set: the given word, else the definition's default.
template <class E, std::size_t N>
std::expected<E, std::string> word_value(const ParsedLevel& level, std::string_view id,
                                         const std::array<ValueWord, N>& words) {
  // Uses the given word, or else the spec's default. An empty default counts as none, and then the
  // argument is reported missing.
  std::optional<std::string> given = level.one(id);
  if (!given) {
    const ArgSpec* arg = find_arg(*level.spec, id);
    if (arg == nullptr || arg->default_value.empty()) return Fail(missing(id));
    given = std::string(arg->default_value);
  }
  // The word's index in `words` is cast straight to `E`, so the enum's members must be in the same
  // order as `words`. For example, the test expects `stdio` as the default transport.
  const int index = find_word(words, *given);
  if (index < 0) return Fail(fmt::format("invalid value '{}' for '{}'", *given, id));
  return static_cast<E>(index);
}

template <class E, std::size_t N>
std::expected<std::optional<E>, std::string> optional_word(const ParsedLevel& level, std::string_view id,
                                                           const std::array<ValueWord, N>& words) {
  // When the argument is absent, the result is an empty optional, not the spec's default. So `mcp
  // remove` without `--scope` has no scope, while `mcp add` falls back to its default.
  if (!level.has(id)) return std::optional<E>{};
  auto value = word_value<E>(level, id, words);
  if (!value) return Fail(value.error());
  return std::optional<E>(*value);
}

// Takes the last given value, or else `fallback`, with no check that the word is valid.
std::string text_or(const ParsedLevel& level, std::string_view id, std::string_view fallback) {
  if (auto value = level.one(id)) return std::move(*value);
  return std::string(fallback);
}

std::string no_subcommand() { return "a subcommand is required but one was not provided"; }
std::string unknown_subcommand(std::string_view name) {
  return fmt::format("the subcommand '{}' wasn't recognized", name);
}

// Wraps a payload builder's result into the variant that holds it.
template <class Variant, class T>
std::expected<Variant, std::string> as(std::expected<T, std::string> built) {
  // The error string passes through unchanged; only a success is wrapped into the variant.
  if (!built) return Fail(std::move(built.error()));
  return Variant(std::move(*built));
}

// Fails at the first problem, checked in this order: name, then transport, then scope. Neither
// `url` nor `command` is checked here, and the two are not checked against each other.
std::expected<McpAddArgs, std::string> build_mcp_add(const ParsedLevel& level) {
  McpAddArgs args;
  auto name = required(level, "name");
  if (!name) return Fail(name.error());
  args.name = std::move(*name);
  args.url = level.one("url");
  args.command = level.all("command");
  auto transport = word_value<McpTransportArg>(level, "transport", kMcpTransportWords);
  if (!transport) return Fail(transport.error());
  args.transport = *transport;
  auto scope = word_value<McpScope>(level, "scope", kMcpScopeWords);
  if (!scope) return Fail(scope.error());
  args.scope = *scope;
  args.env = level.all("env");
  args.headers = level.all("headers");
  // A flag counts as set only when its id has at least one value.
  args.force = level.has("force");
  args.no_login = level.has("no_login");
  return args;
}

template <class T>
std::expected<T, std::string> named(const ParsedLevel& level) {
  auto name = required(level, "name");
  if (!name) return Fail(name.error());
  return T{std::move(*name)};
}

}  // namespace

// Returns false both for an id that is absent and for one mapped to an empty list.
bool ParsedLevel::has(std::string_view id) const {
  auto it = values.find(id);
  return it != values.end() && !it->second.empty();
}

// The last value wins. For example, `--model a --model b` gives `b`.
std::optional<std::string> ParsedLevel::one(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Returns every value in the order given, or an empty vector when the id is absent.
std::vector<std::string> ParsedLevel::all(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end()) return {};
  return it->second;
}

// Chooses the action by the spec's name. A null `sub` means no subcommand was given.
std::expected<McpAction, std::string> build_mcp_action(const ParsedLevel* sub) {
  if (sub == nullptr) return Fail(no_subcommand());
  const ParsedLevel& level = *sub;
  const std::string_view name = level.spec->name;
  if (name == "add") return as<McpAction>(build_mcp_add(level));
  if (name == "list") return McpAction(McpList{});
  if (name == "login") return as<McpAction>(named<McpLogin>(level));
  if (name == "logout") return as<McpAction>(named<McpLogout>(level));
  if (name == "get") return as<McpAction>(named<McpGet>(level));
  // Only `remove` takes an optional scope; see `optional_word`.
  if (name == "remove") {
    auto target = required(level, "name");
    if (!target) return Fail(target.error());
    auto scope = optional_word<McpScope>(level, "scope", kMcpScopeWords);
    if (!scope) return Fail(scope.error());
    return McpAction(McpRemove{std::move(*target), *scope});
  }
  if (name == "disable") return as<McpAction>(named<McpDisable>(level));
  if (name == "enable") return as<McpAction>(named<McpEnable>(level));
  return Fail(unknown_subcommand(name));
}

std::expected<PluginAction, std::string> build_plugin_action(const ParsedLevel* sub) {
  if (sub == nullptr) return Fail(no_subcommand());
  const ParsedLevel& level = *sub;
  const std::string_view name = level.spec->name;
  if (name == "list") return PluginAction(PluginList{});
  if (name == "show") return as<PluginAction>(named<PluginShow>(level));
  if (name == "trust") return as<PluginAction>(named<PluginTrust>(level));
  if (name == "untrust") return as<PluginAction>(named<PluginUntrust>(level));
  if (name == "add") {
    auto source = required(level, "source");
    if (!source) return Fail(source.error());
    // The git ref and plugin name stay unset when they are not given.
    return PluginAction(PluginAdd{std::move(*source), level.one("git_ref"), level.one("plugin"), level.has("yes")});
  }
  // The name is optional here and is passed on as an optional.
  if (name == "update") return PluginAction(PluginUpdate{level.one("name")});
  if (name == "remove") return as<PluginAction>(named<PluginRemove>(level));
  return Fail(unknown_subcommand(name));
}

// Assumes `levels` holds at least the root level. Root options are parsed first, so a bad
// reasoning effort or sandbox value fails before the command is looked at.
std::expected<Cli, std::string> build_cli(const ParsedLine& line) {
  Cli cli;
  const ParsedLevel& root = line.levels.front();
  if (auto cwd = root.one("cwd")) cli.cwd = std::filesystem::path(std::move(*cwd));
  cli.provider = root.one("provider");
  cli.model = root.one("model");
  if (auto effort = root.one("reasoning_effort")) {
    auto parsed = protocol::parse_reasoning_effort(*effort);
    if (!parsed) return Fail(parsed.error());
    cli.reasoning_effort = *parsed;
  }
  if (auto sandbox = root.one("sandbox")) {
    auto parsed = parse_sandbox_mode(*sandbox);
    if (!parsed) return Fail(parsed.error());
    cli.sandbox = *parsed;
  }
  cli.instructions = root.one("instructions");
  if (auto memory = root.one("memory_dir")) cli.memory_dir = std::filesystem::path(std::move(*memory));
  cli.plan = root.has("plan");

  // With no subcommand, `command` is left unset, and `is_interactive` treats that as interactive.
  if (line.levels.size() < 2) return cli;
  const ParsedLevel& level = line.levels[1];
  // A third level exists only for commands with a nested subcommand: `agent`, `mcp` and `plugin`.
  const ParsedLevel* nested = line.levels.size() > 2 ? &line.levels[2] : nullptr;
  const std::string_view name = level.spec->name;
  if (name == "tui") {
    cli.command = TuiCommand{};
  } else if (name == "resume") {
    cli.command = ResumeArgs{level.one("session"), level.has("list"), level.has("last"), level.has("all")};
  } else if (name == "exec") {
    ExecArgs args;
    args.prompt = level.one("prompt");
    args.print_log_path = level.has("print_log_path");
    if (auto approval = level.one("approval")) {
      auto parsed = parse_approval(*approval);
      if (!parsed) return Fail(parsed.error());
      args.approval = *parsed;
    }
    auto format = word_value<ExecFormat>(level, "format", kExecFormatWords);
    if (!format) return Fail(format.error());
    args.format = *format;
    cli.command = std::move(args);
  } else if (name == "agent") {
    // `agent` accepts only `stdio` below it, and its MCP policy is read from that nested level.
    if (nested == nullptr) return Fail(no_subcommand());
    if (nested->spec->name != "stdio") return Fail(unknown_subcommand(nested->spec->name));
    auto policy = word_value<McpPolicy>(*nested, "mcp_policy", kMcpPolicyWords);
    if (!policy) return Fail(policy.error());
    cli.command = AgentTransport{*policy};
  } else if (name == "login") {
    // `login`, `logout` and `models` share the same fallback vendor word.
    cli.command = LoginArgs{text_or(level, "vendor", "zozi"), level.has("device_code")};
  } else if (name == "logout") {
    cli.command = LogoutCommand{VendorArgs{text_or(level, "vendor", "zozi")}};
  } else if (name == "models") {
    cli.command = ModelsCommand{VendorArgs{text_or(level, "vendor", "zozi")}};
  } else if (name == "doctor") {
    cli.command = DoctorCommand{};
  } else if (name == "mcp") {
    auto action = build_mcp_action(nested);
    if (!action) return Fail(action.error());
    cli.command = std::move(*action);
  } else if (name == "plugin") {
    auto action = build_plugin_action(nested);
    if (!action) return Fail(action.error());
    cli.command = std::move(*action);
  } else {
    return Fail(unknown_subcommand(name));
  }
  return cli;
}

// True for no command, `tui` and `resume`; every other command counts as not interactive.
bool is_interactive(const std::optional<Command>& command) {
  return !command.has_value() || std::holds_alternative<TuiCommand>(*command) ||
         std::holds_alternative<ResumeArgs>(*command);
}

}  // namespace vesk::cli
