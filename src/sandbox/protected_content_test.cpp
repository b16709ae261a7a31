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
  write_text(git / "commondir", std::string(ProtectedContent::kMostShownBytes + 1, 'x'));
  const std::vector<fs::path> paths = {git / "config", git / "hooks", git / "commondir", git / "gitdir"};
  const auto record = ProtectedContent::record(paths);
  EXPECT_EQ(record.changes(dir.path()), "");

  write_text(git / "config", "[core]\n\tbare = false\n[user]\n\tname = y\n[core] fsmonitor = evil\n");
  write_text(git / "hooks/pre-commit", "#!/bin/sh\nevil\n");
  fs::remove(git / "hooks/old");
  write_text(git / "commondir", std::string(ProtectedContent::kMostShownBytes + 2, 'x'));
  write_text(git / "gitdir", "../elsewhere\n");
  EXPECT_EQ(record.changes(dir.path()),
            "vesk: sandbox: .git/config changed during the run:\n"
            "+[user]\n"
            "+\tname = y\n"
            "+[core] fsmonitor = evil\n"
            "vesk: sandbox: .git/hooks/old was removed during the run\n"
            "vesk: sandbox: .git/commondir changed during the run (too large to show here)\n"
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

}  // namespace
}  // namespace vesk::sandbox
