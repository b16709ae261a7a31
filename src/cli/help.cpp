#include "cli/help.hpp"

#include <algorithm>
#include <vector>

#include "support/utf8.hpp"

namespace vesk::cli {
namespace {

constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kShortHelpHelp = "Print help (see more with '--help')";
constexpr std::string_view kLongHelpHelp = "Print help (see a summary with '-h')";
constexpr std::size_t kLongIndent = 10;

// One line of the Arguments or Options section.
struct Entry {
  std::string left;                 // "  -C, --cwd <CWD>"
  std::string_view help;            // one-line form
  std::string_view long_help;       // long form, when it differs
  std::span<const ValueWord> words; // listed with their help lines in the long form
  std::vector<std::string> notes;   // "[default: text]", "[env: VESK_MODEL]"
};

std::size_t width(std::string_view text) { return support::utf8::count_chars(text); }

std::string pad(std::string_view text, std::size_t to) {
  std::string out(text);
  const std::size_t w = width(text);
  if (w < to) out.append(to - w, ' ');
  return out;
}

std::string left_column(const ArgSpec& arg) {
  std::string left = "  ";
  switch (arg.kind) {
    case ArgKind::positional: return left + display_name(arg);
    case ArgKind::trailing: return left + display_name(arg);
    case ArgKind::flag:
    case ArgKind::option:
      if (arg.short_name != 0) {
        left += '-';
        left += arg.short_name;
        left += ", ";
      } else {
        left += "    ";
      }
      left += "--";
      left += arg.long_name;
      if (arg.kind == ArgKind::option) {
        left += " <";
        left += arg.value_name;
        left += '>';
      }
      return left;
  }
  return left;
}

Entry entry_for(const ArgSpec& arg) {
  Entry e;
  e.left = left_column(arg);
  e.help = arg.help;
  e.long_help = arg.long_help;
  e.words = arg.words;
  if (!arg.alias.empty()) e.notes.push_back("[aliases: --" + std::string(arg.alias) + "]");
  if (!arg.default_value.empty()) e.notes.push_back("[default: " + std::string(arg.default_value) + "]");
  if (!arg.env.empty()) e.notes.push_back("[env: " + std::string(arg.env) + "]");
  return e;
}

std::string possible_values(std::span<const ValueWord> words) {
  std::string out = "[possible values: ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i].word;
  }
  out += ']';
  return out;
}

std::string short_text(const Entry& e) {
  std::string text(e.help);
  const auto add = [&text](std::string_view piece) {
    if (!text.empty()) text.push_back(' ');
    text += piece;
  };
  for (const auto& note : e.notes) add(note);
  if (!e.words.empty()) add(possible_values(e.words));
  return text;
}

void append_indented(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty()) out.append(kLongIndent, ' ').append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The long form: the left column alone, then each block of text indented on
// the lines below it, blocks parted by an empty line.
std::string long_text(const Entry& e) {
  std::vector<std::string> blocks;
  const std::string_view help = e.long_help.empty() ? e.help : e.long_help;
  if (!help.empty()) blocks.emplace_back(help);
  if (!e.words.empty()) {
    std::string list = "Possible values:";
    for (const auto& w : e.words) {
      list += "\n- ";
      list += w.word;
      list += ": ";
      list += w.help;
    }
    blocks.push_back(std::move(list));
  }
  if (!e.notes.empty()) {
    std::string notes;
    for (const auto& note : e.notes) {
      if (!notes.empty()) notes.push_back(' ');
      notes += note;
    }
    blocks.push_back(std::move(notes));
  }
  std::string out = e.left;
  out.push_back('\n');
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back('\n');
    append_indented(out, blocks[i]);
  }
  return out;
}

void append_section(std::string& out, std::string_view title, const std::vector<Entry>& entries, bool long_form,
                    std::size_t column) {
  if (entries.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (long_form) {
      if (i > 0) out.push_back('\n');
      out += long_text(e);
      continue;
    }
    const std::string text = short_text(e);
    if (text.empty()) {
      out += e.left;
    } else {
      out += pad(e.left, column);
      out += text;
    }
    out.push_back('\n');
  }
}

}  // namespace

std::string usage_line(CommandPath path) {
  const CommandSpec& cmd = *path.back();
  std::string usage;
  for (const CommandSpec* c : path) {
    if (!usage.empty()) usage.push_back(' ');
    usage += c->name;
  }
  usage += " [OPTIONS]";
  for (const ArgSpec& arg : cmd.args) {
    if (arg.kind == ArgKind::positional) {
      usage.push_back(' ');
      usage += display_name(arg);
    } else if (arg.kind == ArgKind::trailing) {
      usage += " [-- <";
      usage += arg.value_name;
      usage += ">...]";
    }
  }
  const bool has_listed = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                      [](const CommandSpec& s) { return !s.hidden; });
  if (cmd.requires_subcommand) {
    usage += " <COMMAND>";
  } else if (has_listed) {
    usage += " [COMMAND]";
  }
  return usage;
}

std::string render_help(CommandPath path, bool long_form) {
  const CommandSpec& cmd = *path.back();
  const CommandSpec& root = *path.front();
  const bool is_root = path.size() == 1;

  std::string out(long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about);
  out += "\n\nUsage: ";
  out += usage_line(path);
  out += '\n';

  // Commands: their own column, as wide as the longest listed name.
  std::size_t name_width = 0;
  for (const CommandSpec& sub : cmd.subcommands) {
    if (!sub.hidden) name_width = std::max(name_width, sub.name.size());
  }
  if (name_width > 0) {
    out += "\nCommands:\n";
    for (const CommandSpec& sub : cmd.subcommands) {
      if (sub.hidden) continue;
      out += "  ";
      out += pad(sub.name, name_width);
      out += "  ";
      out += sub.about;
      out += '\n';
    }
  }

  std::vector<Entry> arguments;
  std::vector<Entry> options;
  for (const ArgSpec& arg : cmd.args) {
    const bool positional = arg.kind == ArgKind::positional || arg.kind == ArgKind::trailing;
    (positional ? arguments : options).push_back(entry_for(arg));
  }
  if (!is_root) {
    for (const ArgSpec& arg : root.args) options.push_back(entry_for(arg));
  }
  Entry help;
  help.left = "  -h, --help";
  help.help = long_form ? kLongHelpHelp : kShortHelpHelp;
  options.push_back(help);
  if (is_root) {
    Entry version;
    version.left = "  -V, --version";
    version.help = kVersionHelp;
    options.push_back(version);
  }

  // One help column for both sections, two blanks past the widest left part.
  std::size_t column = 0;
  for (const auto* list : {&arguments, &options}) {
    for (const Entry& e : *list) column = std::max(column, width(e.left));
  }
  column += 2;
  append_section(out, "Arguments", arguments, long_form, column);
  append_section(out, "Options", options, long_form, column);

  if (!cmd.after_help.empty()) {
    out += '\n';
    out += cmd.after_help;
    out += '\n';
  }
  return out;
}

std::string render_usage_error(CommandPath path, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: ";
  out += usage_line(path);
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace vesk::cli
