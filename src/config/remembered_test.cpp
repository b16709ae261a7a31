/*
 * Exercises the remembered-model store against a fresh temporary home per test: file contents and
 * order, permission bits and links, writes skipped for blank or unchanged models, lookups over
 * malformed files, refusal to overwrite an unusable file, concurrent writers and a failed write.
 */
#include "config/remembered.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "config/test_files.hpp"
#include "tests/support/processes_at_once.hpp"

namespace vesk::config::remembered {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;

struct Home {
  TempDir dir;
  // Declared after dir, so dir is constructed first and its path exists when home reads it.
  paths::AbsPath home = *paths::AbsPath::from_bytes(dir.str());
  fs::path file() const { return dir.path() / "state/models.toml"; }
};

TEST(RememberedModel, RecordsOneLinePerProviderInNameOrder) {
  Home h;
  EXPECT_FALSE(remembered_model(h.home, "zozi").has_value());
  ASSERT_TRUE(remember_model(h.home, "zozi", "m").has_value());
  EXPECT_EQ(read_file(h.file()), "zozi = \"m\"\n");
  EXPECT_EQ(config::testing::mode_of(h.file()), 0600u);
  ASSERT_TRUE(remember_model(h.home, "codex", "m1").has_value());
  EXPECT_EQ(read_file(h.file()), "codex = \"m1\"\nzozi = \"m\"\n");
  // A route with a space and a dot is accepted, and the model's surrounding spaces are stored and
  // returned as given.
  ASSERT_TRUE(remember_model(h.home, "my lab.x", " m ").has_value());
  EXPECT_EQ(remembered_model(h.home, "my lab.x"), " m ");
  EXPECT_EQ(remembered_model(h.home, "codex"), "m1");
}

// Kept elsewhere behind a link, the file is written there with its own mode.
TEST(RememberedModel, WritesThroughALinkKeepingItAndTheFilesMode) {
  Home h;
  const fs::path kept = h.dir.path() / "dotfiles/models.toml";
  write_file(kept, "zozi = \"m\"\n");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  fs::create_directories(h.file().parent_path());
  // The relative target resolves from state/ to dotfiles/models.toml; the write must land in that
  // file and leave the link in place.
  fs::create_symlink("../dotfiles/models.toml", h.file());
  ASSERT_TRUE(remember_model(h.home, "codex", "m1").has_value());
  EXPECT_TRUE(fs::is_symlink(h.file()));
  EXPECT_EQ(read_file(kept), "codex = \"m1\"\nzozi = \"m\"\n");
  EXPECT_EQ(config::testing::mode_of(kept), 0640u);
}

TEST(RememberedModel, BlankOrUnchangedModelsWriteNothing) {
  Home h;
  ASSERT_TRUE(remember_model(h.home, "zozi", "  ").has_value());
  ASSERT_TRUE(remember_model(h.home, "zozi", "").has_value());
  EXPECT_FALSE(fs::exists(h.file()));

  ASSERT_TRUE(remember_model(h.home, "zozi", "m").has_value());
  struct stat before {};
  ::stat(h.file().c_str(), &before);
  ::chmod(h.file().c_str(), 0640);
  ASSERT_TRUE(remember_model(h.home, "zozi", "m").has_value());
  struct stat after {};
  ::stat(h.file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was not replaced";

  ASSERT_TRUE(remember_model(h.home, "zozi", "n").has_value());
  EXPECT_EQ(config::testing::mode_of(h.file()), 0640u) << "a replaced file keeps its mode";
}

TEST(RememberedModel, MalformedFilesReadAsEmpty) {
  Home h;
  // A blank value does not make the file malformed: that entry reads as none while codex stays
  // available.
  write_file(h.file(), "zozi = \"  \"\ncodex = \"m\"\n");
  EXPECT_FALSE(remembered_model(h.home, "zozi").has_value());
  EXPECT_EQ(remembered_model(h.home, "codex"), "m");

  // A single non-string value makes load return nothing at all, not just drop that line.
  write_file(h.file(), "zozi = 5\n");
  EXPECT_TRUE(load(h.home).empty());

  write_file(h.file(), "[zozi]\nmodel = \"x\"\n");
  EXPECT_TRUE(load(h.home).empty());
}

// A file that cannot be read as remembered models may still hold choices the
// person wants back: recording another one leaves it byte for byte and says
// why nothing was remembered.
TEST(RememberedModel, AnUnusableFileIsLeftAsItIsAndNamed) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "<file>: " or "could not read <file>: "
  };
  const std::vector<Case> cases = {
      {"cut off", "y = \"kept-model\"\nz = \"half", "parse"},
      {"not a string", "y = \"kept-model\"\nzozi = 5\n", "parse"},
      {"a table", "y = \"kept-model\"\n[zozi]\nmodel = \"x\"\n", "parse"},
      {"not UTF-8", "y = \"kept-model\"\nz = \"\xff\"\n", "read"},
  };
  for (const auto& c : cases) {
    Home h;
    write_file(h.file(), c.text);
    auto r = remember_model(h.home, "codex", "c");
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string prefix = c.error == "read" ? "could not read " + h.file().native() + ": " : h.file().native() + ": ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(read_file(h.file()), c.text) << c.name;
    // read_models on the untouched file yields the very same error, so the write reports exactly
    // what any reader would see.
    EXPECT_EQ(read_models(h.home).error(), r.error()) << c.name;
    const std::string notice = unusable_file_notice(r.error());
    EXPECT_EQ(notice.rfind("vesk: " + prefix, 0), 0u) << notice;
    EXPECT_NE(notice.find("fixed or removed"), std::string::npos) << notice;
  }
}

// Four processes, each recording eight providers' models at the same moment
// (as four interfaces switching at once would): all 32 are kept.
TEST(RememberedModel, ChoicesFromManyProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 4;
  constexpr int kChoicesEach = 8;
  Home h;
  const auto record_eight = [&](int p) {
    bool all = true;
    for (int k = 0; k < kChoicesEach; ++k) {
      const std::string route = "p" + std::to_string(p) + "-" + std::to_string(k);
      // remember_model runs before `&& all` is tested, so one failure does not short-circuit the
      // remaining calls.
      all = remember_model(h.home, route, "model-" + route).has_value() && all;
    }
    // Per process, 0 when all eight were kept and 1 otherwise; the test expects the helper to
    // report 0.
    return all ? 0 : 1;
  };
  EXPECT_EQ(test_support::failures_of_processes_at_once(kProcesses, record_eight), 0);
  // 4 × 8 = 32 distinct routes; fewer would mean one process's rewrite lost another's entry.
  EXPECT_EQ(load(h.home).size(), static_cast<std::size_t>(kProcesses * kChoicesEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kChoicesEach; ++k) {
      const std::string route = "p" + std::to_string(p) + "-" + std::to_string(k);
      EXPECT_EQ(remembered_model(h.home, route), "model-" + route);
    }
  }
}

TEST(RememberedModel, AFailedWriteIsAReadErrorNamingTheFile) {
  Home h;
  // A file where the state directory belongs: no permission bits involved,
  // so this fails for every user.
  write_file(h.dir.path() / "state", "not a directory");
  // Creating the state directory fails because a file stands there, and that failure still comes
  // back as a Read error naming models.toml.
  auto r = remember_model(h.home, "zozi", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("could not read " + h.file().native() + ": ", 0), 0u);
}

}  // namespace
}  // namespace vesk::config::remembered
