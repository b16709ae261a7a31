#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tools/apply_patch.hpp"
#include "tools/edit.hpp"
#include "tools/file_tool_harness.hpp"
#include "tools/sibling_file.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {
namespace {

using nlohmann::ordered_json;
using testing::ToolHarness;

struct Writer {
  const char* name;
  std::function<ToolHarness()> harness;
  // The call that turns "old\n" at `path` into "new\n".
  std::function<ordered_json(const std::string& path)> args;
};

const Writer kWriters[] = {
    {"write_file", [] { return ToolHarness(tool::into_dyn(write_file::WriteFile{})); },
     [](const std::string& path) { return ordered_json{{"path", path}, {"content", "new\n"}}; }},
    {"edit", [] { return ToolHarness(tool::into_dyn(edit::Edit{})); },
     [](const std::string& path) {
       return ordered_json{{"path", path}, {"old_string", "old"}, {"new_string", "new"}, {"replace_all", false}};
     }},
};

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::string read_fd(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// A kill mid-write must leave the old file or the new one: the new contents
// go to a new file renamed over the old, which a reader that opened the old
// file still sees whole.
TEST(ReplaceFile, TheFileIsReplacedWholeKeepingItsMode) {
  for (const auto& w : kWriters) {
    auto h = w.harness();
    h.dir.write("a.txt", "old\n");
    ASSERT_EQ(::chmod(h.dir.at("a.txt").c_str(), 0640), 0);
    const auto before = status_of(h.dir.at("a.txt"));
    const int reader = ::open(h.dir.at("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    auto out = h.call(w.args("a.txt"));
    ASSERT_TRUE(out) << w.name << ": " << out.error();
    EXPECT_EQ(h.dir.read("a.txt"), "new\n") << w.name;
    EXPECT_EQ(read_fd(reader), "old\n") << w.name << ": the old file was overwritten in place";
    ::close(reader);
    const auto after = status_of(h.dir.at("a.txt"));
    EXPECT_NE(after.st_ino, before.st_ino) << w.name;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << w.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(h.dir.at(""))) ++entries;
    EXPECT_EQ(entries, 1u) << w.name << ": a temporary file was left behind";
  }
}

TEST(ReplaceFile, ALinkStaysALinkAndAHardLinkedFileKeepsItsInode) {
  for (const auto& w : kWriters) {
    auto h = w.harness();
    h.dir.write("real.txt", "old\n");
    h.dir.symlink("real.txt", "link.txt");
    ASSERT_TRUE(h.call(w.args("link.txt"))) << w.name;
    EXPECT_TRUE(std::filesystem::is_symlink(h.dir.at("link.txt"))) << w.name;
    EXPECT_EQ(h.dir.read("real.txt"), "new\n") << w.name;

    // A rename would split the file from its other name: it is rewritten where it stands.
    h.dir.write("one.txt", "old\n");
    ASSERT_EQ(::link(h.dir.at("one.txt").c_str(), h.dir.at("two.txt").c_str()), 0);
    const auto before = status_of(h.dir.at("one.txt"));
    ASSERT_TRUE(h.call(w.args("one.txt"))) << w.name;
    EXPECT_EQ(status_of(h.dir.at("one.txt")).st_ino, before.st_ino) << w.name;
    EXPECT_EQ(h.dir.read("two.txt"), "new\n") << w.name;
  }
}

// A vesk killed between naming its new file and renaming it left that file
// (or a file a patch set aside) beside the target: the next write in that
// directory clears it, whichever file it writes, but never a live writer's
// file, a file of the user's, or one in another directory.
TEST(ReplaceFile, AWriteClearsWhatAKilledWriterLeftInItsDirectory) {
  std::vector<Writer> writers(std::begin(kWriters), std::end(kWriters));
  writers.push_back({"apply_patch", [] { return ToolHarness(tool::into_dyn(apply_patch::ApplyPatch{})); },
                     [](const std::string& path) {
                       return ordered_json{
                           {"patch", "*** Begin Patch\n*** Update File: " + path + "\n@@\n-old\n+new\n*** End Patch"}};
                     }});
  for (const auto& w : writers) {
    auto h = w.harness();
    h.dir.write("a.txt", "old\n");
    h.dir.write(".b.txt.0123456789abcdef01.tmp", "abandoned");
    h.dir.write(".c.txt.0123456789abcdef01.old", "set aside");
    h.dir.write(".notes.tmp", "the user's");
    h.dir.write("sub/.a.txt.0123456789abcdef01.tmp", "elsewhere");
    support::UniqueFd dir_fd(::open(h.dir.at("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto live = files::create_replacement(dir_fd.get(), "d.txt");
    ASSERT_TRUE(live.has_value());
    auto live_name = live->name(files::replacement_namer("d.txt"));
    ASSERT_TRUE(live_name.has_value());

    ASSERT_TRUE(h.call(w.args("a.txt"))) << w.name;
    EXPECT_EQ(h.dir.read("a.txt"), "new\n") << w.name;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(h.dir.at(""))) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{".notes.tmp", *live_name, "a.txt", "sub"})) << w.name;
    EXPECT_TRUE(std::filesystem::exists(h.dir.at("sub/.a.txt.0123456789abcdef01.tmp"))) << w.name;
  }
}

}  // namespace
}  // namespace vesk::tools
