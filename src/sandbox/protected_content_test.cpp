#include "sandbox/protected_content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "sandbox/read_count_test_util.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::make_sparse;
using testing::ReadCount;
using testing::TempDir;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ProtectedContent, ShowsWhatChangedSinceTheRecordFileByFile) {
  TempDir dir;
  const fs::path git = dir.path() / ".git";
  fs::create_directories(git / "hooks");
  write_text(git / "config", "[core]\n\tbare = false\n");
  write_text(git / "hooks/pre-push", "echo push\n");
  write_text(git / "hooks/old", "echo old\n");
  write_text(git / "commondir", std::string(kMostKeptBytes + 1, 'x'));
  const std::vector<fs::path> paths = {git / "config", git / "hooks", git / "commondir", git / "gitdir"};
  const auto record = ProtectedContent::record(paths);
  EXPECT_EQ(record.changes(dir.path()), "");

  write_text(git / "config", "[core]\n\tbare = false\n[user]\n\tname = y\n[core] fsmonitor = evil\n");
  write_text(git / "hooks/pre-commit", "#!/bin/sh\nevil\n");
  fs::remove(git / "hooks/old");
  write_text(git / "commondir", std::string(kMostKeptBytes + 2, 'x'));
  write_text(git / "gitdir", "../elsewhere\n");
  // Past the size kept whole, the new line is still shown; the one gone is counted.
  const std::string commondir_told =
      "vesk: sandbox: .git/commondir changed during the run:\n+" + std::string(240, 'x') + "…\n… and 1 line removed\n";
  EXPECT_EQ(record.changes(dir.path()),
            "vesk: sandbox: .git/config has new settings that make git run a program:\n"
            "! line 5: core.fsmonitor = evil\n"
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
  const std::string large(kMostKeptBytes, 'x');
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
    // Not named as git's configuration: its lines alone are told.
    write_text(dir.path() / "exclude", c.before);
    const auto record = ProtectedContent::record({dir.path() / "exclude"});
    write_text(dir.path() / "exclude", c.now);
    EXPECT_EQ(record.changes(dir.path()), "vesk: sandbox: exclude changed during the run:\n" + c.told) << c.name;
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

// The record as made long after its files last changed: each is held open,
// not read. (Made right after a change, small ones are read at once.)
ProtectedContent record_settled(const std::vector<fs::path>& paths) {
  struct timespec later {};
  ::clock_gettime(CLOCK_REALTIME, &later);
  later.tv_sec += 3600;
  return ProtectedContent::record(paths, later);
}

std::string repeated(std::string_view line, std::size_t times) {
  std::string out;
  out.reserve(line.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += line;
  return out;
}

// A setting that makes git run a program, new in a replaced configuration
// file, is told before anything else and whole, however the file hides it:
// among many lines, far along one line, after a million comments, dressed
// in another case or quotes, named by a header git cuts at a NUL, after or
// among many others of its kind, in the middle of a long value. One too long to keep, or past the most shown
// of a file, is said to be there, never shown in part.
TEST(ProtectedContent, ShowsANewSettingThatRunsAProgramFirstAndWhole) {
  const std::string before = "[core]\n\tbare = false\n[alias]\n\tco = !git checkout\n";
  const std::string a_million_comments = repeated("# harmless\n", 1'100'000);
  const std::string aliases = [] {
    std::string out = "[alias]\n";
    for (int i = 0; i < 40; ++i) out += fmt::format("\ta{} = !true\n", i);
    return out;
  }();
  const std::string pagers = [] {
    std::string out = "[pager]\n";
    for (int i = 0; i < 16; ++i) out += fmt::format("\tp{} = less\n", i);
    return out;
  }();
  const std::string long_value = std::string(3 * 1024, 'x') + " && evil && " + std::string(3 * 1024, 'y');
  const std::string too_long = std::string(1024 * 1024, 'x') + "evil";
  const std::string many_long_aliases = [] {
    std::string out;
    for (int i = 0; i < 20; ++i) out += fmt::format("\ta{} = {}\n", i, std::string(1'000'000, 'x'));
    return out;
  }();
  const std::string header = "vesk: sandbox: config has new settings that make git run a program:\n";
  struct Case {
    std::string name, before, now;
    std::string first;  // what the notice starts with
    std::string also;   // what it says further on
  };
  const Case cases[] = {
      {"45 harmless lines before it", before, before + repeated("# harmless\n", 45) + "[core] fsmonitor = evil\n",
       header + "! line 50: core.fsmonitor = evil\nvesk: sandbox: config changed during the run:\n+# harmless\n",
       "\n… and 6 more changed lines\n"},
      {"far along one line", before, before + "[alias]" + std::string(300, ' ') + "[core] fsmonitor = evil\n",
       header + "! line 5: core.fsmonitor = evil\nvesk: sandbox: config changed during the run:\n+[alias]   ", ""},
      {"after a million comments", before, before + a_million_comments + "[core] fsmonitor = evil\n",
       header + "! line 1100005: core.fsmonitor = evil\n", "\n… and 1099961 more changed lines\n"},
      {"after a million comments that were there", before + a_million_comments,
       before + a_million_comments + "[core] fsmonitor = evil\n", header + "! line 1100005: core.fsmonitor = evil\n",
       "config changed during the run; it had over 1048576 lines, too many to compare\n"},
      {"in another case and quotes", before, before + "[CORE]FsMonitor=\"ev\"il ; not this\n",
       header + "! line 5: core.fsmonitor = evil\n", ""},
      {"among forty aliases", before, before + aliases + "[core]\n\tpager = less\n",
       header + "! line 47: core.pager = less\n! line 6: alias.a0 = !true\n",
       "! line 45: alias.a39 = !true\nvesk: sandbox: config changed"},
      {"after sixteen harmless ones of its kind", before, before + pagers + "[core] fsmonitor = evil\n",
       header + "! line 6: pager.p0 = less\n", "! line 21: pager.p15 = less\n! line 22: core.fsmonitor = evil\n"},
      {"with controls and bidirectional marks", before,
       before + "[core]\n\tpager = \"less \xe2\x80\xae live\x1b[2J\"\n",
       header + "! line 6: core.pager = less \\u{202e} live\\u{1b}[2J\n", ""},
      {"in the middle of a long value", before, before + "[core] editor = " + long_value + "\n",
       header + "! line 5: core.editor = " + long_value + "\n", ""},
      {"a value too long to keep", before, before + "[core] editor = " + too_long + "\n",
       header + "! line 5: core.editor = <a value of 1048580 bytes, too long to show: read it in the file before you "
                "run git here>\n",
       ""},
      {"past the most shown", before, before + "[alias]\n" + many_long_aliases + "[core] fsmonitor = evil\n",
       header + "! line 26: core.fsmonitor = evil\n! line 6: alias.a0 = " + std::string(1'000'000, 'x') + "\n",
       "! line 21: alias.a15 = " + std::string(1'000'000, 'x') +
           "\n! line 22: alias.a16 = " + std::string(1'000'000, 'x') +
           "\n! … and 3 more of them past the 16 MiB shown: read the file before you "
           "run git here\nvesk: sandbox: config changed"},
      {"cut at a NUL in its header, after sixty headers", before,
       before + repeated("[alias]\n", 60) + std::string("[core \"fsmonitor\0\"]\n\tx = prog\n", 30),
       header + "! line 66: core.fsmonitor = prog\nvesk: sandbox: config changed during the run:\n+[alias]\n",
       "\n… and 22 more changed lines\n"},
      {"one that was there already", before, before + "[user]\n\tname = z\n",
       "vesk: sandbox: config changed during the run:\n+[user]\n+\tname = z\n", ""},
  };
  for (const auto& c : cases) {
    for (const bool settled : {false, true}) {
      TempDir dir;
      const fs::path config = dir.path() / "config";
      write_text(config, c.before);
      const auto record = settled ? record_settled({config}) : ProtectedContent::record({config});
      write_text(fs::path(config) += ".new", c.now);
      fs::rename(fs::path(config) += ".new", config);
      const std::string told = record.changes(dir.path());
      const std::string name = c.name + (settled ? ", held" : ", read at once");
      EXPECT_TRUE(told.starts_with(c.first)) << name << ":\n" << told.substr(0, 2000);
      EXPECT_NE(told.find(c.also), std::string::npos) << name << ":\n" << told.substr(0, 4000);
    }
  }
}

// A file whose stat data have settled is not read when recorded, however
// large: it is held open. Only when it is replaced is it read, and what it
// held is then still there to compare with.
TEST(ProtectedContent, ReadsNoSettledFileUntilItIsReplaced) {
  TempDir dir;
  fs::create_directories(dir.path() / "hooks");
  const fs::path big = dir.path() / "hooks/big", config = dir.path() / "config";
  make_sparse(big, 64 << 20);
  write_text(config, "[core]\n\tbare = false\n");
  ReadCount big_reads(big), config_reads(config);
  const auto record = record_settled({config, dir.path() / "hooks"});
  EXPECT_EQ(record.changes(dir.path()), "");
  EXPECT_EQ(big_reads.reads(), 0u);
  EXPECT_EQ(config_reads.reads(), 0u);

  make_sparse(fs::path(big) += ".new", 64 << 20, "\nplanted\n");
  fs::rename(fs::path(big) += ".new", big);
  EXPECT_EQ(record.changes(dir.path()), "vesk: sandbox: hooks/big changed during the run:\n+planted\n");
  EXPECT_GT(big_reads.reads(), 0u);
  EXPECT_EQ(config_reads.reads(), 0u);
}

// A write that leaves a file's name, inode and size as they were is still
// seen: by its stat data where they are settled, by its content where they
// may not tell (just changed, or a second name that may be writable), and
// as unknown where the content it held is gone.
TEST(ProtectedContent, AWriteInPlaceIsNeverTakenForNoChange) {
  struct Case {
    std::string name;
    bool settled;
    std::function<void(const fs::path& config)> write;
    std::string told;
  };
  const std::string unknown =
      "vesk: sandbox: config changed during the run; what it held before is not known, so every line it holds is "
      "told:\n";
  auto in_place = [](const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f << "b";
  };
  const Case cases[] = {
      {"settled, written in place", true, in_place, unknown + "+b\n"},
      {"just changed, written in place with its time set back", false,
       [&](const fs::path& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         in_place(p);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "vesk: sandbox: config changed during the run:\n+b\n-a\n"},
      {"written through a second name", true, [&](const fs::path& p) { in_place(fs::path(p) += ".other"); },
       "vesk: sandbox: config changed during the run:\n+b\n-a\n"},
      {"settled, written in place, then replaced", true,
       [&](const fs::path& p) {
         in_place(p);
         write_text(fs::path(p) += ".new", "c\n");
         fs::rename(fs::path(p) += ".new", p);
       },
       unknown + "+c\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path config = dir.path() / "config";
    write_text(config, "a\n");
    if (c.name.find("second name") != std::string::npos) fs::create_hard_link(config, fs::path(config) += ".other");
    const auto record = c.settled ? record_settled({config}) : ProtectedContent::record({config});
    c.write(config);
    EXPECT_EQ(record.changes(dir.path()), c.told) << c.name;
  }
}

}  // namespace
}  // namespace vesk::sandbox
