// Runs a FuzzyFileMatcher on its own "fuzzy-daemon" thread so that the
// terminal interface never waits for matching or the walk.
//
//   FuzzyFileMatcherDaemon daemon(std::make_unique<FuzzyFileMatcher>(root), 200);
//   daemon.restart(false);
//   daemon.set_query("mai", false);
//   if (auto results = daemon.fresh()) draw(results->items);  // on each timer tick
//
// The owner sends messages through a bounded channel (1024 messages; a send
// waits for room) and reads the latest published record, which the thread
// swaps whole under a mutex. A record says how many messages the thread had
// applied when it was made; `fresh()` only answers a record that covers
// every message this handle sent, so results of an older query never pass
// for those of the newest.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fuzzy-file-search/file_matcher.hpp"
#include "support/channel.hpp"

namespace vesk::fuzzy_file_search {

struct FuzzyMatcherDaemonMessage {
  struct Restart {
    bool include_hidden = false;
  };
  struct SetQuery {
    std::string query;
    bool folder = false;
  };
  struct Shutdown {};
  std::variant<Restart, SetQuery, Shutdown> kind;
};

struct FuzzyMatcherDaemonResults {
  // Shared by every copy of the record; never changed after publication.
  std::shared_ptr<const std::vector<FuzzyMatchResult>> items = std::make_shared<const std::vector<FuzzyMatchResult>>();
  std::uint64_t total = 0;
  // Counts every message taken and every publication; the record written
  // by a restart carries 0.
  std::uint64_t generation = 0;
  bool changed = false;
  bool done = false;
  // How many messages the thread had applied, and the query it was
  // matching, when the record was made.
  std::uint64_t applied = 0;
  std::string query;

  static FuzzyMatcherDaemonResults disabled() {
    FuzzyMatcherDaemonResults r;
    r.generation = std::numeric_limits<std::uint64_t>::max();
    r.done = true;
    return r;
  }
};

class FuzzyFileMatcherDaemon {
 public:
  static constexpr std::size_t kCapacity = 1024;

  FuzzyFileMatcherDaemon(std::unique_ptr<FuzzyFileMatcher> matcher, std::uint32_t k,
                         const support::ThreadStarter& start = support::start_thread);
  // Sends Shutdown (after whatever is queued) and joins the thread, which
  // stops and joins a running walk first.
  ~FuzzyFileMatcherDaemon();
  FuzzyFileMatcherDaemon(const FuzzyFileMatcherDaemon&) = delete;
  FuzzyFileMatcherDaemon& operator=(const FuzzyFileMatcherDaemon&) = delete;

  // Both drop the message silently when the thread is gone.
  void set_query(std::string query, bool folder);
  void restart(bool include_hidden);

  // The latest record (the disabled record when the thread never started).
  FuzzyMatcherDaemonResults get() const;
  // The latest record if it covers every message sent through this handle.
  std::optional<FuzzyMatcherDaemonResults> fresh() const;
  bool disabled() const { return disabled_; }

 private:
  struct Shared {
    mutable std::mutex mu;
    FuzzyMatcherDaemonResults record;
  };
  void send(FuzzyMatcherDaemonMessage message);

  std::optional<support::Sender<FuzzyMatcherDaemonMessage>> sender_;
  std::shared_ptr<Shared> results_;
  std::optional<std::jthread> worker_;
  bool disabled_ = false;
  std::uint64_t sent_ = 0;
};

}  // namespace vesk::fuzzy_file_search
