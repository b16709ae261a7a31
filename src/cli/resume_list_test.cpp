/*
 * Checks resume_list's output byte for byte and how it compares directories. The table tests build
 * summaries with the stored helper and compare whole strings, including the escaping of control
 * characters and the widening of ids. The canonical-text tests create real directories and a
 * symbolic link under a temporary directory, so they touch the filesystem, and the relative case
 * depends on the process's current directory.
 */
#include "cli/resume_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vesk::cli::resume_list {
namespace resume_list_test {

// Fills only the fields the list code reads; cwd defaults to "/proj", and std::nullopt gives a
// session with no recorded directory. The id must parse.
core::SessionSummary stored(std::string id, std::string updated_at, std::uint64_t turns, std::string summary,
                            std::optional<std::string> cwd = "/proj") {
  core::SessionSummary s;
  s.id = protocol::SessionId::parse(id).value();
  s.updated_at = std::move(updated_at);
  s.turns = turns;
  s.summary = std::move(summary);
  s.cwd = std::move(cwd);
  return s;
}

TEST(ResumeList, TableGolden) {
  const std::vector<core::SessionSummary> visible = {
      stored("0190a000-0000-7000-8000-00000000abcd", "2026-03-01T11:59:30.123+00:00", 12, "fix the flaky test"),
      // A stored prompt cannot write to the terminal the list is read on.
      stored("0190a000-0000-7000-8000-0000000fedcb", "2026-03-01", 1, "line one\nthen \x1b[2J\x07 and \xc2\x9b"),
  };
  // The first time is cut to 19 bytes and the bare date shows "-"; the newline, ESC, BEL and the
  // C1 character U+009B come out escaped, so the prompt cannot act on the terminal.
  EXPECT_EQ(table(visible, "/h/sessions", "/proj"),
            "ID       UPDATED              TURNS  STARTED WITH\n"
            "0000abcd 2026-03-01T11:59:30     12  fix the flaky test\n"
            "000fedcb -                        1  line one\\nthen \\u{1b}[2J\\u{7} and \\u{9b}\n"
            "\n"
            "resume one with `vesk resume <id>`, or the last one here with `vesk resume --last`\n");
  // An empty list prints a single line naming where sessions are stored and the directory asked
  // about, with no header or hint.
  EXPECT_EQ(table({}, "/h/sessions", "/proj"), "no sessions under /h/sessions for /proj\n");
}

TEST(ResumeList, ShortIdsGrowPastSharedTailsAndHyphens) {
  // The last 8 characters agree; 13 would start at a hyphen, so 14.
  const std::vector<core::SessionSummary> two = {
      stored("0190a000-0000-7000-8001-000000000001", "2026-03-01T10:00:00Z", 2, "a"),
      stored("0190a000-0000-7000-8002-000000000001", "2026-03-01T09:00:00Z", 1, "b"),
  };
  const std::string text = table(two, "/h/sessions", "/proj");
  // Ids 14 characters long widen the ID header as well, so the header and the rows stay aligned.
  EXPECT_TRUE(text.starts_with("ID             UPDATED")) << text;
  EXPECT_NE(text.find("\n1-000000000001 "), std::string::npos) << text;
  // The typed text is echoed exactly as typed, upper case included, and matches are joined without
  // a trailing newline.
  EXPECT_EQ(several_matches("0190A", two),
            "`0190A` matches 2 sessions:\n  1-000000000001  a\n  2-000000000001  b");
}

TEST(ResumeList, ASessionBelongsToItsDirectoryOnceItHasTurns) {
  EXPECT_TRUE(belongs(stored("0190a000-0000-7000-8000-000000000001", "", 1, ""), "/proj"));
  EXPECT_FALSE(belongs(stored("0190a000-0000-7000-8000-000000000001", "", 0, ""), "/proj"));
  // "/proj/" is not canonicalized here, so the trailing slash alone makes the text differ.
  EXPECT_FALSE(belongs(stored("0190a000-0000-7000-8000-000000000001", "", 1, ""), "/proj/"));
  EXPECT_FALSE(belongs(stored("0190a000-0000-7000-8000-000000000001", "", 1, "", std::nullopt), "/proj"));
  // 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(directory_text(std::filesystem::path("/p/\xff")), "/p/\xef\xbf\xbd");
}

TEST(ResumeList, OneDirectoryHasOneCanonicalTextHoweverItIsWritten) {
  namespace fs = std::filesystem;
  const test_support::TempDir made("vesk-resume-list");
  const fs::path base = made.path();
  fs::create_directories(base / "real" / "x");
  fs::create_directory_symlink(base / "real", base / "link");
  // fs::canonical resolves the temporary base as well, so want holds no link even when the
  // temporary directory itself lies under one.
  const fs::path real = fs::canonical(base / "real" / "x");
  const std::string want = real.string();
  // Five spellings of one directory: canonical, with a trailing slash, with "." and ".." pieces,
  // through the link, and relative to the current directory.
  for (const fs::path& written : {real, fs::path(want + "/"), real / "." / ".." / "x", base / "link" / "x",
                                  real.lexically_relative(fs::current_path())}) {
    EXPECT_EQ(canonical_text(written), want) << written;
  }
  // "gone" does not exist, yet its pieces still normalize: "gone/../gone/" reduces to "gone" and
  // the trailing slash is dropped.
  EXPECT_EQ(canonical_text(real / "gone" / ".." / "gone" / ""), want + "/gone");
}

TEST(ResumeList, RecordedDirectoriesAreComparedCanonically) {
  std::vector<core::SessionSummary> sessions = {
      stored("0190a000-0000-7000-8000-000000000001", "", 1, "", "/proj/"),
      stored("0190a000-0000-7000-8000-000000000002", "", 1, "", "/proj/sub/.."),
      stored("0190a000-0000-7000-8000-000000000003", "", 1, "", std::nullopt),
  };
  canonicalize_dirs(sessions);
  // The expected text comes from canonical_text("/proj") rather than a literal, since "/proj"
  // could be a link on the machine running the test.
  EXPECT_TRUE(belongs(sessions[0], canonical_text("/proj")));
  EXPECT_TRUE(belongs(sessions[1], canonical_text("/proj")));
  // A session with no recorded directory is left with none rather than gaining one.
  EXPECT_EQ(sessions[2].cwd, std::nullopt);
}

}  // namespace resume_list_test
}  // namespace vesk::cli::resume_list
