/*
 * Tests apply_patch against real temporary directories. A table of patch bodies checks both the
 * rendered text, or the error text, and the whole tree afterwards, so a failing patch must leave
 * every file as it was. Two wrapper PatchFiles pass calls through to the disk: one fails the n-th
 * change with an I/O error, one logs changes and directory syncs in order, showing that any failed
 * commit step is undone and that syncs come after the last change. Further tests cover file modes,
 * symbolic links, a FIFO, per-call approval and the tool's dynamic interface: description, schema,
 * JSON output and argument errors.
 */
#include "tools/apply_patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"
#include "support/process.hpp"
#include "tool/dynamic.hpp"
#include "tools/test_dir.hpp"

namespace vesk::tools::apply_patch {
namespace {

namespace fs = std::filesystem;
using tools::testing::TestDir;
using Files = std::map<std::string, std::string>;

// Marks a directory in a Files map in place of file text; a file whose text is exactly this string
// would read as a directory.
const std::string kDirectory = "<dir>";

std::string fixture(const std::string& name) {
  // A missing fixture gives an empty string, since the failed stream yields no characters.
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/patch/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file (with its text) and directory (as kDirectory) below `root`.
Files listing(const std::string& root) {
  Files out;
  // The iterator does not descend through directory links, so a link shows as one entry and
  // nothing below its target is listed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      // Links are recorded by their target text, so a link and a plain file with the same content
      // differ.
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = kDirectory;
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void populate(const TestDir& dir, const Files& files) {
  // std::map order puts a directory's own entry before the entries below it.
  for (const auto& [rel, text] : files) {
    if (text == kDirectory) {
      dir.mkdir(rel);
    } else {
      dir.write(rel, text);
    }
  }
}

// What `diff -r` says about two trees: empty when they are the same.
std::string diff_trees(const std::string& a, const std::string& b) {
  // --no-dereference compares links as links; stderr is appended so a diff error also makes the
  // result non-empty.
  auto ran = vesk::support::run({.argv = {"diff", "-r", "--no-dereference", a, b}}, "", {});
  if (!ran) return "diff did not run: " + ran.error().message;
  return ran->out.bytes + ran->err.bytes;
}

tool::ToolResultOf<ApplyPatchOutput> apply_in(const TestDir& dir, std::string_view patch) {
  auto files = DiskPatchFiles::open(dir.abs());
  // An open failure becomes a "test" error, so it shows up in the message comparison instead of
  // crashing.
  if (!files) return std::unexpected(tool::ToolError::custom("test", files.error().message()));
  return apply(patch, dir.abs(), *files);
}

std::string rendered(const ApplyPatchOutput& output) {
  const auto blocks = output.render();
  // Every output renders to one text block; the text is read from the first block.
  EXPECT_EQ(blocks.size(), 1u);
  return blocks.front().get_if<protocol::ContentBlock::Text>()->text;
}

// The body needs no trailing newline; the envelope supplies the line breaks around it.
std::string patch_of(std::string_view body) { return fmt::format("*** Begin Patch\n{}\n*** End Patch\n", body); }

std::string replace_root(std::string text, const std::string& root) {
  const std::size_t at = text.find("{root}");
  // Only the first "{root}" is replaced; 6 is that placeholder's length.
  if (at != std::string::npos) text.replace(at, 6, root);
  return text;
}

// One row of the table: the tree before, the patch body, the expected text and the tree after.
struct BodyCase {
  std::string name;
  Files before;
  std::string body;            // the patch between the envelope lines
  std::string expected;        // the rendered output, or the error's text
  std::optional<Files> after;  // none: the same as before
};

class ApplyPatchBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ApplyPatchBody, GivesTheTextAndTheTree) {
  const BodyCase& c = GetParam();
  TestDir dir;
  populate(dir, c.before);
  auto result = apply_in(dir, patch_of(c.body));
  // Success and failure are compared the same way: a failure's message stands in for the rendered
  // text.
  const std::string text = result ? rendered(*result) : result.error().message();
  EXPECT_EQ(text, replace_root(c.expected, dir.str()));
  // With no `after`, the tree must equal `before`, which is how the failing rows check that
  // nothing was written.
  EXPECT_EQ(listing(dir.str()), c.after.value_or(c.before));
}

// The base tree of most rows: two files at the root.
const Files kAB = {{"a.txt", "one\ntwo\n"}, {"b.txt", "bye\n"}};

// Notable rows: an earlier Add is not created when a later hunk fails; Delete then Add of one path
// is refused as already existing, and a Move onto another file likewise; "./a.txt" names the same
// file, so moving onto it succeeds; deleting file d and then adding d/x.txt turns d into a
// directory; an Add with no lines makes an empty file; a context line keeps its "\r\n" while the
// added line ends in "\n"; a malformed header is reported before any file is looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPatchBody,
    ::testing::Values(
        BodyCase{"AddsUpdatesDeletes", kAB,
                 "*** Add File: new.txt\n+hello\n*** Update File: a.txt\n@@\n one\n-two\n+2\n*** Delete File: b.txt",
                 "added new.txt (+1 -0)\nupdated a.txt (+1 -1)\ndeleted b.txt (+0 -1)",
                 Files{{"a.txt", "one\n2\n"}, {"new.txt", "hello\n"}}},
        BodyCase{"NoMatchLeavesTheAddedFileUncreated", kAB,
                 "*** Add File: x.txt\n+x\n*** Update File: a.txt\n@@\n-nothere\n+x",
                 "no_match: a.txt: hunk context not found, starting at `nothere`", std::nullopt},
        BodyCase{"AddingAnExistingFile", kAB, "*** Add File: a.txt\n+x", "bad_patch: a.txt: already exists",
                 std::nullopt},
        BodyCase{"UpdatingAMissingFile", kAB, "*** Update File: gone.txt\n@@\n-x",
                 "file_not_found: gone.txt: no such file", std::nullopt},
        BodyCase{"DeletingAMissingFileAfterAValidSection", kAB, "*** Add File: x.txt\n+x\n*** Delete File: gone.txt",
                 "file_not_found: gone.txt: no such file", std::nullopt},
        BodyCase{"MovingOntoAnotherFile", kAB, "*** Update File: a.txt\n*** Move to: b.txt\n@@\n-one\n+1",
                 "bad_patch: b.txt: already exists", std::nullopt},
        BodyCase{"MovingOntoItself", kAB, "*** Update File: a.txt\n*** Move to: ./a.txt\n@@\n-one\n+1",
                 "updated a.txt -> a.txt (+1 -1)", Files{{"a.txt", "1\ntwo\n"}, {"b.txt", "bye\n"}}},
        BodyCase{
            "MovingIntoANewDirectory", kAB, "*** Update File: a.txt\n*** Move to: sub/dir/a.txt\n@@\n-one\n+1",
            "updated a.txt -> sub/dir/a.txt (+1 -1)",
            Files{{"b.txt", "bye\n"}, {"sub", kDirectory}, {"sub/dir", kDirectory}, {"sub/dir/a.txt", "1\ntwo\n"}}},
        BodyCase{"ContextOnlyHunkRenames", kAB, "*** Update File: a.txt\n*** Move to: c.txt\n@@\n one",
                 "updated a.txt -> c.txt (+0 -0)", Files{{"b.txt", "bye\n"}, {"c.txt", "one\ntwo\n"}}},
        BodyCase{"DeletingThenAddingOnePath", kAB, "*** Delete File: a.txt\n*** Add File: a.txt\n+new",
                 "bad_patch: a.txt: already exists", std::nullopt},
        BodyCase{"UnchangedUpdateIsStillReported", kAB, "*** Update File: a.txt\n@@\n-one\n+one",
                 "updated a.txt (+0 -0)", std::nullopt},
        BodyCase{"PathOutsideTheWorkspace", kAB, "*** Add File: ../x.txt\n+x",
                 "denied: ../x.txt resolves outside the workspace root {root}", std::nullopt},
        BodyCase{"TwoSectionsOnOneFile", kAB,
                 "*** Update File: a.txt\n@@\n-one\n+1\n*** Update File: a.txt\n@@\n-two\n+2",
                 "bad_patch: a.txt: named in more than one section", std::nullopt},
        BodyCase{"MoveTargetAddedAgain", kAB,
                 "*** Update File: a.txt\n*** Move to: c.txt\n@@\n one\n*** Add File: c.txt\n+x",
                 "bad_patch: c.txt: named in more than one section", std::nullopt},
        BodyCase{"MoveSourceDeletedAgain", kAB,
                 "*** Update File: a.txt\n*** Move to: c.txt\n@@\n one\n*** Delete File: a.txt",
                 "bad_patch: a.txt: named in more than one section", std::nullopt},
        BodyCase{"AddAndMoveRendering", kAB,
                 "*** Add File: new.txt\n+1\n+2\n*** Update File: a.txt\n*** Move to: moved.txt\n@@\n-two\n+2",
                 "added new.txt (+2 -0)\nupdated a.txt -> moved.txt (+1 -1)",
                 Files{{"b.txt", "bye\n"}, {"moved.txt", "one\n2\n"}, {"new.txt", "1\n2\n"}}},
        BodyCase{"UpdatingADirectory", Files{{"docs", kDirectory}}, "*** Update File: docs\n@@\n-x",
                 "read_failed: docs: Is a directory", std::nullopt},
        BodyCase{"UpdatingInvalidUtf8", Files{{"bin.txt", "a\xff\n"}}, "*** Update File: bin.txt\n@@\n-a",
                 "read_failed: bin.txt: not valid UTF-8", std::nullopt},
        BodyCase{"DeletingAFileThenAddingBelowItsName", Files{{"d", "file\n"}},
                 "*** Delete File: d\n*** Add File: d/x.txt\n+x", "deleted d (+0 -1)\nadded d/x.txt (+1 -0)",
                 Files{{"d", kDirectory}, {"d/x.txt", "x\n"}}},
        BodyCase{"AddingAnEmptyFile", Files{}, "*** Add File: empty.txt", "added empty.txt (+0 -0)",
                 Files{{"empty.txt", ""}}},
        BodyCase{"KeepsCarriageReturnsOfContext", Files{{"w.txt", "x\r\ny\r\n"}},
                 "*** Update File: w.txt\n@@\n x\n-y\n+z", "updated w.txt (+1 -1)", Files{{"w.txt", "x\r\nz\n"}}},
        BodyCase{"BadPatchComesFirst", kAB, "*** Frobnicate File: a.txt",
                 "bad_patch: expected a file section header, found `*** Frobnicate File: a.txt`", std::nullopt}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// Masks off the file type to keep the permission and special bits; a failed stat is recorded with
// the path.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// run.sh is 0750 so that a kept mode is distinguishable from a newly chosen one.
TEST(ApplyPatch, InPlaceUpdateKeepsPermissionsButAMoveDoesNot) {
  TestDir dir;
  dir.write("run.sh", "echo one\n");
  dir.write("tool.sh", "echo two\n");
  ASSERT_EQ(::chmod(dir.at("run.sh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(dir.at("tool.sh").c_str(), 0755), 0);
  auto result = apply_in(dir, patch_of("*** Update File: run.sh\n@@\n-echo one\n+echo 1\n"
                                       "*** Update File: tool.sh\n*** Move to: moved.sh\n@@\n-echo two\n+echo 2"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(mode_of(dir.at("run.sh")), 0750u);
  // The moved file has no execute bit left, though tool.sh had 0755.
  EXPECT_EQ(mode_of(dir.at("moved.sh")) & 0111, 0u);
  EXPECT_EQ(dir.read("run.sh"), "echo 1\n");
}

TEST(ApplyPatch, CleanRunLeavesExactlyThePatchedTree) {
  TestDir dir;
  // The work tree and the expected tree start from the same fixture; the expected one is then
  // edited into what touch_everything.patch should produce.
  fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("work"), fs::copy_options::recursive);
  TestDir expected;
  fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", expected.at("work"), fs::copy_options::recursive);
  expected.write("work/a.txt", "one\nTWO\nthree\n");
  fs::remove(expected.at("work/b.txt"));
  fs::remove(expected.at("work/c.txt"));
  expected.write("work/new/dir/c.txt", "C\n");
  expected.write("work/added/x.txt", "x\n");

  // from_bytes is dereferenced without a check; the temporary directory path is absolute.
  auto files = DiskPatchFiles::open(*paths::AbsPath::from_bytes(dir.at("work")));
  ASSERT_TRUE(files.has_value());
  auto result = apply(fixture("touch_everything.patch"), *paths::AbsPath::from_bytes(dir.at("work")), *files);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(rendered(*result),
            "updated a.txt (+1 -1)\ndeleted b.txt (+0 -1)\nupdated c.txt -> new/dir/c.txt (+1 -1)\n"
            "added added/x.txt (+1 -0)");
  // No temporary or set-aside file is left behind either.
  EXPECT_EQ(diff_trees(expected.at("work"), dir.at("work")), "");
}

TEST(ApplyPatch, FailingThirdSectionLeavesTheTreeAsItWas) {
  TestDir dir;
  fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("before"), fs::copy_options::recursive);
  fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("work"), fs::copy_options::recursive);
  // Two valid sections come before the failing one, so the check shows that the Update of a.txt
  // and the Delete of b.txt were never written.
  const std::string patch = patch_of(
      "*** Update File: a.txt\n@@\n-two\n+2\n*** Delete File: b.txt\n"
      "*** Update File: c.txt\n@@\n-not in the file\n+x");
  auto files = DiskPatchFiles::open(*paths::AbsPath::from_bytes(dir.at("work")));
  auto result = apply(patch, *paths::AbsPath::from_bytes(dir.at("work")), *files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().custom_kind(), "no_match");
  // The untouched "before" copy is the reference; diff -r would also report a leftover temporary
  // file.
  EXPECT_EQ(diff_trees(dir.at("before"), dir.at("work")), "");
}

// Passes every call through, except that the n-th change (counted from 1)
// fails as an I/O error would.
class FailingFiles final : public PatchFiles {
 public:
  // With fail_at 0 no call ever fails, since the count is at least 1 when compared; that setting
  // only counts.
  FailingFiles(PatchFiles& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}

  // How many mutating calls have been made so far.
  int changes() const { return count_; }

  // Reads and queries pass through uncounted, so failures are injected only into calls that change
  // the tree.
  std::expected<std::string, std::error_code> read(const paths::AbsPath& p) override { return inner_.read(p); }
  bool exists(const paths::AbsPath& p) override { return inner_.exists(p); }
  std::optional<FileOwnership> ownership(const paths::AbsPath& p) override { return inner_.ownership(p); }
  std::expected<paths::AbsPath, LocateError> locate(const paths::AbsPath& p, bool follow) override {
    return inner_.locate(p, follow);
  }
  std::expected<void, std::error_code> make_directory(const paths::AbsPath& d) override {
    if (fails()) return io_error();
    return inner_.make_directory(d);
  }
  std::expected<void, std::error_code> remove_directory(const paths::AbsPath& d) override {
    if (fails()) return io_error();
    return inner_.remove_directory(d);
  }
  std::expected<std::unique_ptr<StagedFile>, std::error_code> stage(const paths::AbsPath& t, std::string_view c,
                                                                    const std::optional<FileOwnership>& k) override {
    // Staging counts as a change, so the failure can also hit before any file is in place.
    if (fails()) return io_error();
    return inner_.stage(t, c, k);
  }
  std::expected<void, std::error_code> place(StagedFile& staged, bool r) override {
    if (fails()) return io_error();
    return inner_.place(staged, r);
  }
  std::expected<void, std::error_code> rename(const paths::AbsPath& f, const paths::AbsPath& t, bool r) override {
    if (fails()) return io_error();
    return inner_.rename(f, t, r);
  }
  std::expected<paths::AbsPath, std::error_code> move_aside(const paths::AbsPath& p) override {
    if (fails()) return io_error();
    return inner_.move_aside(p);
  }
  std::expected<void, std::error_code> remove_file(const paths::AbsPath& p) override {
    if (fails()) return io_error();
    return inner_.remove_file(p);
  }
  // Changes nothing, so it is not counted.
  std::expected<void, std::error_code> sync_directory(const paths::AbsPath& d) override {
    return inner_.sync_directory(d);
  }

 private:
  // Pre-increment: the first mutating call is number 1 and fails when fail_at is 1.
  bool fails() { return ++count_ == fail_at_; }
  // Its system message ends in "Input/output error", which the test checks for.
  static std::unexpected<std::error_code> io_error() {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }

  // Not owned: the wrapped PatchFiles must outlive this wrapper.
  PatchFiles& inner_;
  int fail_at_;
  int count_ = 0;
};

TEST(ApplyPatch, FailureAtAnyStepOfTheCommitPutsEverythingBack) {
  // One fixture touches every kind of section, so each failure point hits a different step of the
  // commit.
  const std::string patch = fixture("touch_everything.patch");
  // A clean run counts the changes; the last two drop the set-aside files of
  // the delete and the move, after which the patch has gone through.
  int total = 0;
  {
    TestDir dir;
    fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("work"), fs::copy_options::recursive);
    const auto root = *paths::AbsPath::from_bytes(dir.at("work"));
    auto disk = DiskPatchFiles::open(root);
    // A pass with fail_at 0 only counts.
    FailingFiles counting(*disk, 0);
    ASSERT_TRUE(apply(patch, root, counting).has_value());
    total = counting.changes();
  }
  // Thirteen for this fixture; a change to the fixture or to the commit's steps changes this
  // number.
  ASSERT_EQ(total, 13);
  // Each step up to the last two fails once, each time in a fresh copy of the fixture.
  for (int fail_at = 1; fail_at <= total - 2; ++fail_at) {
    TestDir dir;
    fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("before"), fs::copy_options::recursive);
    fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("work"), fs::copy_options::recursive);
    const auto root = *paths::AbsPath::from_bytes(dir.at("work"));
    auto disk = DiskPatchFiles::open(root);
    FailingFiles failing(*disk, fail_at);
    auto result = apply(patch, root, failing);
    ASSERT_FALSE(result.has_value()) << "failing change " << fail_at;
    // Every injected failure is reported as write_failed, whichever step it hit.
    EXPECT_EQ(result.error().custom_kind(), "write_failed");
    EXPECT_TRUE(result.error().message().ends_with(": Input/output error")) << result.error().message();
    // Byte for byte as before: files restored, created directories gone, and no staged or
    // set-aside file left behind.
    EXPECT_EQ(diff_trees(dir.at("before"), dir.at("work")), "") << "failing change " << fail_at;
  }
}

// Passes every call through and notes each change and each directory sync,
// in order, with its path relative to the root; a sync may be made to fail.
class RecordingFiles final : public PatchFiles {
 public:
  // `root` should be canonical: the paths handed in are compared with it through fs::relative.
  RecordingFiles(PatchFiles& inner, std::string root, bool syncs_fail)
      : inner_(inner), root_(std::move(root)), syncs_fail_(syncs_fail) {}

  // The entries in call order: "change" for each change, "sync <path>" for each sync.
  const std::vector<std::string>& log() const { return log_; }

  std::expected<std::string, std::error_code> read(const paths::AbsPath& p) override { return inner_.read(p); }
  bool exists(const paths::AbsPath& p) override { return inner_.exists(p); }
  std::optional<FileOwnership> ownership(const paths::AbsPath& p) override { return inner_.ownership(p); }
  std::expected<paths::AbsPath, LocateError> locate(const paths::AbsPath& p, bool follow) override {
    return inner_.locate(p, follow);
  }
  std::expected<void, std::error_code> make_directory(const paths::AbsPath& d) override {
    note("change", d);
    return inner_.make_directory(d);
  }
  std::expected<void, std::error_code> remove_directory(const paths::AbsPath& d) override {
    note("change", d);
    return inner_.remove_directory(d);
  }
  std::expected<std::unique_ptr<StagedFile>, std::error_code> stage(const paths::AbsPath& t, std::string_view c,
                                                                    const std::optional<FileOwnership>& k) override {
    // Staging is not logged; only the place that follows it is.
    return inner_.stage(t, c, k);
  }
  std::expected<void, std::error_code> place(StagedFile& staged, bool r) override {
    log_.push_back("change");
    return inner_.place(staged, r);
  }
  std::expected<void, std::error_code> rename(const paths::AbsPath& f, const paths::AbsPath& t, bool r) override {
    note("change", t);
    return inner_.rename(f, t, r);
  }
  std::expected<paths::AbsPath, std::error_code> move_aside(const paths::AbsPath& p) override {
    note("change", p);
    return inner_.move_aside(p);
  }
  std::expected<void, std::error_code> remove_file(const paths::AbsPath& p) override {
    log_.push_back("change");
    return inner_.remove_file(p);
  }
  std::expected<void, std::error_code> sync_directory(const paths::AbsPath& d) override {
    note("sync", d);
    // A failing sync is still logged but never reaches the disk.
    if (syncs_fail_) return std::unexpected(std::make_error_code(std::errc::io_error));
    return inner_.sync_directory(d);
  }

 private:
  void note(const std::string& what, const paths::AbsPath& path) {
    // Changes are logged bare, syncs with their path relative to the root, where the root itself
    // gives ".".
    log_.push_back(what == "change" ? what : what + " " + fs::relative(path.str(), root_).string());
  }

  PatchFiles& inner_;
  std::string root_;
  bool syncs_fail_;
  std::vector<std::string> log_;
};

// A power cut after the tool said "done" must not bring back old names: every
// directory whose entries the patch changed is synced after the last change.
TEST(ApplyPatch, EveryDirectoryItChangedIsSyncedAfterTheLastChange) {
  TestDir dir;
  fs::copy(std::string(VESK_TESTDATA_DIR) + "/patch/tree", dir.at("work"), fs::copy_options::recursive);
  const auto root = *paths::AbsPath::from_bytes(dir.at("work"));
  auto disk = DiskPatchFiles::open(root);
  // The root is made canonical because the sync paths come in that form, as the sync error text in
  // the next test shows.
  RecordingFiles recording(*disk, fs::canonical(dir.at("work")).string(), false);
  ASSERT_TRUE(apply(fixture("touch_everything.patch"), root, recording).has_value());

  const std::vector<std::string>& log = recording.log();
  const auto first_sync = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.starts_with("sync"); });
  ASSERT_NE(first_sync, log.end());
  // No change may follow the first sync, or a power cut could lose a change already reported done.
  EXPECT_EQ(std::find(first_sync, log.end(), "change"), log.end()) << ::testing::PrintToString(log);
  std::vector<std::string> synced(first_sync, log.end());
  // Sorted because the order of the syncs is not fixed.
  std::sort(synced.begin(), synced.end());
  // The root loses b.txt and c.txt and gains added and new; added gains x.txt, new gains dir, and
  // new/dir gains c.txt.
  EXPECT_EQ(synced, (std::vector<std::string>{"sync .", "sync added", "sync new", "sync new/dir"}));
}

// The files have the patch; only its survival of a power cut is in doubt.
// That is said, and nothing is undone.
TEST(ApplyPatch, ADirectoryThatCannotBeSyncedIsReportedAndThePatchStands) {
  TestDir dir;
  dir.write("work/a.txt", "one\n");
  const auto root = *paths::AbsPath::from_bytes(dir.at("work"));
  auto disk = DiskPatchFiles::open(root);
  RecordingFiles recording(*disk, fs::canonical(dir.at("work")).string(), true);
  // The single sync of the root fails after a.txt has already been replaced.
  auto result = apply(patch_of("*** Update File: a.txt\n@@\n-one\n+ONE"), root, recording);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().custom_kind(), "write_failed");
  EXPECT_EQ(result.error().message(), "write_failed: the patch is applied, but " + fs::canonical(dir.at("work")).string() +
                                          " could not be synced: Input/output error");
  // The new content stays and nothing else is left in the directory.
  EXPECT_EQ(listing(dir.at("work")), (Files{{"a.txt", "ONE\n"}}));
}

TEST(ApplyPatch, SymbolicLinksOutOfTheWorkspaceAreRefused) {
  TestDir dir;
  dir.write("outside/secret.txt", "secret\n");
  dir.write("work/a.txt", "a\n");
  // An absolute link to a directory outside, and below it a relative link to a file outside.
  dir.symlink(dir.at("outside"), "work/out");
  dir.symlink("../outside/secret.txt", "work/secret-link");
  // A copy of the outside tree, to show afterwards that nothing there changed.
  fs::copy(dir.at("outside"), dir.at("outside-before"), fs::copy_options::recursive);
  const std::string root = dir.at("work");

  // Four ways out: updating a link to a file, updating through a directory link, adding below one,
  // and moving into one.
  const std::string cases[][2] = {
      {"*** Update File: secret-link\n@@\n-secret\n+stolen",
       "denied: secret-link resolves outside the workspace root "},
      {"*** Update File: out/secret.txt\n@@\n-secret\n+stolen",
       "denied: out/secret.txt resolves outside the workspace root "},
      {"*** Add File: out/new.txt\n+planted", "denied: out/new.txt resolves outside the workspace root "},
      {"*** Update File: a.txt\n*** Move to: out/a.txt\n@@\n a",
       "denied: out/a.txt resolves outside the workspace root "},
  };
  for (const auto& [body, error] : cases) {
    // Each case opens its own DiskPatchFiles on the same root.
    auto files = DiskPatchFiles::open(*paths::AbsPath::from_bytes(root));
    auto result = apply(patch_of(body), *paths::AbsPath::from_bytes(root), *files);
    ASSERT_FALSE(result.has_value()) << body;
    // The message names the root as it was given.
    EXPECT_EQ(result.error().message(), error + root) << body;
  }
  EXPECT_EQ(diff_trees(dir.at("outside-before"), dir.at("outside")), "");
  EXPECT_EQ(dir.read("work/a.txt"), "a\n");
}

TEST(ApplyPatch, DeletingALinkRemovesTheLinkNotItsTarget) {
  TestDir dir;
  dir.write("outside/kept.txt", "kept\n");
  dir.write("work/a.txt", "a\n");
  dir.symlink("../outside/kept.txt", "work/link");
  auto files = DiskPatchFiles::open(*paths::AbsPath::from_bytes(dir.at("work")));
  // Delete works on the link itself, not on what it points to.
  auto result = apply(patch_of("*** Delete File: link"), *paths::AbsPath::from_bytes(dir.at("work")), *files);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(dir.exists("work/link"));
  EXPECT_EQ(dir.read("outside/kept.txt"), "kept\n");
}

TEST(ApplyPatch, UpdateThroughALinkInsideWritesItsTarget) {
  TestDir dir;
  dir.write("a.txt", "a\n");
  dir.symlink("a.txt", "link");
  // "link" resolves inside the workspace, so the update writes a.txt.
  auto result = apply_in(dir, patch_of("*** Update File: link\n@@\n-a\n+b"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(dir.read("a.txt"), "b\n");
  // The link stays a link; only its target's content changes.
  EXPECT_TRUE(fs::is_symlink(dir.at("link")));
}

TEST(ApplyPatch, TwoNamesForOneFileAreOneFile) {
  TestDir dir;
  dir.write("a.txt", "a\n");
  dir.symlink("a.txt", "link");
  auto result = apply_in(dir, patch_of("*** Update File: a.txt\n@@\n-a\n+b\n*** Update File: link\n@@\n-a\n+c"));
  ASSERT_FALSE(result.has_value());
  // Both names resolve to one file, so the second section is a duplicate and the error names it as
  // written there.
  EXPECT_EQ(result.error().message(), "bad_patch: link: named in more than one section");
  EXPECT_EQ(dir.read("a.txt"), "a\n");
}

TEST(ApplyPatch, FifoIsRefusedWithoutBlocking) {
  TestDir dir;
  // A FIFO opened for reading would wait for a writer; finishing shows it is refused before any
  // read.
  ASSERT_EQ(::mkfifo(dir.at("pipe").c_str(), 0600), 0);
  auto result = apply_in(dir, patch_of("*** Delete File: pipe"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "read_failed: pipe: not a regular file");
  // The refusal leaves the FIFO in place.
  EXPECT_TRUE(dir.exists("pipe"));
}

// One approval row: a patch body and the requirement call_approval must give for it.
struct ApprovalCase {
  std::string name;
  std::string body;
  tool::ApprovalRequirement expected;
};

class ApplyPatchApproval : public ::testing::TestWithParam<ApprovalCase> {};

TEST_P(ApplyPatchApproval, FollowsThePathsOfThePatch) {
  TestDir dir;
  // The tree has a source file, a link "out" to a directory outside, and "git-link" pointing at
  // .git, which is never created.
  dir.write("work/src/a.rs", "fn a() {}\n");
  dir.mkdir("outside");
  dir.symlink(dir.at("outside"), "work/out");
  dir.symlink(".git", "work/git-link");
  const auto root = *paths::AbsPath::from_bytes(dir.at("work"));
  // The body "unparsable" is sent as plain text without the envelope, so it fails to parse.
  const std::string patch = GetParam().body == "unparsable" ? "nonsense" : patch_of(GetParam().body);
  EXPECT_EQ(ApplyPatch{}.call_approval(root, ApplyPatchArgs{patch}), GetParam().expected);
}

using tool::ApprovalRequirement;

// Paths only inside the workspace give AutoAllowed, even a Delete of "c", which does not exist;
// any protected path, reached directly, by a move or through git-link, gives NeedsPerson, even
// after an outside path; outside paths, by text or through a link, are left ByPolicy, since the
// run itself refuses them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPatchApproval,
    ::testing::Values(
        ApprovalCase{"AddInsideWorkspace", "*** Add File: src/new.rs\n+x", ApprovalRequirement::AutoAllowed},
        ApprovalCase{"EveryPathInside", "*** Update File: src/a.rs\n*** Move to: src/b.rs\n@@\n a\n*** Delete File: c",
                     ApprovalRequirement::AutoAllowed},
        ApprovalCase{"GitConfig", "*** Update File: .git/config\n@@\n-x", ApprovalRequirement::NeedsPerson},
        ApprovalCase{"AgentsDirectory", "*** Add File: .agents/x\n+x", ApprovalRequirement::NeedsPerson},
        ApprovalCase{"VeskConfig", "*** Delete File: .vesk/config.toml", ApprovalRequirement::NeedsPerson},
        ApprovalCase{"MoveIntoProtected", "*** Update File: src/a.rs\n*** Move to: sub/.git/hooks/pre-commit\n@@\n a",
                     ApprovalRequirement::NeedsPerson},
        ApprovalCase{"LinkIntoProtected", "*** Add File: git-link/config\n+x", ApprovalRequirement::NeedsPerson},
        ApprovalCase{"ProtectedAfterAnOutsidePath", "*** Add File: ../x\n+x\n*** Add File: .vesk/y\n+y",
                     ApprovalRequirement::NeedsPerson},
        ApprovalCase{"OutsideByText", "*** Add File: ../outside.txt\n+x", ApprovalRequirement::ByPolicy},
        ApprovalCase{"OutsideThroughALink", "*** Add File: out/x.txt\n+x", ApprovalRequirement::ByPolicy},
        ApprovalCase{"Unparsable", "unparsable", ApprovalRequirement::ByPolicy}),
    [](const ::testing::TestParamInfo<ApprovalCase>& info) { return info.param.name; });

// Compact dump; the expected strings depend on the key order of the values.
std::string json_text(const vesk::support::JsonValue& value) { return value->dump(); }

TEST(ApplyPatchTool, DescribesItself) {
  // Wraps the static tool in the dynamic interface; the id comes from kId.
  const auto dyn = tool::into_dyn(ApplyPatch{});
  EXPECT_EQ(dyn->id(), "apply_patch");
  EXPECT_EQ(dyn->description({}),
            "Apply a multi-file patch. The patch is wrapped in `*** Begin Patch` and `*** End Patch`, and "
            "holds one or more file sections: `*** Add File: <path>` followed by `+` lines, `*** Delete File: "
            "<path>`, or `*** Update File: <path>` optionally followed by `*** Move to: <new path>` and then hunks. A "
            "hunk opens with `@@` (optionally naming the enclosing function or class) and its lines are prefixed ` ` "
            "for context, `-` to remove, `+` to add; end a hunk with `*** End of File` when it matches the end of "
            "the file. Give three lines of context around each change. Nothing is written unless every section "
            "applies, and a write that fails is undone. Every file is left either as it was or as the patch makes "
            "it, never half written; only if vesk is killed while it renames the new files into place can some "
            "files have the patch and others not.");
  // Positional: no timeout, not read only, ByPolicy, Edit; asks_because and waits_for_snapshot
  // keep their defaults.
  EXPECT_EQ(dyn->capabilities(),
            (tool::ToolCapabilities{std::nullopt, false, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Edit}));
  // Listed even for an empty list context.
  EXPECT_TRUE(dyn->should_list({}));
  // The schema from ApplyPatchArgs::schema, with `patch` required and typed as a string.
  EXPECT_EQ(json_text(dyn->input_schema()),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"ApplyPatchArgs","type":"object",)"
            R"("required":["patch"],"properties":{"patch":{"description":"The full patch, from `*** Begin Patch` )"
            R"(through `*** End Patch`.","type":"string"}}})");
}

tool::ToolCallContext context_for(const TestDir& dir) {
  // No time limit and a default cancel token, which is never cancelled; notify_person and
  // snapshot_staged stay empty, so snapshot_ready is true and tell_person does nothing.
  return tool::ToolCallContext{std::nullopt, protocol::ToolCallId("call-1"), dir.abs(), {}};
}

TEST(ApplyPatchTool, CallGivesTheRenderedTextAndTheJson) {
  TestDir dir;
  dir.write("a.txt", "one\ntwo\n");
  const auto dyn = tool::into_dyn(ApplyPatch{});
  nlohmann::ordered_json args = {
      {"patch", patch_of("*** Add File: n.txt\n+1\n+2\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-two\n+2")},
      {"ignored", true}};
  auto output = dyn->call(context_for(dir), vesk::support::JsonValue(args));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->tool, "apply_patch");
  ASSERT_EQ(output->content.size(), 1u);
  EXPECT_EQ(output->content[0].get_if<protocol::ContentBlock::Text>()->text,
            "added n.txt (+2 -0)\nupdated a.txt -> b.txt (+1 -1)");
  // The changes come in patch order, and only the move carries moved_to.
  EXPECT_EQ(
      json_text(output->value),
      R"({"changes":[{"path":"n.txt","kind":"added","diff":{"added":2,"removed":0,"hunk":"   +1  1\n   +2  2\n"}},)"
      R"({"path":"a.txt","kind":"updated","moved_to":"b.txt","diff":{"added":1,"removed":1,)"
      R"("hunk":" 1  1  one\n-2     two\n   +2  2\n"}}]})");
  EXPECT_EQ(dir.read("b.txt"), "one\n2\n");
  // A move leaves no file under the old name.
  EXPECT_FALSE(dir.exists("a.txt"));
}

TEST(ApplyPatchTool, ArgumentErrorsNameTheTool) {
  TestDir dir;
  const auto dyn = tool::into_dyn(ApplyPatch{});
  auto missing = dyn->call(context_for(dir), vesk::support::JsonValue(nlohmann::ordered_json::object()));
  ASSERT_FALSE(missing.has_value());
  // Argument errors name the tool and give the reader's own message.
  EXPECT_EQ(missing.error().message(), "invalid arguments for `apply_patch`: missing field `patch`");
  auto wrong = dyn->call(context_for(dir), vesk::support::JsonValue(nlohmann::ordered_json{{"patch", 1}}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "invalid arguments for `apply_patch`: invalid type: integer `1`, expected a string");
  // Arguments that do not read fall back to ByPolicy instead of failing the approval.
  EXPECT_EQ(dyn->call_approval(dir.abs(), vesk::support::JsonValue(nlohmann::ordered_json{{"patch", 1}})),
            tool::ApprovalRequirement::ByPolicy);
  // The array form gives the fields by position.
  auto array = dyn->call(
      context_for(dir), vesk::support::JsonValue(nlohmann::ordered_json::array({patch_of("*** Add File: x.txt\n+x")})));
  ASSERT_TRUE(array.has_value()) << array.error().message();
  // A one-element array fills `patch` by position.
  EXPECT_EQ(dir.read("x.txt"), "x\n");
}

// An empty change list renders the fixed sentence.
TEST(ApplyPatchOutput, RendersNoChange) { EXPECT_EQ(rendered(ApplyPatchOutput{}), "patch applied (no files changed)"); }

}  // namespace
}  // namespace vesk::tools::apply_patch
