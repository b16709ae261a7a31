// CLI11 finds the commands, options and positional words; everything it would
// print (help, usage errors) and every check of a value is ours, so the texts
// follow the definition exactly.
#include "cli/parse.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli/help.hpp"
#include "cli/parsed.hpp"
#include "support/utf8.hpp"

#ifndef VESK_VERSION
#error "VESK_VERSION must be defined by the build"
#endif

namespace vesk::cli {
namespace {

// Built at compile time from the build's VESK_VERSION literal. It is printed for -V and --version
// and returned by version_text.
constexpr std::string_view kVersionLine = "vesk " VESK_VERSION;

using Bindings = std::vector<std::pair<const ArgSpec*, CLI::Option*>>;

// One command of the definition bound to its CLI11 app.
struct Bound {
  // Points into the definition's command tree. Each Bound is owned by Binder::bounds_, so these
  // pointers and the app pointer live as long as the Binder.
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  Bindings own;      // the command's own arguments (not the words after `--`)
  Bindings globals;  // the root's options, repeated here so they work at every depth
};

// Builds CLI11's comma-separated name list. For example, short 'C' and long 'cwd' give "-C,--cwd",
// and an alias is appended as one more long name. A short_name of 0 means the option has no short
// form.
std::string option_names(const ArgSpec& arg) {
  std::string names;
  if (arg.short_name != 0) {
    names += '-';
    names += arg.short_name;
    names += ',';
  }
  names += "--";
  names += arg.long_name;
  if (!arg.alias.empty()) {
    names += ",--";
    names += arg.alias;
  }
  return names;
}

// Registers one argument on the app and returns its CLI11 option. It returns null for a trailing
// argument, which CLI11 never sees, because Parser::place_tail fills it from the words after `--`.
// A positional is registered under its bare id, with no dashes, which is how CLI11 tells it from
// an option.
CLI::Option* add_arg(CLI::App& app, const ArgSpec& arg) {
  CLI::Option* opt = nullptr;
  switch (arg.kind) {
    case ArgKind::flag:
      // `--plan=false` must not count as `--plan`: a flag takes no value.
      opt = app.add_flag(option_names(arg))->disable_flag_override();
      break;
    case ArgKind::option: opt = app.add_option(option_names(arg)); break;
    case ArgKind::positional: opt = app.add_option(std::string(arg.id)); break;
    case ArgKind::trailing: return nullptr;
  }
  // Each occurrence adds one value; for single options the last one stands.
  opt->multi_option_policy(arg.repeated ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::TakeLast);
  return opt;
}

class Binder {
 public:
  // -h gives the short help and --help gives the full help. CLI11 reports both as exceptions,
  // which Parser::run turns into a status-0 answer.
  Binder() : root_(std::string(definition().about), "vesk") {
    // Set before the subcommands exist: they inherit these.
    root_.set_help_flag("-h");
    root_.set_help_all_flag("--help");
    root_.allow_extras(true);        // unknown words are reported by us, by name
    root_.require_subcommand(0, 1);  // a word after the subcommand is never a second one
    root_.set_version_flag("-V,--version", std::string(kVersionLine));
    // Binds the root's own arguments and creates empty apps for its subcommands; those apps are
    // filled only when the parser enters them.
    bind(root_, definition(), true);
  }

  CLI::App& root() { return root_; }

  // The chosen commands from the root down, as far as the parser got.
  std::vector<const Bound*> chain() const {
    // Starts at the root and follows the first selected subcommand at each level;
    // require_subcommand(0, 1) leaves at most one per level. Every app reached here was selected,
    // so its preparse callback has already bound it and bound_of finds it.
    std::vector<const Bound*> out{&bound_of(&root_)};
    const CLI::App* app = &root_;
    while (true) {
      const auto subs = app->get_subcommands();
      if (subs.empty()) break;
      app = subs.front();
      out.push_back(&bound_of(app));
    }
    return out;
  }

 private:
  // Records the spec and options for one app. A non-root command also gets every root option in
  // definition().args order, so `exec --model m` parses. The root's own list holds those options
  // in the same order, which collect relies on to pair them by index.
  void bind(CLI::App& app, const CommandSpec& spec, bool is_root) {
    auto bound = std::make_unique<Bound>();
    bound->spec = &spec;
    bound->app = &app;
    for (const ArgSpec& arg : spec.args) {
      if (arg.kind != ArgKind::trailing) bound->own.emplace_back(&arg, add_arg(app, arg));
    }
    if (!is_root) {
      for (const ArgSpec& arg : definition().args) bound->globals.emplace_back(&arg, add_arg(app, arg));
    }
    index_[&app] = bound.get();
    bounds_.push_back(std::move(bound));
    // A subcommand's own arguments are added only once the parser enters it:
    // building all of them for every run would cost more than the parse.
    for (const CommandSpec& sub : spec.subcommands) {
      CLI::App* child = app.add_subcommand(std::string(sub.name));
      // The callback captures sub by reference into the definition, so the definition must outlive
      // the parse. CLI11 runs the callback just before it reads the child's words, so bind sees
      // the child empty.
      child->preparse_callback([this, child, &sub](std::size_t) { bind(*child, sub, false); });
    }
  }

  // at() throws for an app that was never bound instead of returning null.
  const Bound& bound_of(const CLI::App* app) const { return *index_.at(app); }

  CLI::App root_;
  // Owns every Bound made so far. index_ maps each CLI11 app back to its Bound for chain() and
  // bound_of.
  std::vector<std::unique_ptr<Bound>> bounds_;
  std::map<const CLI::App*, const Bound*> index_;
};

std::vector<const CommandSpec*> path_of(const std::vector<const Bound*>& chain) {
  std::vector<const CommandSpec*> path;
  for (const Bound* b : chain) path.push_back(b->spec);
  return path;
}

// A flag yields one empty string per occurrence so that its count survives, e.g. `--plan --plan`
// gives two empty strings. Other kinds keep the values CLI11 gathered, all of them or only the
// last one, as add_arg set.
std::vector<std::string> values_of(const ArgSpec& arg, const CLI::Option& opt) {
  if (arg.kind == ArgKind::flag) return std::vector<std::string>(opt.count(), std::string());
  return opt.results();
}

// Checks one value against its argument's reader; the refusal is the text of
// the usage error.
std::optional<std::string> check_value(const ArgSpec& arg, const std::string& value, std::string_view from_env) {
  // Paths may hold any bytes and flags carry no text, so both skip every check, including the
  // UTF-8 one.
  if (arg.reader == ValueReader::path || arg.kind == ArgKind::flag) return std::nullopt;
  // Names the variable when the value came from the environment, e.g. " (from VESK_SANDBOX)".
  // Command-line values pass an empty name and get no suffix.
  const std::string source = from_env.empty() ? std::string() : fmt::format(" (from {})", from_env);
  if (!support::utf8::is_valid(value)) {
    return fmt::format("invalid UTF-8 was detected in the value of '{}'{}", display_name(arg), source);
  }
  std::optional<std::string> reason;
  switch (arg.reader) {
    case ValueReader::text:
    case ValueReader::path: return std::nullopt;
    case ValueReader::reasoning_effort:
      if (auto r = protocol::parse_reasoning_effort(value); !r) reason = r.error();
      break;
    case ValueReader::sandbox_mode:
      if (auto r = parse_sandbox_mode(value); !r) reason = r.error();
      break;
    case ValueReader::approval:
      if (auto r = parse_approval(value); !r) reason = r.error();
      break;
    // The value must equal one word exactly, so 'JSON' fails against 'json'. The refusal lists
    // every word in definition order, after a line break.
    case ValueReader::value_set: {
      for (const ValueWord& w : arg.words) {
        if (w.word == value) return std::nullopt;
      }
      std::string words;
      for (const ValueWord& w : arg.words) {
        if (!words.empty()) words += ", ";
        words += w.word;
      }
      return fmt::format("invalid value '{}' for '{}'{}\n  [possible values: {}]", value, display_name(arg), source,
                         words);
    }
  }
  if (!reason) return std::nullopt;
  // A reader's own refusal is appended after a colon, following the raw value as it was given.
  return fmt::format("invalid value '{}' for '{}'{}: {}", value, display_name(arg), source, *reason);
}

class Parser {
 public:
  // args[0] is the program name and is skipped; an empty span gives no words at all. Words before
  // the first `--` go to head_, and words after it go to tail_.
  Parser(std::span<const std::string> args, const EnvLookup& env) : env_(env) {
    // Split at the first `--`: what follows is never an option.
    std::size_t i = args.empty() ? 0 : 1;
    for (; i < args.size(); ++i) {
      if (args[i] == "--") {
        separator_ = true;
        tail_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      head_.push_back(args[i]);
    }
  }

  std::expected<Cli, ParserExit> run() {
    // CLI11's parse of a vector consumes the words from the back, so the head is reversed before
    // it is handed over.
    std::vector<std::string> reversed(head_.rbegin(), head_.rend());
    // Help and version end the parse before any value is checked here, so `--sandbox bogus --help`
    // still shows the help with status 0.
    try {
      binder_.root().parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
      return std::unexpected(ParserExit{0, render_help(path(), false), {}});
    } catch (const CLI::CallForAllHelp&) {
      return std::unexpected(ParserExit{0, render_help(path(), true), {}});
    } catch (const CLI::CallForVersion&) {
      return std::unexpected(ParserExit{0, std::string(kVersionLine) + "\n", {}});
    } catch (const CLI::ArgumentMismatch& e) {
      // ArgumentMismatch is caught before its base class ParseError so that its text can be
      // rewritten in this parser's own wording.
      return usage_error(mismatch_message(e.what()));
    } catch (const CLI::ParseError& e) {
      return usage_error(e.what());
    }

    // The chain is read only after a successful parse. On the error paths above, path() fills it
    // from wherever CLI11 stopped.
    chain_ = binder_.chain();
    if (auto extra = first_extra()) {
      std::string message = fmt::format("unexpected argument '{}' found", *extra);
      // An unknown word that starts with a dash gets a hint showing how to pass it as a value
      // after `--`.
      if (extra->starts_with('-')) message += fmt::format("\n\n  tip: to pass '{0}' as a value, use '-- {0}'", *extra);
      return usage_error(message);
    }
    // The order matters. Values are gathered and the tail is placed first, then subcommands and
    // positionals are checked against what is present. Values are checked next, and only then does
    // the environment fill absent root options. So a bad variable is reported only when the
    // command line itself is valid.
    collect();
    if (auto failed = place_tail()) return usage_error(*failed);
    if (auto exit = missing_subcommand()) return std::unexpected(std::move(*exit));
    if (auto failed = missing_positionals()) return usage_error(*failed);
    if (auto failed = check_values()) return usage_error(*failed);
    if (auto failed = apply_environment()) return usage_error(*failed);

    // build_cli turns the parsed line into a Cli, and its refusals also become usage errors with
    // status 2.
    auto cli = build_cli(line_);
    if (!cli) return usage_error(cli.error());
    return std::move(*cli);
  }

 private:
  // This can run inside a catch block before chain_ is set. The chain then reaches as far as CLI11
  // got, so the usage line names the deepest command entered.
  std::vector<const CommandSpec*> path() {
    if (chain_.empty()) chain_ = binder_.chain();
    return path_of(chain_);
  }

  // Status 2 with nothing on standard output; render_usage_error wraps the message with the usage
  // line of the current path.
  std::unexpected<ParserExit> usage_error(std::string_view message) {
    const auto p = path();
    return std::unexpected(ParserExit{2, {}, render_usage_error(p, message)});
  }

  // CLI11 names the option first: "--model: 1 required TEXT missing", or
  // "plan was given a disallowed flag override".
  std::string mismatch_message(std::string_view what) {
    constexpr std::string_view kOverride = " was given a disallowed flag override";
    // For example, 'plan was given a disallowed flag override' becomes '--plan'. A one-letter name
    // gets a single dash, and a name that already starts with a dash is kept as it is.
    if (what.ends_with(kOverride)) {
      std::string flag(what.substr(0, what.size() - kOverride.size()));
      if (!flag.starts_with('-')) flag = (flag.size() == 1 ? "-" : "--") + flag;
      return fmt::format("unexpected value for '{}'; it takes none", flag);
    }
    // Takes the text before the first colon, e.g. '--model', and matches it against the options of
    // each command on the path. The root's options are on the path too, so `exec --model` is
    // found. A name that matches nothing keeps CLI11's own text.
    const std::string name(what.substr(0, what.find(':')));
    const auto matches = [&name](const ArgSpec& arg) {
      if (arg.kind != ArgKind::option) return false;
      const std::string short_name = arg.short_name ? std::string{'-', arg.short_name} : std::string();
      return name == "--" + std::string(arg.long_name) || name == "--" + std::string(arg.alias) ||
             (!short_name.empty() && name == short_name);
    };
    for (const CommandSpec* spec : path()) {
      for (const ArgSpec& arg : spec->args) {
        if (matches(arg)) return fmt::format("a value is required for '{}' but none was supplied", display_name(arg));
      }
    }
    return std::string(what);
  }

  // remaining(false) gives only the words left over on that one app. The first one found,
  // searching from the root down, is the one reported.
  std::optional<std::string> first_extra() const {
    for (const Bound* b : chain_) {
      const auto extras = b->app->remaining(false);
      if (!extras.empty()) return extras.front();
    }
    return std::nullopt;
  }

  // Makes one ParsedLevel per chained command and holds only the arguments that were actually
  // given. Root options given at the root land in the root level through its own bindings.
  void collect() {
    for (const Bound* b : chain_) {
      ParsedLevel level;
      level.spec = b->spec;
      for (const auto& [arg, opt] : b->own) {
        if (opt->count() > 0) level.values[arg->id] = values_of(*arg, *opt);
      }
      line_.levels.push_back(std::move(level));
    }
    // A global option counts where it was given last: the deepest command wins.
    ParsedLevel& root = line_.levels.front();
    // The root's own bindings are the root options, and index g names the same option in each
    // deeper command's globals list.
    const Bindings& root_globals = chain_.front()->own;
    for (std::size_t g = 0; g < root_globals.size(); ++g) {
      const ArgSpec& arg = *root_globals[g].first;
      // Walks from the deepest command up to depth 1 and stops at the first level that has the
      // option. For example, `--model a exec --model b` finds b at exec. If no subcommand gave the
      // option, the root's own value stays.
      for (std::size_t depth = chain_.size(); depth-- > 1;) {
        const CLI::Option& opt = *chain_[depth]->globals[g].second;
        if (opt.count() > 0) {
          root.values[arg.id] = values_of(arg, opt);
          break;
        }
      }
    }
  }

  // If the leaf has a trailing argument, it takes the whole tail, as `mcp add` does. Otherwise
  // each word fills the next empty positional in order, and a word with no slot left is reported
  // as unexpected, e.g. `doctor -- extra`.
  std::optional<std::string> place_tail() {
    if (tail_.empty()) return std::nullopt;
    ParsedLevel& leaf = line_.levels.back();
    for (const ArgSpec& arg : leaf.spec->args) {
      if (arg.kind == ArgKind::trailing) {
        leaf.values[arg.id] = tail_;
        return std::nullopt;
      }
    }
    for (const std::string& word : tail_) {
      const ArgSpec* slot = nullptr;
      for (const ArgSpec& arg : leaf.spec->args) {
        if (arg.kind == ArgKind::positional && !leaf.has(arg.id)) {
          slot = &arg;
          break;
        }
      }
      if (slot == nullptr) return fmt::format("unexpected argument '{}' found", word);
      leaf.values[slot->id] = {word};
    }
    return std::nullopt;
  }

  // `agent`, `mcp` and `plugin` need a nested command. Alone, they print their
  // help as a usage error; with other arguments, say what is missing.
  std::optional<ParserExit> missing_subcommand() {
    const Bound& leaf = *chain_.back();
    if (!leaf.spec->requires_subcommand) return std::nullopt;
    // A `--` given on its own also counts as an argument, so it gets the error message rather than
    // the help page.
    bool anything = separator_;
    for (const auto* list : {&leaf.own, &leaf.globals}) {
      for (const auto& [arg, opt] : *list) anything = anything || opt->count() > 0;
    }
    const auto p = path();
    // When nothing was given, the command's help page goes to standard error with status 2.
    if (!anything) return ParserExit{2, {}, render_help(p, false)};
    std::string names;
    for (const CommandSpec& sub : leaf.spec->subcommands) {
      if (!names.empty()) names += ", ";
      names += sub.name;
    }
    std::string full;
    // Joins the names on the path with spaces, e.g. "vesk mcp", for the message.
    for (const CommandSpec* c : p) full += (full.empty() ? "" : " ") + std::string(c->name);
    return ParserExit{2, {},
                      render_usage_error(p, fmt::format("'{}' requires a subcommand but one was not provided\n"
                                                        "  [subcommands: {}]",
                                                        full, names))};
  }

  // Lists every missing required positional, across all levels, in one message with one name per
  // line.
  std::optional<std::string> missing_positionals() const {
    std::string missing;
    for (const ParsedLevel& level : line_.levels) {
      for (const ArgSpec& arg : level.spec->args) {
        if (arg.kind == ArgKind::positional && arg.required && !level.has(arg.id)) {
          missing += "\n  " + display_name(arg);
        }
      }
    }
    if (missing.empty()) return std::nullopt;
    return "the following required arguments were not provided:" + missing;
  }

  // Checks command-line values only, and the first refusal stops the check. Environment values are
  // checked later, as apply_environment takes them.
  std::optional<std::string> check_values() const {
    for (const ParsedLevel& level : line_.levels) {
      for (const ArgSpec& arg : level.spec->args) {
        auto it = level.values.find(arg.id);
        if (it == level.values.end()) continue;
        for (const std::string& value : it->second) {
          if (auto failed = check_value(arg, value, {})) return failed;
        }
      }
    }
    return std::nullopt;
  }

  // An option absent from the command line takes its variable's value; an
  // empty variable counts as unset.
  std::optional<std::string> apply_environment() {
    // Only the root options are looked up in the environment. Any option given on the command
    // line, at any depth, was already moved to the root by collect, so has() lets the command line
    // win.
    ParsedLevel& root = line_.levels.front();
    for (const ArgSpec& arg : definition().args) {
      if (arg.env.empty() || root.has(arg.id)) continue;
      std::optional<std::string> value = env_(arg.env);
      if (!value || value->empty()) continue;
      if (auto failed = check_value(arg, *value, arg.env)) return failed;
      root.values[arg.id] = {std::move(*value)};
    }
    return std::nullopt;
  }

  // Held by reference, so the caller's lookup must outlive the Parser. parse_command_line builds
  // and runs the Parser within one expression.
  const EnvLookup& env_;
  Binder binder_;
  std::vector<std::string> head_;
  std::vector<std::string> tail_;
  bool separator_ = false;
  std::vector<const Bound*> chain_;
  ParsedLine line_;
};

}  // namespace

// Reads the variable each time the lookup is called, not once when the lookup is made.
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  // Each call builds a fresh Parser and its own CLI11 tree, so no state carries over between
  // calls.
  return Parser(args, env).run();
}

std::string_view version_text() { return kVersionLine; }

}  // namespace vesk::cli
