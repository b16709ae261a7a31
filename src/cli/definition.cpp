/*
 * Describes the whole `vesk` command line as data. Small builders (`flag`, `option`, `value_set`,
 * `positional`, `command`) each fill only the fields their kind uses, and per-command functions
 * combine them into subtrees. `build()` hangs those subtrees under a root whose own args are the
 * global options. `definition()` builds that tree once and hands out the same reference every
 * time, and `display_name` renders one argument the way errors name it.
 */
#include "cli/definition.hpp"

#include <string>
#include <utility>

namespace vesk::cli {
namespace {

// Sets only what a flag needs; `value_name` and `reader` keep their defaults. With `long_help`
// left empty, `--help` falls back to the one-line `help`, so callers pass `long_help` only when
// there is a second paragraph.
ArgSpec flag(std::string_view id, std::string_view long_name, std::string_view help,
             std::string_view long_help = {}) {
  ArgSpec a;
  a.id = id;
  a.kind = ArgKind::flag;
  a.long_name = long_name;
  a.help = help;
  a.long_help = long_help;
  return a;
}

// Every option that is not a value set reads free text unless a stricter reader is given; `--cwd`
// and `--memory-dir` ask for `path`, so their bytes are taken as the operating system gives them.
ArgSpec option(std::string_view id, std::string_view long_name, std::string_view value_name, std::string_view help,
               ValueReader reader = ValueReader::text) {
  ArgSpec a;
  a.id = id;
  a.kind = ArgKind::option;
  a.long_name = long_name;
  a.value_name = value_name;
  a.help = help;
  a.reader = reader;
  return a;
}

// Templated on N so a `ValueWord` array of any length can be passed. The spec keeps a span, not a
// copy, so the array must outlive the spec; every caller here passes a named `k...Words` table.
template <std::size_t N>
ArgSpec value_set(std::string_view id, std::string_view long_name, std::string_view value_name,
                  const std::array<ValueWord, N>& words, std::string_view default_value, std::string_view help = {}) {
  // Built on `option` so a value set is an ordinary option to the parser, distinguished only by
  // `ValueReader::value_set`, which accepts exactly one of `words`.
  ArgSpec a = option(id, long_name, value_name, help, ValueReader::value_set);
  a.words = words;
  // May be empty, meaning no default: `mcp remove --scope` passes `{}` so that omitting it
  // searches both files, as its help says.
  a.default_value = default_value;
  return a;
}

// `required` changes more than validation. `display_name` shows `<NAME>` for a required positional
// and `[URL]` for an optional one.
ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help, bool required) {
  ArgSpec a;
  a.id = id;
  a.kind = ArgKind::positional;
  a.value_name = value_name;
  a.help = help;
  a.required = required;
  return a;
}

CommandSpec command(std::string_view name, std::string_view about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = name;
  c.about = about;
  // Moved in as given; the vector's order is the order help prints the arguments.
  c.args = std::move(args);
  return c;
}

// These become the root command's args, which every command at every depth accepts and shows.
// Several set `env`, so the variable supplies the value whenever the option is absent from the
// command line.
std::vector<ArgSpec> global_options() {
  ArgSpec cwd = option("cwd", "cwd", "CWD", "Directory to work in. Defaults to the current directory",
                       ValueReader::path);
  // Gives `--cwd` the short form `-C`; the other global options have no short form.
  cwd.short_name = 'C';

  ArgSpec provider = option("provider", "provider", "PROVIDER", "Provider route to use, overriding configuration");
  provider.env = "VESK_PROVIDER";

  ArgSpec model = option("model", "model", "MODEL", "Model to use, overriding configuration");
  model.env = "VESK_MODEL";

  ArgSpec effort = option("reasoning_effort", "reasoning-effort", "REASONING_EFFORT",
                          "How hard the model should think: `low`, `medium`, `high`, `xhigh`, or `max`. Overrides "
                          "configuration; omitted, the vendor's own default stands, which is not the same as asking "
                          "for the least on offer",
                          ValueReader::reasoning_effort);
  effort.env = "VESK_REASONING_EFFORT";

  ArgSpec sandbox = option("sandbox", "sandbox", "SANDBOX",
                           "How tightly commands are confined: `read_only`, `workspace_write`, or "
                           "`danger_full_access` (kebab-case works too). Overrides configuration. It is the "
                           "operator's own command line, so it may name any mode; an ACP client may later narrow "
                           "it, never widen it",
                           ValueReader::sandbox_mode);
  sandbox.env = "VESK_SANDBOX";

  ArgSpec instructions = option("instructions", "instructions", "INSTRUCTIONS",
                                "A persona for this run: who the agent is and how it should behave. It leads the "
                                "system prompt, ahead of the project's own `AGENTS.md`, so a repository still has "
                                "the last word on how it wants to be worked on");
  // Under `--help` this replaces `help` entirely rather than following it, which is why its first
  // paragraph restates the one-line text.
  instructions.long_help =
      "A persona for this run: who the agent is and how it should behave. It leads the system prompt, ahead of the "
      "project's own `AGENTS.md`, so a repository still has the last word on how it wants to be worked on.\n"
      "\n"
      "A flag rather than only a configuration field because one installation may drive several named agents at "
      "once, each with its own character — that is a property of the run, not of the machine. Long text is easier "
      "to pass as `VESK_INSTRUCTIONS`.";
  instructions.env = "VESK_INSTRUCTIONS";

  ArgSpec memory = option("memory_dir", "memory-dir", "PATH",
                          "Directory holding this agent's persistent memory, overriding the `[memory] dir` "
                          "configuration. A flag as well as a field because one installation may drive several "
                          "named agents, each with its own memory. A relative path is taken against the current "
                          "directory. Unset, and with nothing configured, memory is off",
                          ValueReader::path);
  memory.env = "VESK_MEMORY_DIR";

  ArgSpec plan = flag("plan", "plan",
                      "Start in plan mode: research and propose, editing nothing but the plan file, until the plan "
                      "is approved. A startup flag rather than a configuration field because plan mode is about the "
                      "task in front of you, not about how this machine is set up");

  // The order here is the order help lists the global options.
  return {cwd, provider, model, effort, sandbox, instructions, memory, plan};
}

CommandSpec resume_command() {
  ArgSpec list = flag("list", "list", "List what can be resumed instead of resuming anything",
                      "List what can be resumed instead of resuming anything.\n"
                      "\n"
                      "Shows only sessions started in the current directory; pass `--all` to see every session "
                      "under every directory.");
  // The session positional is optional, so `vesk resume` alone needs no argument. `--list`,
  // `--last` and `--all` adjust what is shown or picked instead.
  return command("resume", "Reopen a previous session and keep talking",
                 {
                     positional("session", "SESSION",
                                "Which session — the short id `--list` prints, or any prefix of the full one. The "
                                "most recent conversation if omitted",
                                false),
                     list,
                     flag("last", "last", "Resume the current directory's most recent session"),
                     flag("all", "all",
                          "Cover every directory's sessions, not just the current one — and include sessions nobody "
                          "said anything in"),
                 });
}

CommandSpec exec_command() {
  ArgSpec approval = option("approval", "approval", "APPROVAL",
                            "Override the approval policy for this run: `on-request` or `never`. The old "
                            "`on-failure` spelling remains accepted for compatibility",
                            ValueReader::approval);
  // `exec` runs without a person. Its help therefore explains that a call needing approval is
  // refused unless `never` is passed.
  approval.long_help =
      "Override the approval policy for this run: `on-request` or `never`. The old `on-failure` spelling remains "
      "accepted for compatibility.\n"
      "\n"
      "`exec` has nobody to ask, so a call needing approval is refused. Pass `never` for CI, where the confinement "
      "is the sandbox rather than a person.";

  // The default is the word for `ExecFormat::text`, so `exec` prints text when `--format` is
  // absent.
  ArgSpec format = value_set("format", "format", "FORMAT", kExecFormatWords, word(ExecFormat::text),
                             "Output format: `text` (default) or `json`");
  // A second long name, so `--output-format json` and `--format json` are accepted as the same
  // option.
  format.alias = "output-format";
  format.long_help =
      "Output format: `text` (default) or `json`.\n"
      "\n"
      "`json` emits a single JSON object on stdout with the fields `text`, `stopReason`, and `usage`. Progress lines "
      "always go to stderr so a caller can separate them from the machine-readable result.";

  return command("exec", "Run one prompt to completion and print the reply",
                 {
                     positional("prompt", "PROMPT", "The prompt. Reads stdin when omitted", false),
                     flag("print_log_path", "print-log-path", "Print the rollout log path on completion"),
                     approval,
                     format,
                 });
}

CommandSpec agent_command() {
  CommandSpec agent = command("agent", "Serve the Agent Client Protocol on stdin and stdout, for an editor");
  // `vesk agent` by itself is not runnable; a transport subcommand must follow, and `stdio` is the
  // only one defined here.
  agent.requires_subcommand = true;
  agent.subcommands.push_back(
      command("stdio", "Speak ACP over stdin and stdout. The transport every editor uses today",
              {value_set("mcp_policy", "mcp-policy", "MCP_POLICY", kMcpPolicyWords, word(McpPolicy::merge),
                         "Which MCP definitions may enter ACP sessions")}));
  return agent;
}

// Shared by `login`, `logout` and `models`. The vendor is optional and becomes `"zozi"` when
// omitted, so each of these commands works with no argument.
ArgSpec vendor_positional(std::string_view help) {
  ArgSpec vendor = positional("vendor", "VENDOR", help, false);
  vendor.default_value = "zozi";
  return vendor;
}

// Attached to `mcp add` as `after_help`, printed below the options under both `-h` and `--help`.
// Kept as one constant so the examples stay out of the builder.
constexpr std::string_view kMcpAddExamples =
    "Examples:\n"
    "  # A local server: everything after `--` is the command vesk runs\n"
    "  vesk mcp add git -- uvx mcp-server-git\n"
    "\n"
    "  # ... with environment it needs, forwarded from your own shell\n"
    "  vesk mcp add postgres -e DATABASE_URL='${DATABASE_URL}' -- npx -y @modelcontextprotocol/server-postgres\n"
    "\n"
    "  # A remote server\n"
    "  vesk mcp add --transport http vercel https://mcp.vercel.com\n"
    "\n"
    "  # ... with a header, keeping the token out of the file\n"
    "  vesk mcp add --transport http api https://mcp.example.com/mcp --header 'Authorization: Bearer ${API_TOKEN}'\n"
    "\n"
    "  # Written into the project instead of your own directory. A server configured\n"
    "  # there is the repository's, so it is held back until it is trusted.\n"
    "  vesk mcp add --scope project github -- npx -y @modelcontextprotocol/server-github";

CommandSpec mcp_command() {
  CommandSpec mcp = command("mcp", "Manage the MCP servers vesk offers the model as tools");
  mcp.requires_subcommand = true;

  // Built field by field because no helper makes the `trailing` kind. It collects the words after
  // `--`, and `display_name` shows it as `[COMMAND]...`.
  ArgSpec command_words;
  command_words.id = "command";
  command_words.kind = ArgKind::trailing;
  command_words.value_name = "COMMAND";
  command_words.help = "The program to run, for a stdio server. Everything after `--`";

  ArgSpec env = option("env", "env", "ENV",
                       "`KEY=VALUE` passed to a stdio server. A `${VAR}` in the value is read from your environment "
                       "when the server starts, so the file holds the reference and never the secret. Repeatable");
  // `-e` and `-H` (below) are short forms. `repeated` makes each occurrence add one value, so `-e
  // A=1 -e B=2` yields two entries.
  env.short_name = 'e';
  env.repeated = true;
  ArgSpec header = option("headers", "header", "HEADERS",
                          "`Name: value` sent with every request to a remote server. `${VAR}` is read the same way. "
                          "Repeatable");
  header.short_name = 'H';
  header.repeated = true;

  // The args are listed in the order help shows them. `url` and the trailing command are both
  // optional because which one applies depends on `--transport`, whose default is stdio.
  CommandSpec add = command(
      "add", "Configure a server",
      {
          positional("name", "NAME", "What the server is called. Its tools are offered under this name", true),
          positional("url", "URL", "The URL, for `--transport http` or `--transport sse`", false),
          command_words,
          value_set("transport", "transport", "TRANSPORT", kMcpTransportWords, word(McpTransportArg::stdio)),
          value_set("scope", "scope", "SCOPE", kMcpScopeWords, word(McpScope::user)),
          env,
          header,
          flag("force", "force", "Replace an existing server of this name without being asked"),
          flag("no_login", "no-login", "Do not offer to sign in to a remote server after adding it"),
      });
  add.after_help = kMcpAddExamples;

  // A lambda rather than one shared value so each subcommand's vector gets its own `ArgSpec` while
  // the literal texts are written only once.
  const auto name = [] { return positional("name", "NAME", "The server's name, as `list` prints it", true); };
  CommandSpec login = command("login", "Sign in to a remote server, in a browser", {name()});
  // Only `--help` shows this. `-h` and the subcommand listing keep the one-line `about`.
  login.long_about =
      "Sign in to a remote server, in a browser.\n"
      "\n"
      "Only ever run because a person asked: a turn that opened a browser by itself would take over the screen of "
      "someone who was reading something else.";

  // Listing order. `remove` passes an empty default to its scope set, so, unlike `add`, an omitted
  // `--scope` selects nothing and both files are searched.
  mcp.subcommands = {
      add,
      command("list", "List every server vesk would offer, wherever it was configured"),
      login,
      command("logout", "Discard the token stored for a remote server", {name()}),
      command("get", "Show one server in full", {name()}),
      command("remove", "Forget a server vesk configured. A plugin's own server is the plugin's",
              {name(), value_set("scope", "scope", "SCOPE", kMcpScopeWords, {},
                                 "Which file to remove it from. Both are searched if omitted")}),
      command("disable", "Leave a server configured but stop starting it", {name()}),
      command("enable", "Undo `disable`", {name()}),
  };
  return mcp;
}

CommandSpec plugin_command() {
  CommandSpec plugin = command("plugin", "Inspect the runtime plugins installed on this machine");
  plugin.requires_subcommand = true;
  // Same pattern as in `mcp_command`: each of `show`, `trust`, `untrust` and `remove` gets a fresh
  // required `name` positional.
  const auto name = [] { return positional("name", "NAME", "The plugin's name, as `list` prints it", true); };
  plugin.subcommands = {
      command("list", "List installed plugins and what each contributes"),
      command("show", "Show one plugin in full, including anything vesk cannot honor", {name()}),
      command("trust", "Allow a plugin from the workspace to run the programs it ships", {name()}),
      command("untrust", "Withdraw that permission", {name()}),
      command("add", "Install a plugin from a git repository or a directory",
              {
                  positional("source", "SOURCE", "A git URL, or a path to a directory on this machine", true),
                  option("git_ref", "git-ref", "GIT_REF",
                         "Branch, tag, or commit. A commit cannot change under you later"),
                  option("plugin", "plugin", "PLUGIN",
                         "Which plugin to take, when the source is a catalog of several"),
                  flag("yes", "yes", "Approve what it runs without being asked to confirm",
                       "Approve what it runs without being asked to confirm.\n"
                       "\n"
                       "Scoped to this one command, naming this one source. It is not a setting, because a setting "
                       "is what a person turns on once and then stops seeing."),
              }),
      command("update", "Fetch installed plugins again",
              {positional("name", "NAME", "One plugin, or every installed one if omitted", false)}),
      command("remove", "Uninstall a plugin and forget what was decided about it", {name()}),
  };
  return plugin;
}

CommandSpec build() {
  // The global options sit on the root; the header states they are accepted and shown by every
  // command at every depth.
  CommandSpec root = command("vesk", "A multi-vendor terminal coding agent.", global_options());

  CommandSpec tui = command("tui", "Open the interactive interface. The default when no command is given");
  // Hidden from the listing but still accepted by name. Running with no command reaches the same
  // interface, because dispatch substitutes `TuiCommand` when none was parsed.
  tui.hidden = true;

  CommandSpec login = command(
      "login", "Authenticate with a provider",
      {vendor_positional("Which vendor to authenticate with, e.g. `codex` or `zozi`"),
       flag("device_code", "device-code",
            "Use the device-code flow instead of a browser redirect. Needed when vesk cannot reach a browser, as on "
            "a remote host")});

  // The order in which the root's help lists the commands.
  root.subcommands = {
      tui,
      resume_command(),
      exec_command(),
      agent_command(),
      login,
      command("logout", "Discard stored credentials for a provider",
              {vendor_positional("Which vendor to act on, e.g. `codex` or `zozi`")}),
      command("models", "List the models a provider can serve",
              {vendor_positional("Which vendor to act on, e.g. `codex` or `zozi`")}),
      command("doctor", "Report what vesk resolved: config, credentials, and available tools"),
      mcp_command(),
      plugin_command(),
  };
  return root;
}

}  // namespace

const CommandSpec& definition() {
  // A function-local static is initialised once, and the language makes that first initialisation
  // thread-safe. Every later call returns this same tree without rebuilding it.
  static const CommandSpec root = build();
  return root;
}

// Returns the text errors use for an argument. Examples: `--plan`; `--model <MODEL>` (the long
// name plus the value name); `<NAME>` when required and `[URL]` when not; `[COMMAND]...` for the
// trailing words.
std::string display_name(const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::flag: return "--" + std::string(arg.long_name);
    case ArgKind::option: return "--" + std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
    case ArgKind::positional:
      return (arg.required ? "<" : "[") + std::string(arg.value_name) + (arg.required ? ">" : "]");
    case ArgKind::trailing: return "[" + std::string(arg.value_name) + "]...";
  }
  // Reached only when `kind` holds a value outside the four enumerators, since each case returns;
  // the id is then the name shown.
  return std::string(arg.id);
}

}  // namespace vesk::cli
