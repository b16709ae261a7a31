#include "sandbox/protected_content.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ProtectedContent, ShowsWhatChangedSinceTheRecordFileByFile) {
  TempDir dir;
  const fs::path git = dir.path() / ".git";
  fs::create_directories(git / "hooks");
  write_text(git / "config", "[core]\n\tbare = false\n");
  write_text(git / "hooks/pre-push", "echo push\n");
  write_text(git / "hooks/old", "echo old\n");
  write_text(git / "commondir", std::string(ProtectedContent::kMostKeptBytes + 1, 'x'));
  const std::vector<fs::path> paths = {git / "config", git / "hooks", git / "commondir", git / "gitdir"};
  const auto record = ProtectedContent::record(paths);
  EXPECT_EQ(record.changes(dir.path()), "");

  write_text(git / "config", "[core]\n\tbare = false\n[user]\n\tname = y\n[core] fsmonitor = evil\n");
  write_text(git / "hooks/pre-commit", "#!/bin/sh\nevil\n");
  fs::remove(git / "hooks/old");
  write_text(git / "commondir", std::string(ProtectedContent::kMostKeptBytes + 2, 'x'));
  write_text(git / "gitdir", "../elsewhere\n");
  // Past the size kept whole, the new line is still shown; the one gone is counted.
  const std::string commondir_told =
      "vesk: sandbox: .git/commondir changed during the run:\n+" + std::string(240, 'x') + "…\n… and 1 line removed\n";
  EXPECT_EQ(record.changes(dir.path()),
            "vesk: sandbox: .git/config changed during the run:\n"
            "+[user]\n"
            "+\tname = y\n"
            "+[core] fsmonitor = evil\n"
            "vesk: sandbox: .git/hooks/old was removed during the run\n" +
                commondir_told +
                "vesk: sandbox: .git/gitdir appeared during the run:\n"
                "+../elsewhere\n"
                "vesk: sandbox: .git/hooks/pre-commit appeared during the run:\n"
                "+#!/bin/sh\n"
                "+evil\n");
}

// A line taken away is shown as such, and so is one written twice; a secret
// of vesk's home, were it laid out in a recorded directory, never is.
TEST(ProtectedContent, CountsRepeatedLinesAndNeverReadsASecret) {
  TempDir dir;
  write_text(dir.path() / "config", "a\nb\n");
  fs::create_directories(dir.path() / "home");
  const auto record = ProtectedContent::record({dir.path() / "config", dir.path() / "home"});
  write_text(dir.path() / "config", "a\na\n");
  write_text(dir.path() / "home/credentials.json", "SECRET");
  EXPECT_EQ(record.changes(dir.path()), "vesk: sandbox: config changed during the run:\n+a\n-b\n");
}

// Whatever the file's size and whatever its lines hold, each line that is
// new is shown, its control characters escaped: it is anyone's text, and
// must neither move the person's cursor nor pass for vesk's own word.
TEST(ProtectedContent, ShowsEveryNewLineEscapedWhateverTheFileSize) {
  const std::string large(ProtectedContent::kMostKeptBytes, 'x');
  const std::string huge_line(3 * 1024 * 1024, 'y');
  struct Case {
    std::string name, before, now, told;
  };
  const Case cases[] = {
      {"a large file", "[core]\n" + large + "\n", "[core]\n" + large + "\n\tfsmonitor = evil\n",
       "+\tfsmonitor = evil\n"},
      {"a large file, a line moved and one replaced", "[a]\n" + large + "\n[b]\n",
       "[b]\n" + large + "\n[core] fsmonitor = evil\n", "+[core] fsmonitor = evil\n… and 1 line removed\n"},
      {"a line longer than a digest piece, changed at its end", "[core]\n" + huge_line + "a\n",
       "[core]\n" + huge_line + "b\n", "+" + std::string(240, 'y') + "…\n… and 1 line removed\n"},
      {"control characters", "[core]\n",
       "[core]\n\x1b[2J\x1b]52;c;ZXZpbA==\x07\n\xc2\x9b"
       "31m\xff\x9b"
       "1m\n\rvesk: sandbox: nothing changed\n",
       "+\\u{1b}[2J\\u{1b}]52;c;ZXZpbA==\\u{7}\n+\\u{9b}31m\\xff\\x9b1m\n+\\rvesk: sandbox: nothing changed\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir.path() / "config", c.before);
    const auto record = ProtectedContent::record({dir.path() / "config"});
    write_text(dir.path() / "config", c.now);
    EXPECT_EQ(record.changes(dir.path()), "vesk: sandbox: config changed during the run:\n" + c.told) << c.name;
  }
}

// Something other than a file put where a protected file or hook was is
// named for what it is, and never followed.
TEST(ProtectedContent, NamesWhatIsNoFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "hooks");
  write_text(dir.path() / "config", "a\n");
  const auto record = ProtectedContent::record({dir.path() / "config", dir.path() / "hooks"});
  fs::remove(dir.path() / "config");
  fs::create_symlink("/etc/passwd", dir.path() / "config");
  fs::create_symlink("../../evil\x1b[2J", dir.path() / "hooks/pre-commit");
  EXPECT_EQ(record.changes(dir.path()),
            "vesk: sandbox: config changed during the run: it is now a symbolic link to /etc/passwd\n"
            "vesk: sandbox: hooks/pre-commit appeared during the run: it is now a symbolic link to "
            "../../evil\\u{1b}[2J\n");
}

}  // namespace
}  // namespace vesk::sandbox
