/*
 * Exercises walk(), which hands each entry or error item to a visitor and returns how the walk
 * ended, and walk_files(), which gathers files and errors into sorted lists. Each test builds a
 * tree in a temporary directory and checks one behaviour: order, depth limits, hidden entries,
 * ignore files and overrides, symbolic links, failures that become error items, places the walk
 * must never read, and the same result with one thread or several. Visitors may run on several
 * threads at once, so helpers that collect into shared containers hold a mutex.
 */
#include "walk/dir_walk.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tests/support/test_unprivileged.hpp"
#include "walk/walk_test_util.hpp"

namespace vesk::walk {
namespace {

using namespace test;

// An empty environment has no HOME or XDG_CONFIG_HOME, so no global excludes file is found and
// each test's rules come only from its own tree.
WalkOptions plain() {
  WalkOptions options;
  options.env = Env{}.lookup();  // no global excludes file
  return options;
}

// One visited entry. The defaulted == and the operator<< below let EXPECT_EQ compare lists of them
// and print a difference as path@depth#kind.
struct Seen {
  std::string rel;
  std::size_t depth;
  EntryKind kind;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.rel << "@" << s.depth << "#" << static_cast<int>(s.kind);
}

// Every entry in visiting order, relative to `root` ("" for the root).
std::vector<Seen> entries(const fs::path& root, const WalkOptions& options, WalkEnd* end = nullptr) {
  std::vector<Seen> seen;
  // The visitor may be called from several threads, so every push goes through the mutex.
  std::mutex mutex;
  const WalkEnd e = walk({root.native()}, options, [&](WalkItem& item) {
    std::lock_guard lock(mutex);
    // Error items are not recorded.
    if (item) {
      // The root itself gives "". A deeper path loses the root and its '/': with root /tmp/r,
      // /tmp/r/a/b gives "a/b".
      const std::string rel =
          item->path.size() > root.native().size() ? item->path.substr(root.native().size() + 1) : "";
      seen.push_back({rel, item->depth, item->kind});
    }
    return WalkStep::go_on;
  });
  // The end is stored only when the caller asks for it.
  if (end != nullptr) *end = e;
  return seen;
}

TEST(DirWalk, SortedWalkVisitsEachDirectoryBeforeItsContentsInNameOrder) {
  TempDir t;
  for (const char* f : {"b/y", "b/x", "a", "B", "c/d/e"}) put(t.path(), f);
  WalkOptions options = plain();
  // With sort, entries in each directory are in byte order, so "B" comes before "a", and each
  // directory comes right before its contents. The root has depth 0.
  options.sort = true;
  using enum EntryKind;
  EXPECT_EQ(entries(t.path(), options), (std::vector<Seen>{{"", 0, dir},
                                                           {"B", 1, file},
                                                           {"a", 1, file},
                                                           {"b", 1, dir},
                                                           {"b/x", 2, file},
                                                           {"b/y", 2, file},
                                                           {"c", 1, dir},
                                                           {"c/d", 2, dir},
                                                           {"c/d/e", 3, file}}));
}

TEST(DirWalk, DepthLimitStopsBelowIt) {
  TempDir t;
  for (const char* f : {"top", "d/mid", "d/e/low"}) put(t.path(), f);
  using enum EntryKind;
  const std::vector<std::pair<std::size_t, std::vector<Seen>>> cases = {
      {0, {{"", 0, dir}}},
      {1, {{"", 0, dir}, {"d", 1, dir}, {"top", 1, file}}},
      {2, {{"", 0, dir}, {"d", 1, dir}, {"d/e", 2, dir}, {"d/mid", 2, file}, {"top", 1, file}}},
  };
  for (const auto& [depth, expected] : cases) {
    WalkOptions options = plain();
    // Depth counts from the root at 0, so 1 lists only its children. Without sort the order is not
    // fixed, hence the sort by path before comparing.
    options.max_depth = depth;
    auto seen = entries(t.path(), options);
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.rel < b.rel; });
    EXPECT_EQ(seen, expected) << "depth " << depth;
  }
}

TEST(DirWalk, HiddenEntriesAndIgnoreFilesCanBeTurnedOff) {
  TempDir t;
  put(t.path(), ".gitignore", "*.log\n");
  for (const char* f : {"a.log", "b.txt", ".env", ".config/x"}) put(t.path(), f);
  // A .git holding HEAD makes t a repository root. The second case shows .git stays out whenever
  // ignore files are on, even with hidden entries shown; .git/HEAD appears only with both turned
  // off.
  fs::create_directories(t.path() / ".git");
  put(t.path(), ".git/HEAD");
  struct Case {
    bool skip_hidden;
    bool ignore_files;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {true, true, {"b.txt"}},
      {false, true, {".config/x", ".env", ".gitignore", "b.txt"}},  // never .git while ignoring
      {true, false, {"a.log", "b.txt"}},
      {false, false, {".config/x", ".env", ".git/HEAD", ".gitignore", "a.log", "b.txt"}},
  };
  for (const auto& c : cases) {
    WalkOptions options = plain();
    options.skip_hidden = c.skip_hidden;
    // IgnoreSources{} turns every source on and none() turns them all off, which brings a.log
    // back.
    options.ignore = c.ignore_files ? IgnoreSources{} : IgnoreSources::none();
    EXPECT_EQ(walk_files(t.path(), options).files, c.files) << c.skip_hidden << c.ignore_files;
  }
}

TEST(DirWalk, AllowingRulesAndOverridesLetHiddenEntriesThrough) {
  TempDir t;
  // The allowing rule lets the hidden .github through, while .other and src/.keep.md stay hidden.
  put(t.path(), ".gitignore", "!.github/\n");
  for (const char* f : {".github/ci.yml", ".other/x", "src/.keep.md", "src/a.md", "src/a.rs"}) put(t.path(), f);
  EXPECT_EQ(walk_files(t.path(), plain()).files, (std::vector<std::string>{".github/ci.yml", "src/a.md", "src/a.rs"}));

  WalkOptions options = plain();
  // A matching override lets the hidden src/.keep.md through as well, and leaves out every file it
  // does not match, .github/ci.yml included.
  options.overrides = std::make_shared<GlobOverrides>(GlobOverrides::build({"*.md"}).value());
  EXPECT_EQ(walk_files(t.path(), options).files, (std::vector<std::string>{"src/.keep.md", "src/a.md"}));
}

TEST(DirWalk, OverridesSelectFilesAndWinOverIgnoreFiles) {
  TempDir t;
  put(t.path(), ".gitignore", "*.md\n");
  for (const char* f : {"a.md", "docs/b.md", "docs/c.txt", "docs/deep/d.md", "e.rs"}) put(t.path(), f);
  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"*.md"}, {"a.md", "docs/b.md", "docs/deep/d.md"}},
      {{"docs/*.md"}, {"docs/b.md"}},
      {{"!*.txt"}, {"e.rs"}},
      {{"*.{md,rs}", "!a.*"}, {"docs/b.md", "docs/deep/d.md", "e.rs"}},
      {{"!docs/"}, {"e.rs"}},
  };
  for (const auto& c : cases) {
    WalkOptions options = plain();
    options.overrides = std::make_shared<GlobOverrides>(GlobOverrides::build(c.globs).value());
    EXPECT_EQ(walk_files(t.path(), options).files, c.files) << c.globs.front();
  }
}

TEST(DirWalk, SymbolicLinksAreNotFollowedUnlessAsked) {
  TempDir t;
  put(t.path(), "real/file.txt");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  fs::create_symlink(t.path() / "real/file.txt", t.path() / "file-link");
  // A link back to the root, so following links would go round forever.
  fs::create_directory_symlink(t.path(), t.path() / "real/loop");

  auto seen = entries(t.path(), plain());
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.rel < b.rel; });
  using enum EntryKind;
  // Unfollowed, both links are listed as symlinks and nothing is seen through them.
  EXPECT_EQ(seen, (std::vector<Seen>{{"", 0, dir},
                                     {"file-link", 1, symlink},
                                     {"link", 1, symlink},
                                     {"real", 1, dir},
                                     {"real/file.txt", 2, file},
                                     {"real/loop", 2, symlink}}));

  WalkOptions follow = plain();
  follow.follow_links = true;
  std::vector<std::string> files;
  std::vector<std::string> errors;
  walk({t.str()}, follow, [&](WalkItem& item) {
    if (!item) {
      errors.push_back(item.error().path.substr(t.str().size() + 1) + ": " + item.error().message);
    } else if (item->kind == EntryKind::file) {
      files.push_back(item->path.substr(t.str().size() + 1));
    }
    return WalkStep::go_on;
  });
  // Followed, the file link counts as a file and link/ is read through. Each path that reaches the
  // loop, directly or through link, becomes an error item.
  EXPECT_EQ(sorted(files), (std::vector<std::string>{"file-link", "link/file.txt", "real/file.txt"}));
  EXPECT_EQ(sorted(errors), (std::vector<std::string>{"link/loop: symbolic link loop to an ancestor directory",
                                                      "real/loop: symbolic link loop to an ancestor directory"}));
}

TEST(DirWalk, ARootThatIsAFileIsTheOnlyEntryAndAMissingRootIsAnError) {
  TempDir t;
  put(t.path(), ".hidden.txt");
  put(t.path(), ".gitignore", ".hidden.txt\n");
  std::vector<std::string> seen;
  // A root that is a file is an entry at depth 0 even though it is hidden and named by .gitignore,
  // so roots are not filtered. The missing second root becomes an error item, and the walk goes
  // on.
  walk({(t.path() / ".hidden.txt").native(), (t.path() / "missing").native()}, plain(), [&](WalkItem& item) {
    seen.push_back(item ? fmt::format("entry {} {}", item->path, item->depth)
                        : fmt::format("error {}: {}", item.error().path, item.error().message));
    return WalkStep::go_on;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("entry {}/.hidden.txt 0", t.str()),
                                            fmt::format("error {}/missing: No such file or directory", t.str())}));
}

TEST(DirWalk, RootsAreMadeAbsoluteAndNormal) {
  TempDir t;
  put(t.path(), "d/f");
  std::vector<std::string> seen;
  // Doubled slashes, `.` and the trailing slash are removed before any entry is reported. item is
  // used as an entry because no error is expected here.
  walk({t.str() + "//d/./"}, plain(), [&](WalkItem& item) {
    seen.push_back(item->path);
    return WalkStep::go_on;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{t.str() + "/d", t.str() + "/d/f"}));
}

TEST(DirWalk, BrokenIgnoreRulesAndUnreadableDirectoriesAreItemsNotTheEnd) {
  // Permission bits of none make locked unreadable only to a process without privileges, so the
  // test runs as one.
  support::testing::run_unprivileged([] {
    TempDir t;
    put(t.path(), ".gitignore", "ok.log\n[broken\n");
    for (const char* f : {"ok.log", "keep.txt", "locked/inside.txt", "z/after.txt"}) put(t.path(), f);
    fs::permissions(t.path() / "locked", fs::perms::none);

    WalkOptions options = plain();
    options.sort = true;
    const WalkResult result = walk_files(t.path(), options);
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{t.str() + "/.gitignore: line 2: `[broken`: unclosed character class",
                                        t.str() + "/locked: Permission denied"}));
    EXPECT_EQ(result.files, (std::vector<std::string>{"keep.txt", "z/after.txt"}));
    EXPECT_EQ(result.end, WalkEnd::finished);
  });
}

TEST(DirWalk, ADirectoryThatVanishesBeforeItIsReadIsAnErrorItem) {
  TempDir t;
  for (const char* f : {"a/1", "gone/2", "z/3"}) put(t.path(), f);
  WalkOptions options = plain();
  // Sorted, so gone is visited between a and z.
  options.sort = true;
  std::vector<std::string> seen;
  const WalkEnd end = walk({t.str()}, options, [&](WalkItem& item) {
    if (!item) {
      seen.push_back("error " + item.error().path.substr(t.str().size()) + ": " + item.error().message);
      return WalkStep::go_on;
    }
    // The visitor deletes gone when its entry arrives, before its contents are read. The walk then
    // reports ENOENT for it and carries on with z.
    if (item->name() == "gone") fs::remove_all(item->path);
    if (item->depth > 0) seen.push_back(item->path.substr(t.str().size()));
    return WalkStep::go_on;
  });
  EXPECT_EQ(end, WalkEnd::finished);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/a", "/a/1", "/gone", "error /gone: No such file or directory", "/z", "/z/3"}));
}

TEST(DirWalk, AFifoNamedLikeAnIgnoreFileDoesNotHangTheWalk) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t.path() / ".gitignore").c_str(), 0644), 0);
  put(t.path(), "a.txt");
  // The FIFO is not read as an ignore file, so the walk does not block on it and a.txt is listed.
  EXPECT_EQ(walk_files(t.path(), plain()).files, std::vector<std::string>{"a.txt"});
}

TEST(DirWalk, ProcessAndKernelFileSystemsAreNeverEntered) {
  // From "/": /proc and /sys are named as entries of "/" but not entered.
  WalkOptions options = plain();
  // Depth 2 would reach the contents of /proc and /sys if they were entered.
  options.max_depth = 2;
  std::vector<std::string> inside;
  walk({"/"}, options, [&](WalkItem& item) {
    const std::string& path = item ? item->path : item.error().path;
    if (path.starts_with("/proc/") || path.starts_with("/sys/")) inside.push_back(path);
    return WalkStep::go_on;
  });
  EXPECT_EQ(inside, std::vector<std::string>{});

  // As roots, whether named or reached through a link, they are passed over without a word.
  TempDir t;
  fs::create_directory_symlink("/proc/self", t.path() / "self");
  // Each root must yield itself as its only item, with no contents and no error item.
  const std::vector<std::string> roots = {"/proc/self", "/proc", "/sys/kernel", "/dev/fd",
                                          (t.path() / "self").native()};
  for (const std::string& root : roots) {
    std::vector<std::string> seen;
    walk({root}, plain(), [&](WalkItem& item) {
      seen.push_back(item ? item->path : "error " + item.error().path);
      return WalkStep::go_on;
    });
    EXPECT_EQ(seen, std::vector<std::string>{root}) << root;
  }
}

TEST(DirWalk, AnIgnoreFileLinkedIntoProcIsNotRead) {
  TempDir t;
  // The kernel's file holds "Linux": read as rules, it would hide this file.
  put(t.path(), "Linux");
  // Both ignore files link to the kernel's file. Neither is read, so Linux is listed.
  fs::create_symlink("/proc/sys/kernel/ostype", t.path() / ".gitignore");
  fs::create_symlink("/proc/sys/kernel/ostype", t.path() / ".ignore");
  EXPECT_EQ(walk_files(t.path(), plain()).files, std::vector<std::string>{"Linux"});
}

TEST(DirWalk, ADirectoryOfManyBatchesIsWalkedWholeWithItsIgnoreFiles) {
  // Far more entries than one read of the directory takes, its ignore files
  // and subdirectories anywhere among them.
  TempDir t;
  std::vector<std::string> expected;
  // f0.txt to f9999.txt. Every 1000th step adds a directory holding one .txt and one .log, and
  // every 7th adds a .log beside the files. That gives 10000 + 10 expected files.
  for (int i = 0; i < 10000; ++i) {
    put(t.path(), fmt::format("f{}.txt", i));
    expected.push_back(fmt::format("f{}.txt", i));
    if (i % 1000 == 0) {
      put(t.path(), fmt::format("d{}/inner.txt", i));
      put(t.path(), fmt::format("d{}/inner.log", i));
      expected.push_back(fmt::format("d{}/inner.txt", i));
    }
    if (i % 7 == 0) put(t.path(), fmt::format("f{}.log", i));
  }
  // Written after the others, so it need not be among the first entries the walk reads.
  put(t.path(), ".gitignore", "*.log\n");
  expected = sorted(std::move(expected));
  // Every thread count and sort setting must give the same sorted list and no errors.
  for (const unsigned threads : {1u, 4u}) {
    for (const bool sort : {false, true}) {
      WalkOptions options = plain();
      options.threads = threads;
      options.sort = sort;
      const WalkResult result = walk_files(t.path(), options);
      EXPECT_EQ(result.errors, std::vector<std::string>{}) << threads << sort;
      EXPECT_EQ(result.files, expected) << threads << sort;
    }
  }
}

// 20000 directories in one: queued whole, they would wait for a thread all
// at once, since reading one directory's entries is far quicker than reading
// 20000 directories. The walk's own count says how many did.
TEST(DirWalk, AParallelWalkDoesNotQueueAHugeNumberOfDirectories) {
  TempDir t;
  // Each directory holds one file, at depth 2.
  for (int i = 0; i < 20000; ++i) put(t.path(), fmt::format("d{}/f", i));
  WalkOptions options = plain();
  options.threads = 4;
  WalkCounts counts;
  options.counts = &counts;
  std::atomic<std::size_t> files = 0;
  walk({t.str()}, options, [&](WalkItem& item) {
    if (item && item->depth == 2) ++files;
    return WalkStep::go_on;
  });
  EXPECT_EQ(files.load(), 20000u);
  // Above 0 shows the count was kept. At most kMostWaitingDirectories shows the queue of waiting
  // directories stayed bounded.
  EXPECT_GT(counts.most_waiting, 0u);
  EXPECT_LE(counts.most_waiting, kMostWaitingDirectories);
}

TEST(DirWalk, SkipDirLeavesADirectoryUnreadAndStopEndsTheWalk) {
  TempDir t;
  for (const char* f : {"a/1", "b/2", "c/3"}) put(t.path(), f);
  WalkOptions options = plain();
  options.sort = true;
  std::vector<std::string> seen;
  // item is used as an entry, since this tree gives no error items.
  const WalkEnd end = walk({t.str()}, options, [&](WalkItem& item) {
    const std::string name(item->name());
    seen.push_back(name);
    // skip_dir on a leaves a/1 unvisited, and stop at 2 ends the walk before c is reached.
    if (name == "a") return WalkStep::skip_dir;
    if (name == "2") return WalkStep::stop;
    return WalkStep::go_on;
  });
  EXPECT_EQ(end, WalkEnd::stopped);
  // The root's name is the last component of its path.
  EXPECT_EQ(seen, (std::vector<std::string>{t.path().filename().native(), "a", "b", "2"}));
}

// Spreads `dirs` directories over seven parents as d{n%7}/e{n}. Every fifth has `*.skip` in a
// .gitignore, and every fourth file in each is a .skip file.
void build_wide_tree(const fs::path& root, int dirs, int files_per_dir) {
  for (int d = 0; d < dirs; ++d) {
    const fs::path dir = root / fmt::format("d{}/e{}", d % 7, d);
    fs::create_directories(dir);
    if (d % 5 == 0) put(dir, ".gitignore", "*.skip\n");
    for (int f = 0; f < files_per_dir; ++f) put(dir, fmt::format("f{}.{}", f, f % 4 == 0 ? "skip" : "txt"), "");
  }
}

TEST(DirWalk, ParallelWalkYieldsWhatTheSerialWalkYields) {
  TempDir t;
  build_wide_tree(t.path(), 200, 20);
  WalkOptions serial = plain();
  const WalkResult one = walk_files(t.path(), serial);
  // 200 directories of 20 files, less 5 .skip files (f0, f4, f8, f12, f16) in each of the 40
  // directories with a .gitignore: 4000 - 200 = 3800.
  EXPECT_EQ(one.files.size(), 200u * 20 - 40u * 5);
  for (unsigned threads : {0u, 3u, 8u}) {
    WalkOptions parallel = plain();
    parallel.threads = threads;
    // Each thread count must give the serial list exactly.
    EXPECT_EQ(walk_files(t.path(), parallel).files, one.files) << threads;
  }
}

TEST(DirWalk, StopInAParallelWalkEndsItSoon) {
  TempDir t;
  build_wide_tree(t.path(), 200, 20);
  WalkOptions options = plain();
  options.threads = 4;
  std::atomic<int> visited = 0;
  const WalkEnd end =
      walk({t.str()}, options, [&](WalkItem&) { return ++visited >= 10 ? WalkStep::stop : WalkStep::go_on; });
  EXPECT_EQ(end, WalkEnd::stopped);
  // Each thread finishes at most the entry it is visiting.
  EXPECT_LE(visited.load(), 10 + 4);
}

TEST(DirWalk, CancellationEndsTheWalkPromptly) {
  TempDir t;
  build_wide_tree(t.path(), 100, 10);
  for (unsigned threads : {1u, 4u}) {
    support::CancelSource source;
    WalkOptions options = plain();
    options.threads = threads;
    options.cancel = source.token();
    std::atomic<int> visited = 0;
    std::atomic<int> after_cancel = 0;
    const WalkEnd end = walk({t.str()}, options, [&](WalkItem&) {
      // Counts visits that begin after the cancel.
      if (source.cancelled()) ++after_cancel;
      // Cancels at the 50th visit. The sleep makes every visit slow, so a walk that kept going
      // would show it.
      if (++visited == 50) source.cancel();
      // Slow visitors: without the check the walk would take seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return WalkStep::go_on;
    });
    EXPECT_EQ(end, WalkEnd::cancelled) << threads;
    // The test allows at most one visit per thread to begin after the cancel.
    EXPECT_LE(after_cancel.load(), static_cast<int>(threads)) << threads;

    // A fresh source, cancelled before the walk starts: the walk must return cancelled without
    // visiting even the root.
    source = support::CancelSource();
    source.cancel();
    options.cancel = source.token();
    visited = 0;
    EXPECT_EQ(walk({t.str()}, options, [&](WalkItem&) { return ++visited, WalkStep::go_on; }), WalkEnd::cancelled);
    EXPECT_EQ(visited.load(), 0);
  }
}

TEST(DirWalk, IgnoreSourcesCountEachOnTheirOwn) {
  TempDir t;
  put(t.path(), ".gitignore", "*.log\n");
  put(t.path(), ".ignore", "*.tmp\n");
  // Creating .git/info/exclude makes t a repository whose exclude file holds `*.bak`.
  put(t.path(), ".git/info/exclude", "*.bak\n");
  for (const char* f : {"a.log", "b.tmp", "c.bak", "d.txt"}) put(t.path(), f);
  struct Case {
    IgnoreSources sources;
    std::vector<std::string> files;
  };
  // Each later case turns some sources off. Without .ignore and .gitignore, a.log and b.tmp come
  // back; without the exclude file, c.bak does.
  const std::vector<Case> cases = {
      {IgnoreSources{}, {"d.txt"}},
      {IgnoreSources{.dot_ignore = false, .gitignore = false, .git_exclude = true, .git_global = true},
       {"a.log", "b.tmp", "d.txt"}},
      {IgnoreSources{.dot_ignore = true, .gitignore = true, .git_exclude = false, .git_global = true},
       {"c.bak", "d.txt"}},
  };
  for (const auto& c : cases) {
    WalkOptions options = plain();
    options.ignore = c.sources;
    EXPECT_EQ(walk_files(t.path(), options).files, c.files);
  }
}

TEST(DirWalk, EachThreadGetsAVisitorOfItsOwn) {
  TempDir t;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 20; ++f) put(t.path(), "d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  WalkOptions options = plain();
  options.threads = 4;
  std::mutex mu;
  std::map<std::thread::id, int> visitors_per_thread;
  std::atomic<int> entries{0};
  // Given a function that makes visitors, the walk calls it once per thread and uses each visitor
  // only on the thread that made it.
  walk({t.str()}, options, [&]() -> WalkVisitor {
    {
      std::lock_guard lock(mu);
      ++visitors_per_thread[std::this_thread::get_id()];
    }
    auto owner = std::this_thread::get_id();
    // owner is captured so that each call can check it runs on the thread that made this visitor.
    return [&, owner](WalkItem& item) {
      EXPECT_EQ(std::this_thread::get_id(), owner);
      if (item) ++entries;
      return WalkStep::go_on;
    };
  });
  // The root, 20 directories and 400 files.
  EXPECT_EQ(entries.load(), 1 + 20 + 400);
  // No thread called the factory twice.
  for (const auto& [id, n] : visitors_per_thread) EXPECT_EQ(n, 1);
}

// Asked to, the walk hands over each entry's own status but a directory's,
// as lstat reads it; otherwise none.
TEST(DirWalk, LooksAtEachEntryButADirectoryWhenAsked) {
  TempDir t;
  put(t.path(), "sub/file.txt", "some bytes");
  put(t.path(), "top.txt");
  // A dangling link: its status must be the link's own, as lstat gives it.
  fs::create_symlink("nowhere", t.path() / "sub/dangling");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  for (const bool look : {false, true}) {
    for (const unsigned threads : {1u, 4u}) {
      WalkOptions options = plain();
      options.look_at_entries = look;
      options.threads = threads;
      std::map<std::string, std::optional<struct stat>> found;
      std::mutex mutex;
      walk({t.path().native()}, options, [&](WalkItem& item) {
        std::lock_guard lock(mutex);
        // Records the status of every entry below the root. It stays empty when looking is off.
        if (item && item->depth > 0) found[item->path.substr(t.path().native().size() + 1)] = item->status;
        return WalkStep::go_on;
      });
      SCOPED_TRACE(fmt::format("look {} threads {}", look, threads));
      // sub, sub/file.txt, sub/dangling, top.txt and fifo.
      ASSERT_EQ(found.size(), 5u);
      for (const auto& [rel, status] : found) {
        SCOPED_TRACE(rel);
        struct stat st {};
        ASSERT_EQ(::lstat((t.path() / rel).c_str(), &st), 0);
        // A status only when asked for, and never for a directory.
        ASSERT_EQ(status.has_value(), look && !S_ISDIR(st.st_mode));
        if (!status) continue;
        EXPECT_EQ(status->st_ino, st.st_ino);
        EXPECT_EQ(status->st_mode, st.st_mode);
        EXPECT_EQ(status->st_size, st.st_size);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::walk
