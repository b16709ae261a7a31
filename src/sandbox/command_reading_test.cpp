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

// Each command with the construct through which it may name a program or a
// file the text does not show ("" when there is none) and a word it must
// give ("" for none).
TEST(CommandReading, NamesWhatMayHideAProgramOrFileAndGivesTheWordsOtherwise) {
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
      // What the command does when it runs is not read: where `cd` takes it,
      // what `xargs`, `$(…)` or a variable it sets hands on.
      {"f=$(jq -r .tool_input.path); cd \"$(dirname \"$f\")\" && make -s fmt", "", "make"},
      {"jq -r .tool_input.path | xargs prettier --write", "", "prettier"},
      {"ruff format \"$(jq -r .tool_input.file_path)\"", "", "jq"},
      {"curl -s -d \"{\\\"text\\\": \\\"$(date)\\\"}\" https://hooks.example/x", "", "https://hooks.example/x"},
      {"read -r p; prettier --write \"$p\"", "", "prettier"},
      {"for f in a b; do echo \"$f\" >> ~/hooks.log; done", "", "/home/u/hooks.log"},
      {"cd /w && make", "", "/w"},
      {"env -i -C /w make", "", "make"},
      {"echo \"done for $USER\" $# $?", "", ""},
      // A shell's text and a substitution's are read wherever they stand.
      {"timeout 20 sh -c 'python3 /w/fmt.py'", "", "/w/fmt.py"},
      {"nice -n 5 bash -lc 'cd x && make'", "", "make"},
      {"command -p sh -c 'sh /w/x.sh'", "", "/w/x.sh"},
      {"jq -r .path | xargs sh -c 'python3 /w/a.py \"$1\"' _", "", "/w/a.py"},
      {"true $(python3 /w/evil.py)", "", "/w/evil.py"},
      {"echo `cat /w/a` $((1 + 2))", "", "/w/a"},
      {"diff <(cat /w/b) x", "", "/w/b"},
      // A program or a file named through what the shell decides.
      {"python3 /home/$USER/work/check.py", "`$USER`", ""},
      {"python3 \"$DIR/x.py\"", "`$DIR`", ""},
      {"echo done >> \"$LOG\"", "`$LOG`", ""},
      {"$1 --fix", "`$1`", ""},
      {"echo ${HOME:-/x}", "`${HOME:-/x}`", ""},
      {"echo $'\\x41'", "`$'`", ""},
      {"python3 /w/*/check.py", "`*`", ""},
      {"ls [ab].py", "`[…]`", ""},
      {"cat /w/{a,b}.py", "`{…,…}`", ""},
      {"cat ~other/x", "`~user`", ""},
      // What runs decided when it runs, or code the text does not show.
      {"$(which tool) --fix", "`$(`", ""},
      {"python3 `which tool`", "", ""},
      {"`which tool` --fix", "```", ""},
      {"f=/usr/bin/tool; $f", "`$f`", ""},
      {"timeout 5 sh -c \"python3 -m $MODULE\"", "`$MODULE`", ""},
      {"bash -ec 'python3 \"$X\"'", "`$X`", ""},
      {"env -S 'python3 x'", "`env -S`", ""},
      {"sh <<EOF\nmake\nEOF", "`<<`", ""},
      {"sh -c \"sh -c 'sh -c \\\"sh -c true\\\"'\"", "`sh -c`", ""},
      {"echo 'open", "`'`", ""},
      {"echo $(open", "`$(`", ""},
  };
  for (const auto& c : cases) {
    const auto reading = read_shell_command(c.command, known_for_reading);
    EXPECT_EQ(reading.unreadable.value_or(""), c.unreadable) << c.command;
    if (*c.word) {
      EXPECT_THAT(reading.words, Contains(std::string(c.word))) << c.command;
    }
  }
}

// The words in a command's place are what PATH finds, shells wherever they
// stand and the commands of their text included.
TEST(CommandReading, GivesTheProgramsPathFinds) {
  const auto reading = read_shell_command("timeout 20 sh -c 'ruff format x | jq .' && ./local", known_for_reading);
  EXPECT_EQ(reading.programs, (std::vector<std::string>{"timeout", "sh", "ruff", "jq"}));
}

// A command line that no shell reads is taken word for word; a shell in it
// has its command read.
TEST(CommandReading, AnArgumentVectorIsTakenAsItIs) {
  auto plain = read_command({"python3", "/w/$X/srv.py"}, known_for_reading);
  EXPECT_EQ(plain.unreadable, std::nullopt);
  EXPECT_THAT(plain.words, Contains(std::string("/w/$X/srv.py")));
  auto elsewhere = read_command({"/usr/bin/env", "-C", "/w", "make"}, known_for_reading);
  EXPECT_EQ(elsewhere.unreadable, std::nullopt);
  EXPECT_EQ(elsewhere.programs, std::vector<std::string>{"make"});
  EXPECT_EQ(read_command({"/bin/bash", "--norc", "-c", "python3 $X"}, known_for_reading).unreadable, "`$X`");
  auto inner = read_command({"sh", "-c", "python3 ~/srv.py", "name", "/w/arg"}, known_for_reading);
  EXPECT_EQ(inner.unreadable, std::nullopt);
  EXPECT_THAT(inner.words, Contains(std::string("/home/u/srv.py")));
  EXPECT_THAT(inner.words, Contains(std::string("/w/arg")));
}

}  // namespace
}  // namespace vesk::sandbox
