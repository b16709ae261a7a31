/*
 * Checks querying and ranking on paths pushed straight through an injector rather than walked:
 * folder queries, query changes against a fresh matcher, the cut-off and tie order, top-k cuts,
 * match positions, the browse-only fallback and the thread probe. Most tests build a matcher with
 * fed(), set a query, settle it by ticking and read get_top_k.
 */
#include "fuzzy-file-search/file_matcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fuzzy-file-search/finder_test_util.hpp"
#include "fuzzy-file-search/item_store.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::fuzzy_file_search {
namespace {

using namespace finder_test;

// A matcher fed straight through an injector, no walk.
std::unique_ptr<FuzzyFileMatcher> fed(const std::vector<std::pair<std::string, bool>>& paths) {
  // The root "." is never walked: no restart_walk is called, so the matcher holds only what the
  // injector pushes.
  auto matcher = std::make_unique<FuzzyFileMatcher>(".", quiet_options());
  auto injector = matcher->injector();
  for (const auto& [p, folder] : paths) injector->push(p, folder);
  // The injector is destroyed on return; dropping the last injector is what lets tick report done,
  // so settle in the tests can end.
  return matcher;
}

// k defaults to 200 and the query is not a folder query; the paths come back in rank order.
std::vector<std::string> top(FuzzyFileMatcher& m, std::string_view query, std::uint32_t k = 200, bool folder = false) {
  m.set_query(query, folder);
  settle(m);
  return paths_of(m.get_top_k(k));
}

TEST(FinderMatcher, FolderQueryDropsItsSlashAndKeepsOnlyDirectories) {
  auto m = fed({{"src", true}, {"src/main.c", false}, {"srcs.txt", false}, {"lib/src", true}});
  m->set_query("src/", true);
  EXPECT_EQ(m->query(), "src");
  EXPECT_TRUE(m->folder_only());
  settle(*m);
  EXPECT_EQ(paths_of(m->get_top_k(10)), (std::vector<std::string>{"src", "lib/src"}));
  m->set_query("src", false);  // same text: only the flag changes
  EXPECT_FALSE(m->folder_only());
  settle(*m);
  EXPECT_EQ(m->get_top_k(10).size(), 4u);
}

TEST(FinderMatcher, NarrowingAndRescoringGiveWhatAFreshQueryGives) {
  std::vector<std::pair<std::string, bool>> paths;
  for (int i = 0; i < 3000; ++i) {
    paths.emplace_back("dir" + std::to_string(i % 17) + "/ab" + std::to_string(i) + (i % 3 ? "c.txt" : "x.md"), false);
    paths.emplace_back("abc/q" + std::to_string(i), false);
  }
  // Each step goes from the previous query; each answer must equal that
  // of a matcher that saw only the final query.
  const std::vector<std::string> steps = {"a", "ab", "abc", "ab", "ab ", "ab c", "!a", "!ab", "!abc", "q1 !ab", "q1 !abc",
                                          "x", "x\\", "x\\ "};
  auto m = fed(paths);
  for (const auto& step : steps) {
    // A fresh matcher per step is the reference: it has never seen an earlier query, so any state
    // m carries over from the previous step would show as a difference.
    auto fresh = fed(paths);
    EXPECT_EQ(top(*m, step, 5000), top(*fresh, step, 5000)) << step;
  }
}

TEST(FinderMatcher, CutOffAndTieOrder) {
  // "ab" (2 characters): cut-off 35; "xaxb" scores 16 + 16 - 3 = 29 at best.
  auto m = fed({{"xaxb", false}, {"b/ab", false}, {"a/ab", false}, {"ab/x", false}, {"zz/ab", false},
                {"a\xC3\xA9/ab", false}, {"ab", false}});
  m->set_query("ab", false);
  settle(*m);
  const auto results = m->get_top_k(200);
  // Equal scores: shorter first, then ASCII before accents, then bytes.
  EXPECT_EQ(paths_of(results), (std::vector<std::string>{"ab", "a/ab", "ab/x", "b/ab", "zz/ab", "a\xC3\xA9/ab"}));
  for (const auto& r : results) EXPECT_GE(r.score, 35u);
}

TEST(FinderMatcher, ATieGroupStraddlingTheCutIsOrderedWholeFirst) {
  // All score alike; the items arrive longest and last-in-order first.
  auto m = fed({{"zzz/main", false}, {"yyy/main", false}, {"b/main", false}, {"a/main", false}, {"c/main", false}});
  // The three "?/main" paths are 6 characters and the others 8, so with k = 2 the cut falls inside
  // the 6-character group and text order picks a/main and b/main.
  EXPECT_EQ(top(*m, "main", 2), (std::vector<std::string>{"a/main", "b/main"}));
  EXPECT_TRUE(top(*m, "main", 0).empty());
}

TEST(FinderMatcher, TheBestKAreTheHeadOfTheWholeRanking) {
  // Groups of every size share score and length, and their order is left
  // to the text: every cut must agree with ranking everything.
  std::vector<std::pair<std::string, bool>> paths;
  for (int i = 0; i < 300; ++i) {
    // Each q count is shared by exactly three paths (a0, a1, a2), giving a hundred three-way ties
    // of rising length.
    paths.emplace_back("a" + std::to_string(i % 3) + "/main" + std::string(i / 3, 'q'), false);
  }
  for (int i = 0; i < 4000; ++i) {
    const std::string n = std::to_string(i % 10);
    // 7919 mod 1000 is 919, coprime to 1000, and 1000 is a multiple of 10, so i and i + 1000 give
    // the same text: each of these paths is pushed four times.
    paths.emplace_back("d" + std::to_string((i * 7919) % 1000) + "/main" + n + ".c", false);
    if (i % 3 == 0) paths.emplace_back("x/y" + n + "/ma_in" + std::to_string(i) + ".h", i % 2 == 0);
  }
  auto m = fed(paths);
  const auto all = top(*m, "main", 1'000'000);
  ASSERT_GT(all.size(), 4000u);
  for (const std::uint32_t k : {1u, 2u, 9u, 10u, 11u, 200u, 999u, 4000u}) {
    EXPECT_EQ(top(*m, "main", k), std::vector<std::string>(all.begin(), all.begin() + k)) << k;
  }
}

TEST(FinderMatcher, WhitespaceOnlyQueryFallsBelowTheCutOff) {
  auto m = fed({{"a", false}, {"b", false}});
  EXPECT_TRUE(top(*m, " ").empty());
}

TEST(FinderMatcher, PositionsAreComputedForTheCurrentPattern) {
  auto m = fed({{"src/main.c", false}});
  m->set_query("sm", false);
  settle(*m);
  const auto results = m->get_top_k(5);
  ASSERT_EQ(results.size(), 1u);
  // 's' is the first character of "src/main.c" and 'm' follows "src/", hence positions 0 and 4.
  EXPECT_EQ(results[0].positions, (std::vector<std::uint32_t>{0, 4}));
}

TEST(FinderMatcher, BrowseOnlyWhenMatcherThreadsCannotStart) {
  TempDir t;
  put(t.path(), "b.txt");
  put(t.path(), "Makefile");
  put(t.path(), "docs/x.md");
  support::logging::LogCapture logs("debug");
  MatcherOptions options = quiet_options();
  // Refusing the probe threads makes the spawn check fail at construction, so keyed() is false.
  options.start_thread = refusing("thread-probe");
  FuzzyFileMatcher m(t.str(), options);
  EXPECT_FALSE(m.keyed());
  EXPECT_EQ(logs.matching("keyed fuzzy search disabled (browse-only)").size(), 1u);
  m.restart_walk();
  EXPECT_EQ(logs.matching("fuzzy walk skipped: matcher disabled").size(), 1u);
  const auto tick = m.tick(10);
  EXPECT_FALSE(tick.changed);
  EXPECT_TRUE(tick.done);
  // The listing: name byte order, upper case first.
  EXPECT_EQ(paths_of(m.get_top_k(10)), (std::vector<std::string>{"Makefile", "b.txt", "docs"}));
  EXPECT_EQ(paths_of(m.get_top_k(2)), (std::vector<std::string>{"Makefile", "b.txt"}));
  m.set_query("", true);
  EXPECT_EQ(paths_of(m.get_top_k(10)), (std::vector<std::string>{"docs"}));
  m.set_query("b", false);
  // Without the keyed matcher a non-empty query matches nothing, and total counts listing entries
  // only for an empty query, so it is 0.
  EXPECT_TRUE(m.get_top_k(10).empty());
  EXPECT_EQ(m.total(), 0u);
}

TEST(FinderMatcher, ThreadProbe) {
  // Zero threads need no probe, so even a starter that refuses everything passes.
  EXPECT_TRUE(threads_spawnable(0, refusing()));
  EXPECT_TRUE(threads_spawnable(3));
  std::atomic<int> started{0};
  const support::ThreadStarter third_fails = [&](std::string_view n, support::ThreadBody body)
      -> std::expected<std::jthread, std::string> {
    // The third start fails; started staying at 3 shows the probe stops there rather than trying
    // the last two.
    if (++started == 3) return std::unexpected(std::string("no"));
    return support::start_thread(n, std::move(body));
  };
  EXPECT_FALSE(threads_spawnable(5, third_fails));  // and the two started are released and joined
  EXPECT_EQ(started.load(), 3);
}

}  // namespace
}  // namespace vesk::fuzzy_file_search
