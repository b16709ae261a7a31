// The file finder behind "@" mentions: the files and folders under one root,
// found by a background walk and ranked against what the user types.
//
//   FuzzyFileMatcher matcher("/work/project");
//   matcher.restart_walk();
//   matcher.set_query("main", false);
//   while (!matcher.tick(10).done) { ... }
//   auto best = matcher.get_top_k(200);
//
// After creation only one thread (the finder daemon's) calls it. In keyed
// mode a KeyedMatcher scores paths on 2 worker threads; when those cannot be
// started the matcher is browse-only and only lists the root's own entries
// for an empty query. A result's `path` is always the real relative path,
// byte for byte, whatever its encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/cancel_token.hpp"
#include "support/own_secrets.hpp"
#include "support/thread_start.hpp"
#include "walk/dir_walk.hpp"

namespace vesk::fuzzy_file_search {

class KeyedMatcher;
struct Item;
class Injector;

struct FuzzyMatchResult {
  std::string path;  // relative to the root, without a trailing "/"
  // Where the query's terms matched, in grapheme clusters of `path`, term
  // after term (neither sorted nor de-duplicated); empty for listing entries.
  std::vector<std::uint32_t> positions;
  std::uint32_t score = 0;
  bool folder = false;

  bool operator==(const FuzzyMatchResult&) const = default;
};

struct TickResult {
  bool changed = false;  // the results changed during the call
  bool done = false;     // the walk has ended and matching is idle
};

struct MatcherOptions {
  // How threads are started (the matcher's workers, the walk, the probes).
  support::ThreadStarter start_thread = support::start_thread;
  // Where the global git excludes file is looked up.
  support::EnvLookup env = support::process_env;
};

// Whether `n` threads can be started right now; the probe threads are
// started, released and joined before it answers.
bool threads_spawnable(unsigned n, const support::ThreadStarter& start = support::start_thread);

// The entry filter of the walk and the listing: the path below `root` (as
// walk_root_path gives it) and whether it is a directory; none for the root
// itself and anything that is neither a file nor a directory (links
// included). Names in any encoding are accepted.
std::optional<std::pair<std::string, bool>> check_entry(const walk::WalkEntry& entry, std::string_view root);

// Offers one walk item to the matcher through `injector`; errors and vesk's
// own secret files are dropped.
void push_match(Injector& injector, std::string_view root, const support::OwnSecrets& secrets,
                const walk::WalkItem& item);

class FuzzyFileMatcher {
 public:
  explicit FuzzyFileMatcher(std::string root, MatcherOptions options = {});
  // Stops and joins a running walk first.
  ~FuzzyFileMatcher();
  FuzzyFileMatcher(const FuzzyFileMatcher&) = delete;
  FuzzyFileMatcher& operator=(const FuzzyFileMatcher&) = delete;

  bool keyed() const { return keyed_ != nullptr; }
  const std::string& root() const { return root_; }
  const std::string& query() const { return query_; }
  bool folder_only() const { return folder_; }

  // A folder query ("src/" with `folder`) is kept without its "/".
  void set_query(std::string_view query, bool folder);
  TickResult tick(std::uint64_t timeout_ms);
  // The best `k` results: score descending, then fewer characters, then
  // path text; ties that straddle the cut are ordered whole first.
  std::vector<FuzzyMatchResult> get_top_k(std::uint32_t k);
  // Paths taken in (non-empty query, keyed mode), listing entries (empty
  // query), else 0.
  std::uint64_t total() const;

  // Adds paths without a walk (benchmarks, tests, other sources); none in
  // browse-only mode. The walk's own items go through injectors too.
  std::unique_ptr<Injector> injector();

  // Cancels and joins the running walk, drops every item, lists the root's
  // entries again and starts a new walk with the base configuration.
  void restart_walk();
  // The same with the configuration that `prepare` makes of the base one.
  void restart_walk_inner(const std::function<walk::WalkOptions(walk::WalkOptions)>& prepare);
  walk::WalkOptions base_walker() const;
  // The root's own entries in name byte order, as `walker` admits them.
  std::vector<FuzzyMatchResult> collect_top_entries(const walk::WalkOptions& walker) const;

 private:
  void stop_walk();

  std::string root_;
  std::string walk_root_;  // root_ as the walk reports it
  MatcherOptions options_;
  std::string query_;
  std::unique_ptr<KeyedMatcher> keyed_;
  std::unique_ptr<class Scorer> positions_;
  std::optional<std::jthread> walk_thread_;
  support::CancelSource walk_cancel_;
  std::vector<FuzzyMatchResult> top_entries_;
  // Looked up again at every restart: a sign-in may have added one.
  std::shared_ptr<const support::OwnSecrets> secrets_ = std::make_shared<const support::OwnSecrets>();
  bool folder_ = false;
  // Scratch of get_top_k, kept between calls: fresh memory of this size
  // costs more page faults than the ranking costs work.
  struct Ranked {
    std::uint64_t key;  // score descending, then fewer characters
    std::uint32_t index;
    const Item* item;
  };
  std::vector<std::uint32_t> score_counts_;
  std::vector<Ranked> ranked_;
};

// Walker settings of the file finder that differ from the base: hidden
// entries in, .ignore and .gitignore files out (the exclude files and the
// ".git" exclusion stay).
walk::WalkOptions include_hidden(walk::WalkOptions base);

}  // namespace vesk::fuzzy_file_search
