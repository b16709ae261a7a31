// Reading a command ahead of the shell, to see which programs and files it
// names before it runs: its words with the quotes taken off and the few
// variables whose value is known put in. A shell started with `-c`, wherever
// it stands in a command (`timeout 20 sh -c '…'`, `xargs sh -c '…'`), has its
// command read the same way, a few levels deep, and so has the text of a
// substitution (`$(…)`, back-quotes, `<(…)`).
//
// What the command does when it runs is not read: where `cd` takes it, what
// `xargs` or a substitution hands on, what a variable it sets itself (or
// `read`s, or loops over) holds, the arguments a shell is handed (`$1`, `$@`).
// The reading names only a construct through which a word may name a program
// or a file the text does not show: a part the shell decides (a variable whose
// value is not known, a pattern, `~user`, a `{a,b}` list) where a path or a
// piece of one begins (a word's start, after `/`, `=`, `:` or `,`), anything
// of that kind or a substitution in a command's place, a shell's `-c` text
// that holds such a part anywhere, a here-document, `env -S`.
//
//   auto reading = read_command({"sh", "-c", "python3 \"$DIR/x.py\""}, known);
//   reading.unreadable == "`$DIR`"
//   read_shell_command("ruff format \"$(jq -r .path)\"", known).unreadable == std::nullopt
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sandbox {

// The value the shell will give a variable, when it is known exactly.
using KnownVariable = std::function<std::optional<std::string>(std::string_view name)>;

struct CommandReading {
  // Every word of every command in it, with what the text does not show
  // left out.
  std::vector<std::string> words;
  // The words in a command's place that name no path: what PATH finds.
  std::vector<std::string> programs;
  // The first construct through which a word may name a program or a file
  // the text does not show, quoted for a message.
  std::optional<std::string> unreadable;
};

// `argv` as it is executed (no shell reads it), with the command of a shell
// run with `-c` read as the shell reads it.
CommandReading read_command(const std::vector<std::string>& argv, const KnownVariable& known);

// One shell command line, as `sh -c` reads it.
CommandReading read_shell_command(std::string_view command, const KnownVariable& known);

}  // namespace vesk::sandbox
