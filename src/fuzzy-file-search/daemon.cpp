/*
 * Runs a FuzzyFileMatcher on a thread of its own, fed by a bounded channel and read through one
 * shared record. The thread loop waits a short quiet interval for a message. When one arrives it
 * applies a restart or a query change and goes back to waiting. When the interval passes with
 * nothing new, it ticks the matcher and swaps a freshly built record in under the mutex. The
 * owner's calls only send messages and copy that record. The `applied` count in each record,
 * compared with the owner's `sent_`, tells `fresh()` whether the record already reflects the
 * newest query.
 */
#include "fuzzy-file-search/daemon.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "support/logging.hpp"
#include "support/overloaded.hpp"

namespace vesk::fuzzy_file_search {
namespace {

// Keystrokes closer together than this are taken before the next tick, so
// a burst of typing costs one pass of matching.
constexpr auto kQuiet = std::chrono::microseconds(250);
// Longest time, in milliseconds, that a single tick may spend matching before the thread publishes
// and checks the channel again.
constexpr std::uint64_t kTickMs = 10;

std::shared_ptr<spdlog::logger> daemon_log() { return support::logging::logger("vesk_fuzzy_file_search::daemon"); }

}  // namespace

FuzzyFileMatcherDaemon::FuzzyFileMatcherDaemon(std::unique_ptr<FuzzyFileMatcher> matcher, std::uint32_t k,
                                               const support::ThreadStarter& start)
    : results_(std::make_shared<Shared>()) {
  auto [tx, rx] = support::bounded_channel<FuzzyMatcherDaemonMessage>(kCapacity);
  auto body = [rx = std::make_shared<support::Receiver<FuzzyMatcherDaemonMessage>>(std::move(rx)),
               matcher = std::shared_ptr<FuzzyFileMatcher>(std::move(matcher)), shared = results_, k]() mutable {
    bool done = false;
    std::uint64_t generation = 0;
    std::uint64_t applied = 0;
    for (;;) {
      // Once a tick reports done there is nothing left to advance, so the thread blocks until the
      // next message instead of waking every 250 µs.
      const auto deadline = done ? std::chrono::steady_clock::time_point::max()
                                 : std::chrono::steady_clock::now() + kQuiet;
      auto message = rx->recv_until(deadline, support::CancelToken());
      if (!message) {
        // A timeout means the queue went quiet; any other receive error ends the loop.
        if (message.error() != support::RecvError::timed_out) break;
        const TickResult tick = matcher->tick(kTickMs);
        // Each publication allocates a new list, so readers holding an older record keep their own
        // list intact.
        auto items = std::make_shared<const std::vector<FuzzyMatchResult>>(matcher->get_top_k(k));
        FuzzyMatcherDaemonResults next{.items = std::move(items),
                                       .total = matcher->total(),
                                       .generation = generation,
                                       .changed = tick.changed,
                                       .done = tick.done,
                                       .applied = applied,
                                       .query = matcher->query()};
        {
          std::lock_guard lock(shared->mu);
          std::swap(shared->record, next);
        }
        // `next` now holds the previous record: its list is freed here,
        // outside the lock, when this was its last holder.
        ++generation;
        // Set from the tick: while matching or the walk is still running, the loop keeps ticking.
        done = tick.done;
        continue;
      }
      bool shutdown = false;
      std::visit(support::Overloaded{
                     [&](FuzzyMatcherDaemonMessage::Restart& r) {
                       daemon_log()->trace(r.include_hidden ? "restarting hidden walk" : "restarting normal walk");
                       if (r.include_hidden) {
                         matcher->restart_walk_inner(include_hidden);
                       } else {
                         matcher->restart_walk();
                       }
                       // A restart counts toward `applied` and publishes an empty record carrying
                       // the current query. `fresh()` can then return that record at once instead
                       // of stale results from the previous walk.
                       ++applied;
                       FuzzyMatcherDaemonResults empty;
                       empty.applied = applied;
                       empty.query = matcher->query();
                       std::lock_guard lock(shared->mu);
                       std::swap(shared->record, empty);
                     },
                     [&](FuzzyMatcherDaemonMessage::SetQuery& q) {
                       matcher->set_query(q.query, q.folder);
                       // Only the count changes here; the new matches appear in the next tick's
                       // record.
                       ++applied;
                     },
                     [&](FuzzyMatcherDaemonMessage::Shutdown&) { shutdown = true; },
                 },
                 message->kind);
      if (shutdown) break;
      // Every message taken also bumps `generation`, and `done` is cleared so that ticks resume.
      ++generation;
      done = false;
    }
    // The matcher (and with it a running walk) goes on this thread.
    matcher.reset();
    // The receiver is released on this thread after the matcher.
    rx.reset();
  };
  auto thread = start("fuzzy-daemon", std::move(body));
  // When the thread cannot start, `sender_` stays empty. Later sends are then dropped and the
  // destructor has nothing to send or join.
  if (!thread) {
    daemon_log()->error("fuzzy daemon thread spawn failed; file search disabled error={}", thread.error());
    disabled_ = true;
    return;
  }
  worker_ = std::move(*thread);
  sender_ = std::move(tx);
}

FuzzyFileMatcherDaemon::~FuzzyFileMatcherDaemon() {
  if (sender_) (void)sender_->send(FuzzyMatcherDaemonMessage{FuzzyMatcherDaemonMessage::Shutdown{}});
  if (worker_) worker_->join();
}

void FuzzyFileMatcherDaemon::send(FuzzyMatcherDaemonMessage message) {
  if (!sender_) return;
  // Only sends the channel accepted raise `sent_`, the count that `fresh()` compares against
  // `applied`.
  if (sender_->send(std::move(message))) ++sent_;
}

void FuzzyFileMatcherDaemon::set_query(std::string query, bool folder) {
  send(FuzzyMatcherDaemonMessage{FuzzyMatcherDaemonMessage::SetQuery{std::move(query), folder}});
}

void FuzzyFileMatcherDaemon::restart(bool include_hidden) {
  send(FuzzyMatcherDaemonMessage{FuzzyMatcherDaemonMessage::Restart{include_hidden}});
}

FuzzyMatcherDaemonResults FuzzyFileMatcherDaemon::get() const {
  if (disabled_) return FuzzyMatcherDaemonResults::disabled();
  std::lock_guard lock(results_->mu);
  return results_->record;
}

std::optional<FuzzyMatcherDaemonResults> FuzzyFileMatcherDaemon::fresh() const {
  auto record = get();
  // With three sends, a record with `applied` 2 is withheld until the thread has taken the third
  // message.
  if (disabled_ || record.applied < sent_) return std::nullopt;
  return record;
}

}  // namespace vesk::fuzzy_file_search
