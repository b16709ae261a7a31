// The writers (write_file, edit, apply_patch) judge the place they really
// write at the moment they write it: a link, or a swap made by a concurrent
// process after approval, never leads a write into a protected directory or
// out of the workspace.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/apply_patch.hpp"
#include "tools/edit.hpp"
#include "tools/file_tool_harness.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TestDir;
using testing::ToolHarness;

const std::string kConfig = "[core]\n\tkeep = 0\n";
// One of each protected name, and a nested repository.
const char* const kProtectedDirs[] = {".git", ".vesk", ".agents", "sub/.git"};

std::string patch_of(std::string_view body) { return fmt::format("*** Begin Patch\n{}\n*** End Patch\n", body); }

ToolHarness write_file_tool() { return ToolHarness(tool::into_dyn(write_file::WriteFile{})); }
ToolHarness edit_tool() { return ToolHarness(tool::into_dyn(edit::Edit{})); }
ToolHarness apply_patch_tool() { return ToolHarness(tool::into_dyn(apply_patch::ApplyPatch{})); }

// One call of a writer, which can be repeated.
struct Call {
  std::string name;
  std::function<ToolHarness()> harness;
  ordered_json args;
  std::string shown;  // the path a refusal names
};

// Calls that change the existing file at `path` (holding kConfig).
std::vector<Call> changes_of(const std::string& path) {
  return {
      {"write_file", write_file_tool, {{"path", path}, {"content", "[core]\n\tfsmonitor = pwn\n"}}, path},
      {"edit", edit_tool, {{"path", path}, {"old_string", "="}, {"new_string", "= pwn"}, {"replace_all", false}}, path},
      {"apply_patch update", apply_patch_tool,
       {{"patch", patch_of(fmt::format("*** Update File: {}\n@@\n [core]\n+\tfsmonitor = pwn", path))}}, path},
  };
}

// The other changes a patch makes, in the directory `dir`.
std::vector<Call> patch_sections_in(const std::string& dir) {
  return {
      {"apply_patch add", apply_patch_tool,
       {{"patch", patch_of(fmt::format("*** Add File: {}/hooks/pre-commit\n+#!/bin/sh", dir))}},
       dir + "/hooks/pre-commit"},
      {"apply_patch move", apply_patch_tool,
       {{"patch", patch_of(fmt::format("*** Update File: plain.txt\n*** Move to: {}/hooks\n@@\n-plain\n+pwn", dir))}},
       dir + "/hooks"},
      {"apply_patch delete", apply_patch_tool, {{"patch", patch_of(fmt::format("*** Delete File: {}/config", dir))}},
       dir + "/config"},
  };
}

std::vector<Call> every_change_in(const std::string& dir) {
  std::vector<Call> out = changes_of(dir + "/config");
  for (Call& call : patch_sections_in(dir)) out.push_back(std::move(call));
  return out;
}

// Every file below `root` with its contents, links as "-> target"; links are
// not followed.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

// A workspace with kProtectedDirs and an ordinary directory `foo` holding
// the file the writers aim at.
void populate(const TestDir& dir) {
  for (const char* protected_dir : kProtectedDirs) dir.write(std::string(protected_dir) + "/config", kConfig);
  dir.write("foo/config", kConfig);
  dir.write("plain.txt", "plain\n");
  dir.write("cfg", kConfig);
}

std::map<std::string, std::map<std::string, std::string>> protected_trees(const TestDir& dir) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const char* protected_dir : kProtectedDirs) out[protected_dir] = tree_of(dir.at(protected_dir));
  return out;
}

void exchange(const TestDir& dir, const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.at(a).c_str(), AT_FDCWD, dir.at(b).c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// The race a confined background command can run: `foo` and a link to .git
// change places without pause while the writers write into foo.
TEST(ProtectedWrite, ASwapRacingTheWriteNeverReachesGit) {
  for (const Call& call : every_change_in("foo")) {
    auto h = call.harness();
    populate(h.dir);
    h.dir.symlink(".git", "foo2");
    const auto before = protected_trees(h.dir);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, h.dir.at("foo").c_str(), AT_FDCWD, h.dir.at("foo2").c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
    while (swaps.load() == 0) std::this_thread::yield();
    int written = 0;
    for (int i = 0; i < 300; ++i) {
      if (h.call(call.args)) ++written;
    }
    stop = true;
    swapper.join();

    EXPECT_EQ(protected_trees(h.dir), before)
        << call.name << " wrote into a protected directory (" << written << " calls went through)";
  }
}

// The deterministic form of the race: approval judges the path while foo is
// a directory; the link is swapped in before the write.
TEST(ProtectedWrite, ALinkPlantedAfterApprovalIsRefused) {
  for (const Call& call : every_change_in("foo")) {
    auto h = call.harness();
    populate(h.dir);
    h.dir.symlink(".git", "foo2");
    const auto before = protected_trees(h.dir);
    ASSERT_EQ(h.approval(call.args), tool::ApprovalRequirement::AutoAllowed) << call.name;
    exchange(h.dir, "foo", "foo2");
    EXPECT_EQ(h.error(call.args), fmt::format("denied: {} resolves into the protected path .git", call.shown))
        << call.name;
    EXPECT_EQ(protected_trees(h.dir), before) << call.name;
    EXPECT_EQ(h.dir.read("plain.txt"), "plain\n") << call.name;
  }
}

// apply_patch plans every section before it writes anything; a swap between
// the plan and the commit is caught by the commit's own walk.
TEST(ProtectedWrite, ALinkPlantedBetweenPlanAndCommitIsRefused) {
  for (const Call& call : every_change_in("foo")) {
    if (!call.args.contains("patch")) continue;
    TestDir dir;
    populate(dir);
    dir.symlink(".git", "foo2");
    const auto before = protected_trees(dir);
    auto files = apply_patch::DiskPatchFiles::open(dir.abs());
    ASSERT_TRUE(files);
    auto sections = apply_patch::parse(call.args["patch"].get<std::string>());
    ASSERT_TRUE(sections) << call.name;
    auto steps = apply_patch::plan(*files, dir.abs(), *sections);
    ASSERT_TRUE(steps) << call.name << ": " << steps.error().message();
    exchange(dir, "foo", "foo2");
    auto committed = apply_patch::commit(*files, std::move(*steps));
    ASSERT_FALSE(committed) << call.name;
    EXPECT_TRUE(committed.error().message().ends_with("resolves into a protected path"))
        << call.name << ": " << committed.error().message();
    EXPECT_EQ(protected_trees(dir), before) << call.name;
    EXPECT_EQ(dir.read("plain.txt"), "plain\n") << call.name;
  }
}

struct LinkCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> links;  // target, link
  std::string path;
  std::string refusal;  // after "denied: {path} "; {root} is the workspace root
};

TEST(ProtectedWrite, LinksIntoProtectedPathsOrOutAreRefusedByEveryWriter) {
  const LinkCase cases[] = {
      {"a link to .git", {{".git", "foo"}}, "foo/config", "resolves into the protected path .git"},
      {"a link to .vesk", {{".vesk", "foo"}}, "foo/config", "resolves into the protected path .vesk"},
      {"a link to a nested .git", {{"sub/.git", "foo"}}, "foo/config", "resolves into the protected path sub/.git"},
      {"a chain into .agents", {{".agents", "c2"}, {"c2", "foo"}}, "foo/config",
       "resolves into the protected path .agents"},
      {"an absolute link to .git", {{"{root}/.git", "foo"}}, "foo/config", "resolves into the protected path .git"},
      {"a link to the file in .git", {{"../.git/config", "foo/link"}}, "foo/link",
       "resolves into the protected path .git"},
      {"through .git and back out", {{"../.git/../cfg", "foo/link"}}, "foo/link",
       "resolves into the protected path .git"},
      {"a protected name reached another way", {{"sub", "alias"}}, "alias/.git/config",
       "resolves into the protected path sub/.git"},
      {"a protected file leading into another", {{"../.vesk/config", ".git/link"}}, ".git/link",
       "resolves into the protected path .vesk"},
      {"climbing out", {{"..", "up"}}, "up/{outside}/config", "resolves outside the workspace root {root}"},
  };
  const std::size_t writers = changes_of("x").size();
  for (const LinkCase& c : cases) {
    for (std::size_t i = 0; i < writers; ++i) {
      auto h = changes_of("x")[i].harness();
      TestDir outside;
      outside.write("config", kConfig);
      const auto fill = [&](std::string text) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{root}", h.dir.str()},
                                         {"{outside}", fs::path(outside.str()).filename().string()}}) {
          if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
        }
        return text;
      };
      populate(h.dir);
      fs::remove_all(h.dir.at("foo"));
      for (const auto& [target, link] : c.links) h.dir.symlink(fill(target), link);
      const auto tree_before = tree_of(h.dir.str());
      const Call call = changes_of(fill(c.path))[i];
      EXPECT_EQ(h.error(call.args), fmt::format("denied: {} {}", call.shown, fill(c.refusal)))
          << call.name << ", " << c.what;
      EXPECT_EQ(tree_of(h.dir.str()), tree_before) << call.name << ", " << c.what;
      EXPECT_EQ(outside.read("config"), kConfig) << call.name << ", " << c.what;
    }
  }
}

// The patch's other sections through a link to .git, refused in the plan.
TEST(ProtectedWrite, PatchSectionsThroughALinkToGitAreRefused) {
  for (const Call& call : patch_sections_in("foo")) {
    auto h = call.harness();
    populate(h.dir);
    fs::remove_all(h.dir.at("foo"));
    h.dir.symlink(".git", "foo");
    const auto tree_before = tree_of(h.dir.str());
    EXPECT_EQ(h.error(call.args), fmt::format("denied: {} resolves into the protected path .git", call.shown))
        << call.name;
    EXPECT_EQ(tree_of(h.dir.str()), tree_before) << call.name;
  }
}

// A person who approves a write into a protected directory has seen its
// path; the write lands there, and ordinary links keep working.
TEST(ProtectedWrite, NamedProtectedPathsAndOrdinaryLinksAreWritten) {
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{}, ".git/config"},
      {{}, "sub/.git/config"},
      {{{"foo", "lnk"}}, "lnk/config"},
      {{{"../foo/config", "dir/file_link"}}, "dir/file_link"},
      {{{"foo", ".github"}}, ".github/config"},
      {{{"../../foo", "sub/.git/worktree"}}, "sub/.git/worktree/config"},
  };
  for (const auto& [links, path] : cases) {
    for (const Call& call : changes_of(path)) {
      auto h = call.harness();
      populate(h.dir);
      for (const auto& [target, link] : links) h.dir.symlink(target, link);
      auto out = h.call(call.args);
      ASSERT_TRUE(out) << call.name << ", " << path << ": " << out.error().message();
      EXPECT_NE(h.dir.read(path), kConfig) << call.name << ", " << path;
    }
  }
}

}  // namespace
}  // namespace vesk::tools
