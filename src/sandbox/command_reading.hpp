// Reading a command ahead of the shell, to see what it names before it runs:
// its words with the quotes taken off and the few variables whose value is
// known put in. Where the shell would decide something the text does not
// show (a variable whose value is not known, a command or arithmetic
// substitution, back-quotes, a glob, a here-document, a change of directory,
// a string run as code, words read from the input), the reading names that
// construct: the words then do not say what runs or where, and a caller that
// must know treats the command as unread. A shell started with `-c` has its
// command read the same way, a few levels deep.
//
//   auto reading = read_command({"sh", "-c", "cd \"$(dirname x)\" && make"}, known);
//   reading.unreadable == "`$(`"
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
  // Every word, of every command in it, shell commands run with `-c` too.
  std::vector<std::string> words;
  // The first construct the reading cannot follow, quoted for a message.
  std::optional<std::string> unreadable;
};

// `argv` as it is executed (no shell reads it), with the command of a shell
// run with `-c` read as the shell reads it.
CommandReading read_command(const std::vector<std::string>& argv, const KnownVariable& known);

// One shell command line, as `sh -c` reads it.
CommandReading read_shell_command(std::string_view command, const KnownVariable& known);

}  // namespace vesk::sandbox
