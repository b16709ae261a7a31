#include "sandbox/command_reading.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::sandbox {
namespace {

using ::testing::Contains;

std::optional<std::string> known_for_reading(std::string_view name) {
  if (name == "HOME") return "/home/u";
  if (name == "CLAUDE_PLUGIN_ROOT") return "/plug";
  return std::nullopt;
}

// Each command with what the reading cannot follow ("" when it reads it
// all) and a word it must give ("" for none).
TEST(CommandReading, NamesWhatTheShellWouldDecideAndGivesTheWordsOtherwise) {
  struct Case {
    const char* command;
    const char* unreadable;
    const char* word;
  };
  const Case cases[] = {
      // Read whole: quotes off, the known variables and `~` put in.
      {"python3 -c \"import json\"", "", "import json"},
      {"python3 \"$HOME/x.py\" ${CLAUDE_PLUGIN_ROOT}/h.sh", "", "/home/u/x.py"},
      {"sh $CLAUDE_PLUGIN_ROOT/h.sh", "", "/plug/h.sh"},
      {"~/bin/lint --dir=~/y", "", "/home/u/bin/lint"},
      {"PYTHONPATH=~/lib:~/more python3 t.py", "", "PYTHONPATH=/home/u/lib:/home/u/more"},
      {"echo '$(not run) `nor this`' \"a\\$b\"", "", "a$b"},
      {"git commit -m \"cd fix\" && [ -f x ] && make # $(a comment)", "", "cd fix"},
      {"make -s fmt 2>&1 >/dev/null | tee /w/log", "", "/w/log"},
      {"sh -c 'python3 /w/check.py'", "", "/w/check.py"},
      // Variables whose value the shell decides.
      {"python3 /home/$USER/work/check.py", "`$USER`", ""},
      {"echo $1", "`$1`", ""},
      {"echo ${HOME:-/x}", "`${HOME:-/x}`", ""},
      {"echo $'\\x41'", "`$'`", ""},
      // Substitutions, and words made by the shell.
      {"f=$(jq -r .tool_input.path); cd \"$(dirname \"$f\")\" && make -s fmt", "`$(`", ""},
      {"python3 `which tool`", "```", ""},
      {"python3 /w/*/check.py", "`*`", ""},
      {"ls [ab].py", "`[…]`", ""},
      {"cat /w/{a,b}.py", "`{…,…}`", ""},
      {"cat ~other/x", "`~user`", ""},
      // Commands that change where the rest runs, or run text as code.
      {"cd /w && make", "`cd`", ""},
      {"if true; then pushd /w; fi", "`pushd`", ""},
      {". ./env.sh", "`.`", ""},
      {"X=1 source env.sh", "`source`", ""},
      {"command eval make", "`eval`", ""},
      {"jq -r .path | xargs make", "`xargs`", ""},
      {"env -i -C /w make", "`env -C`", ""},
      {"sh <<EOF\nmake\nEOF", "`<<`", ""},
      {"diff <(cat a) b", "`<(`", ""},
      {"bash -ec 'cd /w; make'", "`cd`", ""},
      {"sh -c \"sh -c 'sh -c \\\"sh -c true\\\"'\"", "`sh -c`", ""},
      {"echo 'open", "`'`", ""},
  };
  for (const auto& c : cases) {
    const auto reading = read_shell_command(c.command, known_for_reading);
    EXPECT_EQ(reading.unreadable.value_or(""), c.unreadable) << c.command;
    if (*c.word) {
      EXPECT_THAT(reading.words, Contains(std::string(c.word))) << c.command;
    }
  }
}

// A command line that no shell reads is taken word for word; a shell in it
// has its command read.
TEST(CommandReading, AnArgumentVectorIsTakenAsItIs) {
  auto plain = read_command({"python3", "/w/$X/srv.py"}, known_for_reading);
  EXPECT_EQ(plain.unreadable, std::nullopt);
  EXPECT_THAT(plain.words, Contains(std::string("/w/$X/srv.py")));
  EXPECT_EQ(read_command({"/usr/bin/env", "-C", "/w", "make"}, known_for_reading).unreadable, "`env -C`");
  EXPECT_EQ(read_command({"/bin/bash", "--norc", "-c", "python3 $X"}, known_for_reading).unreadable, "`$X`");
  auto inner = read_command({"sh", "-c", "python3 ~/srv.py", "name", "/w/arg"}, known_for_reading);
  EXPECT_EQ(inner.unreadable, std::nullopt);
  EXPECT_THAT(inner.words, Contains(std::string("/home/u/srv.py")));
  EXPECT_THAT(inner.words, Contains(std::string("/w/arg")));
}

}  // namespace
}  // namespace vesk::sandbox
