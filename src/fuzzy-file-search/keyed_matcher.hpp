// The matching engine behind the file finder: scores every item of an
// ItemStore against a pattern in a small pool of worker threads, while walk
// threads keep adding items. Its owner (one thread) drives it with `tick`,
// which waits at most a budget for the running pass and starts the next
// one: the items added since the last pass, a narrowing of the previous
// matches when the query grew by a character, or a full rescore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzzy-file-search/item_store.hpp"
#include "fuzzy-file-search/pattern.hpp"
#include "support/thread_start.hpp"

namespace vesk::fuzzy_file_search {

struct Match {
  std::uint32_t index = 0;
  std::uint32_t score = 0;
  // Copied from the item, so ranking a million matches reads no item.
  std::uint32_t length : 31 = 0;
  std::uint32_t folder : 1 = 0;
};

class KeyedMatcher {
 public:
  // Starts `workers` threads; fails with the first start error (the
  // threads already started are stopped again).
  static std::expected<std::unique_ptr<KeyedMatcher>, std::string> create(unsigned workers,
                                                                          const support::ThreadStarter& start);
  ~KeyedMatcher();
  KeyedMatcher(const KeyedMatcher&) = delete;
  KeyedMatcher& operator=(const KeyedMatcher&) = delete;

  Injector injector() { return Injector(store_); }
  // Drops every item and match at once; injectors of the old store keep
  // writing into it harmlessly.
  void restart();
  // `extends`: the new query is the old one with characters added, so its
  // matches are among the old ones.
  void reparse(std::string_view query, bool extends);

  struct Status {
    bool changed = false;  // the matches changed during the call
    bool running = false;  // a pass is still running
    bool fed = false;      // an injector was alive: more items may come
  };
  Status tick(std::uint64_t timeout_ms);

  std::uint32_t item_count() const { return store_->published(); }
  // Unordered; they refer to items of the current store.
  const std::vector<Match>& matches() const { return matches_; }
  const Item& item(std::uint32_t index) const { return store_->at(index); }
  const Pattern& pattern() const { return *pattern_; }

 private:
  struct Job;
  explicit KeyedMatcher(unsigned workers);
  void work(unsigned worker);
  void start(std::shared_ptr<Job> job);
  bool wait(std::chrono::steady_clock::time_point deadline);
  void cancel();
  void collect();

  unsigned workers_;
  std::vector<std::jthread> threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::shared_ptr<Job> job_;  // guarded by mu_ for the workers
  std::uint64_t job_serial_ = 0;
  unsigned unfinished_ = 0;
  bool stopping_ = false;

  // Owner's side.
  std::shared_ptr<ItemStore> store_;
  std::shared_ptr<const Pattern> pattern_;
  std::shared_ptr<const Pattern> matches_pattern_;
  std::vector<Match> matches_;
  std::uint32_t matches_upto_ = 0;  // items [0, this) are covered by matches_
  bool rescore_pending_ = false;
  bool narrow_pending_ = false;
  std::shared_ptr<Job> running_;
};

}  // namespace vesk::fuzzy_file_search
