/*
 * Drives the daemon over small temporary directory trees. The tests check that `fresh()` only
 * answers records that cover every message sent, and that a restart empties the record until the
 * walk feeds it. They also cover what happens when either the daemon thread or the matcher's own
 * threads cannot start. Thread starters that hold or refuse threads by name pin down moments that
 * would otherwise be racy.
 */
#include "fuzzy-file-search/daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fuzzy-file-search/finder_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::fuzzy_file_search {
namespace {

using namespace finder_test;

// Polls until `ready` holds for a fresh record (generous deadline).
template <class Ready>
FuzzyMatcherDaemonResults await_fresh(const FuzzyFileMatcherDaemon& d, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto r = d.fresh();
    // On timeout this returns the latest record, even a stale one, so the assertions that follow
    // fail with something to show instead of hanging.
    if ((r && ready(*r)) || std::chrono::steady_clock::now() > deadline) return r ? *r : d.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(FinderDaemon, PublishesResultsForTheNewestQueryOnly) {
  TempDir t;
  for (const char* f : {"src/main.c", "src/util.c", "docs/guide.md"}) put(t.path(), f);
  FuzzyFileMatcherDaemon d(std::make_unique<FuzzyFileMatcher>(t.str(), quiet_options()), 200);
  d.restart(false);
  d.set_query("main", false);
  d.set_query("guide", false);
  const auto r = await_fresh(d, [](const auto& rec) { return rec.done; });
  EXPECT_EQ(r.query, "guide");
  // One restart plus two queries: the record must have seen all three messages.
  EXPECT_EQ(r.applied, 3u);
  ASSERT_EQ(r.items->size(), 1u);
  EXPECT_EQ((*r.items)[0].path, "docs/guide.md");
  EXPECT_EQ(r.total, 5u);  // src, docs and the three files
  // Each of the three messages bumps `generation` before any tick publishes, so the published
  // record carries at least 3.
  EXPECT_GE(r.generation, 3u);
  // Sending a new query makes every record so far stale until the thread
  // has applied it.
  d.set_query("util", false);
  const auto next = await_fresh(d, [](const auto& rec) { return rec.done; });
  EXPECT_EQ(next.query, "util");
  ASSERT_EQ(next.items->size(), 1u);
  EXPECT_EQ((*next.items)[0].path, "src/util.c");
}

TEST(FinderDaemon, EmptyQueryListsTheRootAndRestartEmptiesTheRecord) {
  TempDir t;
  for (const char* f : {"b.txt", "Makefile", "docs/x.md"}) put(t.path(), f);
  FuzzyFileMatcherDaemon d(std::make_unique<FuzzyFileMatcher>(t.str(), quiet_options()), 200);
  d.restart(false);
  // An empty query skips the keyed matcher: results come from the root's own entries, and `total`
  // is their count.
  d.set_query("", false);
  const auto listed = await_fresh(d, [](const auto& rec) { return rec.done; });
  EXPECT_EQ(paths_of(*listed.items), (std::vector<std::string>{"Makefile", "b.txt", "docs"}));
  EXPECT_EQ(listed.total, 3u);
  // Each publication is a new list, even when nothing changed.
  d.set_query("", true);
  const auto folders = await_fresh(d, [](const auto& rec) { return rec.done; });
  EXPECT_EQ(paths_of(*folders.items), (std::vector<std::string>{"docs"}));
  EXPECT_NE(folders.items.get(), listed.items.get());
}

TEST(FinderDaemon, ARestartClearsTheRecordUntilTheNewWalkFeedsIt) {
  TempDir t;
  put(t.path(), "a.txt");
  // The daemon thread waits at a gate so the record after the restart can be read.
  std::mutex gate;
  // The test holds the gate from the start, so the walk thread blocks before doing any work and
  // cannot feed items.
  std::unique_lock hold(gate);
  const support::ThreadStarter gated = [&](std::string_view n, support::ThreadBody body)
      -> std::expected<std::jthread, std::string> {
    if (n != "fuzzy-walk") return support::start_thread(n, std::move(body));
    return support::start_thread(n, [&gate, body = std::move(body)] {
      std::lock_guard wait(gate);
      body();
    });
  };
  MatcherOptions options = quiet_options();
  options.start_thread = gated;
  FuzzyFileMatcherDaemon d(std::make_unique<FuzzyFileMatcher>(t.str(), options), 200);
  d.set_query("a", false);
  // Two sends, so the first record `fresh()` accepts is one made after the restart: either the
  // restart's own empty record or a tick's over the held walk. Both are empty and not done.
  d.restart(false);
  // With the walk held, the restart's record is empty until a tick publishes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<FuzzyMatcherDaemonResults> r;
  while (!(r = d.fresh()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->items->empty());
  EXPECT_FALSE(r->done);
  // Releasing the gate lets the walk run; the test then waits for a finished, non-empty record.
  hold.unlock();
  const auto after = await_fresh(d, [](const auto& rec) { return rec.done && !rec.items->empty(); });
  EXPECT_EQ(paths_of(*after.items), (std::vector<std::string>{"a.txt"}));
}

TEST(FinderDaemon, DisabledWhenItsThreadCannotStart) {
  support::logging::LogCapture logs("debug");
  // Refusing the thread named "fuzzy-daemon" leaves the daemon disabled from construction.
  FuzzyFileMatcherDaemon d(std::make_unique<FuzzyFileMatcher>(".", quiet_options()), 200, refusing("fuzzy-daemon"));
  EXPECT_TRUE(d.disabled());
  EXPECT_EQ(logs.matching("fuzzy daemon thread spawn failed; file search disabled").size(), 1u);
  // These sends are dropped, and the record stays the fixed disabled one.
  d.set_query("x", false);
  d.restart(false);
  const auto r = d.get();
  EXPECT_TRUE(r.items->empty());
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.changed);
  // A disabled daemon never answers `fresh()`, whatever was sent.
  EXPECT_FALSE(d.fresh());
}

TEST(FinderDaemon, BrowseOnlyMatcherStillListsTheRoot) {
  TempDir t;
  put(t.path(), "only.txt");
  MatcherOptions options = quiet_options();
  // The probe threads are refused, so the matcher has no keyed search and can only list the root.
  options.start_thread = refusing("thread-probe");
  FuzzyFileMatcherDaemon d(std::make_unique<FuzzyFileMatcher>(t.str(), options), 200);
  d.restart(false);
  d.set_query("", false);
  const auto r = await_fresh(d, [](const auto& rec) { return rec.done; });
  EXPECT_EQ(paths_of(*r.items), (std::vector<std::string>{"only.txt"}));
  d.set_query("only", false);
  const auto q = await_fresh(d, [](const auto& rec) { return rec.done; });
  // Without keyed search a non-empty query matches nothing, and `total` is 0, yet the record still
  // reaches done.
  EXPECT_TRUE(q.items->empty());
  EXPECT_EQ(q.total, 0u);
}

}  // namespace
}  // namespace vesk::fuzzy_file_search
