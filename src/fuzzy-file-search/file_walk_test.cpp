#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fuzzy-file-search/file_matcher.hpp"
#include "fuzzy-file-search/finder_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::fuzzy_file_search {
namespace {

using namespace finder_test;
namespace fs = std::filesystem;


std::vector<std::string> walk_all(const fs::path& root, bool hidden = false) {
  FuzzyFileMatcher m(root.native(), quiet_options());
  if (hidden) {
    m.restart_walk_inner(include_hidden);
  } else {
    m.restart_walk();
  }
  // The cut-off leaves every result of a negated-only query out, so list
  // through a fuzzy term that every name here contains: "x".
  m.set_query("x", false);
  settle(m);
  auto out = paths_of(m.get_top_k(1'000'000));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FinderWalk, IgnoreRulesHiddenEntriesAndGitDirectories) {
  TempDir t;
  // The root is a folder of a repository whose top holds a .gitignore.
  put(t.path() / "repo", ".git/HEAD", "ref: refs/heads/main\n");
  put(t.path() / "repo", ".gitignore", "xignoredabove\n");
  const fs::path root = t.path() / "repo" / "proj";
  put(root, ".gitignore", "*.xlog\n");
  put(root, ".ignore", "xdotignored\n");
  for (const char* f : {"xa.txt", "xb.xlog", "xdotignored", "xignoredabove", ".xenv", "sub/xc.txt",
                        "nested/.git/xconfig", "nested/xd.txt"}) {
    put(root, f);
  }
  EXPECT_EQ(walk_all(root), (std::vector<std::string>{"nested/xd.txt", "sub/xc.txt", "xa.txt"}));
  // The hidden walk: hidden names and what .gitignore/.ignore leave out come
  // back; .git never does.
  EXPECT_EQ(walk_all(root, true),
            (std::vector<std::string>{".xenv", "nested/xd.txt", "sub/xc.txt", "xa.txt", "xb.xlog", "xdotignored",
                                      "xignoredabove"}));
}

TEST(FinderWalk, GitignoreRulesApplyOutsideARepository) {
  TempDir t;
  put(t.path(), ".gitignore", "*.xlog\n");
  put(t.path(), "xa.txt");
  put(t.path(), "xb.xlog");
  EXPECT_EQ(walk_all(t.path()), (std::vector<std::string>{"xa.txt"}));
}

TEST(FinderWalk, LinksAreNeverOfferedNorEnteredAndFoldersHaveNoSlash) {
  TempDir t;
  put(t.path(), "xdir/xin.txt");
  put(t.path(), "xfile.txt");
  fs::create_directory_symlink(t.path() / "xdir", t.path() / "xlinkdir");
  fs::create_symlink(t.path() / "xfile.txt", t.path() / "xlinkfile");
  FuzzyFileMatcher m(t.str(), quiet_options());
  m.restart_walk();
  m.set_query("x", false);
  settle(m);
  std::vector<std::string> got;
  for (const auto& r : m.get_top_k(100)) got.push_back(r.path + (r.folder ? " dir" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"xdir dir", "xdir/xin.txt", "xfile.txt"}));
}

TEST(FinderWalk, ProcessAndKernelFilesAreNeverOffered) {
  TempDir t;
  fs::create_directory_symlink("/proc/self", t.path() / "self");
  // A root there (named, or reached through a link) offers nothing: every
  // name below holds an "x" (auxv, exe, ...) for the query to meet.
  for (const fs::path& root : {fs::path("/proc/self"), fs::path("/sys"), t.path() / "self"}) {
    EXPECT_EQ(walk_all(root), std::vector<std::string>{}) << root;
    EXPECT_EQ(walk_all(root, true), std::vector<std::string>{}) << root;
  }
}

// vesk's own secret files are never offered, whether the walk passes through
// vesk's home or starts at a link to it; the home's other files are.
TEST(FinderWalk, VesksOwnSecretFilesAreNeverOffered) {
  TempDir t;
  const fs::path home = t.path() / ".vesk";
  for (const char* f : {"credentials.json", "auth.vendor.json", "mcp/auth.server.json", "mcp/clients.json",
                        "config.toml"}) {
    put(home, f);
  }
  fs::create_directory_symlink(home, t.path() / "linked");
  MatcherOptions options = quiet_options();
  options.env = [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VESK_HOME") return home.native();
    return std::nullopt;
  };
  // The files found for a query naming each of them, and the root's own
  // entries, listed for an empty query.
  const auto offered = [&](const fs::path& root, bool hidden) {
    FuzzyFileMatcher m(root.native(), options);
    if (hidden) {
      m.restart_walk_inner(include_hidden);
    } else {
      m.restart_walk();
    }
    std::vector<std::string> out;
    for (const char* query : {"credentials", "auth", "clients", "config", ""}) {
      m.set_query(query, false);
      settle(m);
      for (auto& path : paths_of(m.get_top_k(100))) out.push_back(query + (": " + path));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(offered(t.path(), true), (std::vector<std::string>{": .vesk", "config: .vesk/config.toml"}));
  EXPECT_EQ(offered(t.path() / "linked", false),
            (std::vector<std::string>{": config.toml", ": mcp", "config: config.toml"}));
}

TEST(FinderWalk, AnyFileNameComesBackByteForByte) {
  TempDir t;
  const std::string latin1 = "caf\xE9x.txt";                  // not UTF-8
  const std::string decomposed = "cafe\xCC\x81x.txt";        // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9x.txt";  // a ZWJ sequence
  for (const auto& name : {latin1, decomposed, family}) put(t.path(), name);
  FuzzyFileMatcher m(t.str(), quiet_options());
  m.restart_walk();
  for (const auto& [query, expected] : std::vector<std::pair<std::string, std::string>>{
           {"cafex", decomposed},          // plain letters find the decomposed accent
           {"caf\xC3\xA9x", decomposed},   // and so does the composed accent
           {"cafx", latin1},               // the bad byte is one character
       }) {
    m.set_query(query, false);
    settle(m);
    const auto results = m.get_top_k(10);
    ASSERT_FALSE(results.empty()) << query;
    EXPECT_EQ(results[0].path, expected) << query;
    EXPECT_TRUE(fs::exists(t.path() / results[0].path)) << query;
  }
  m.set_query("x.txt", false);
  settle(m);
  const auto results = m.get_top_k(10);
  EXPECT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    EXPECT_TRUE(fs::exists(t.path() / r.path)) << r.path;
    if (r.path == family) {
      // The family is one character: "x" is at position 1.
      EXPECT_EQ(r.positions.front(), 1u);
    }
  }
}

TEST(FinderWalk, RestartMidwayLeavesNothingOfTheOldWalk) {
  TempDir t;
  // 200,000 files, created with bare system calls to keep set-up short.
  for (int d = 0; d < 200; ++d) {
    const fs::path dir = t.path() / "bulk" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      const std::string file = (dir / ("f" + std::to_string(f))).native();
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  put(t.path(), "keep/kept.txt");
  FuzzyFileMatcher m(t.str(), quiet_options());
  m.restart_walk();
  m.set_query("f", false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m.total() < 1000 && std::chrono::steady_clock::now() < deadline) m.tick(10);
  ASSERT_GE(m.total(), 1000u);
  // Midway: the bulk is ignored from now on; the restart stops the old walk.
  put(t.path(), ".ignore", "bulk/\n");
  m.restart_walk();
  m.set_query("kept", false);
  settle(m);
  EXPECT_EQ(paths_of(m.get_top_k(10)), (std::vector<std::string>{"keep/kept.txt"}));
  m.set_query("bulk", false);
  settle(m);
  EXPECT_TRUE(m.get_top_k(10).empty());
  EXPECT_EQ(m.total(), 2u);  // keep and keep/kept.txt
}

TEST(FinderWalk, SerialWalkWhenTheParallelPoolCannotStart) {
  TempDir t;
  for (const char* f : {"xa", "xb/xc", "xb/xd"}) put(t.path(), f);
  MatcherOptions options = quiet_options();
  int probes = 0;
  // The matcher's probe (3) passes; the walk's probe (9) fails.
  options.start_thread = [&](std::string_view n, support::ThreadBody body) -> std::expected<std::jthread, std::string> {
    if (n == "thread-probe" && ++probes > 3) return std::unexpected(std::string("no"));
    return support::start_thread(n, std::move(body));
  };
  support::logging::LogCapture logs("debug");
  FuzzyFileMatcher m(t.str(), options);
  ASSERT_TRUE(m.keyed());
  m.restart_walk();
  m.set_query("x", false);
  settle(m);
  EXPECT_EQ(m.get_top_k(10).size(), 4u);
  EXPECT_EQ(logs.matching("fuzzy walk running serially").size(), 1u);
}

TEST(FinderWalk, WalkThreadThatCannotStartLeavesTheListing) {
  TempDir t;
  put(t.path(), "xa");
  MatcherOptions options = quiet_options();
  options.start_thread = refusing("fuzzy-walk");
  support::logging::LogCapture logs("debug");
  FuzzyFileMatcher m(t.str(), options);
  m.restart_walk();
  EXPECT_EQ(logs.matching("fuzzy walk thread spawn failed").size(), 1u);
  m.set_query("x", false);
  // The workers may need more than one short tick to be scheduled on a busy
  // machine; nothing is feeding the matcher, so it settles.
  settle(m);
  EXPECT_TRUE(m.tick(10).done);
  EXPECT_TRUE(m.get_top_k(10).empty());
  m.set_query("", false);
  EXPECT_EQ(paths_of(m.get_top_k(10)), (std::vector<std::string>{"xa"}));
}

}  // namespace
}  // namespace vesk::fuzzy_file_search
