// The session's snapshot store on its way to open, and the turn's one
// snapshot of the working tree on its way to the snapshot map. The session
// (session.cpp) drives both from its own thread; each runs its slow part on
// a thread of its own that touches nothing of the session and hands what it
// made back: the opened store through a future, the snapshot through a
// channel. Recording the snapshot and filing it stay with the session.
//
//   snapshot.start(source, user_turn, turn);   // the call's snapshot, before its hooks and gates
//   ... hooks, gates and approval run meanwhile ...
//   if (auto taken = snapshot.wait(cancel)) keep(*taken);   // before anything can write files
//   else snapshot.abandon();   // the turn was cancelled: its staging is stopped
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoints.hpp"
#include "protocol/ids.hpp"
#include "support/cancel_token.hpp"
#include "support/channel.hpp"

namespace vesk::core {

using OpenedStore = std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError>;

// A store opening (and, unless something waits for it first, staging the
// work tree ahead of the first snapshot) on a thread of its own. The opened
// store is shared: the turn's snapshot may take it on its thread while the
// session later takes it on its own.
class StoreWarming {
 public:
  explicit StoreWarming(std::shared_future<OpenedStore> task, std::shared_ptr<std::atomic<bool>> awaited)
      : task_(std::move(task)), awaited_(std::move(awaited)) {}

  // Something is about to wait for the store: its own staging does what a
  // warm-up would, so a warm-up not begun by then is skipped.
  void await() const { awaited_->store(true); }
  // Waits for the opening; the error says why the task itself broke down
  // (it threw), which is not a store that would not open.
  std::expected<OpenedStore, std::string> outcome() const;
  // The same, a breakdown taken as a store that would not open.
  OpenedStore get() const;

 private:
  std::shared_future<OpenedStore> task_;
  std::shared_ptr<std::atomic<bool>> awaited_;
};

// The turn's snapshot from its start to the moment the session has it: in
// flight while its thread stages and records the tree, then taken. One at a
// time; a snapshot the turn stopped waiting for (abandoned) is stopped, its
// git ended, and dropped; the next one waits behind its ending in the store.
class TurnSnapshot {
 public:
  // Gives the thread its store: an open one, or one still opening.
  using StoreSource = std::function<OpenedStore()>;
  struct Taken {
    protocol::TurnId turn;
    std::uint64_t user_turn = 0;
    // Why there was no store to take it in; the session learns the rest
    // when it opens the store itself.
    std::optional<checkpoint::CheckpointError> no_store;
    // The commit id, none when git printed none; only with a store.
    checkpoint::Taken commit;
  };

  TurnSnapshot() = default;
  // Waits for every thread still running. The session first stops their git
  // through the store's cancel token, so this is quick.
  ~TurnSnapshot();
  TurnSnapshot(const TurnSnapshot&) = delete;
  TurnSnapshot& operator=(const TurnSnapshot&) = delete;

  // Starts the snapshot "before turn {user_turn + 1}" on a thread of its own,
  // or on the caller's when no thread can be had. The one in flight before is
  // abandoned.
  void start(StoreSource store, std::uint64_t user_turn, protocol::TurnId turn);
  bool in_flight() const { return in_flight_; }
  // Whether wait() would give it at once.
  bool ready();
  // Waits until the snapshot is taken (or failed) and hands it over; none
  // when `cancel` fired first, or when none is in flight. A snapshot handed
  // over is no longer in flight.
  std::optional<Taken> wait(const support::CancelToken& cancel);
  // Nobody waits for the one in flight any more: its staging is stopped (a
  // git blocked on a FIFO would otherwise hold the next turns for its whole
  // time limit) and what it took is dropped.
  void abandon();
  // Whether a thread of an abandoned snapshot may still be running.
  bool has_abandoned();

 private:
  struct Running {
    std::future<void> thread;  // dropping it joins the thread
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<support::CancelSource> stop;
  };
  // Joins the threads of abandoned snapshots that have finished.
  void reap();

  bool in_flight_ = false;
  std::optional<Taken> arrived_;
  std::optional<support::Receiver<Taken>> outcome_;
  std::optional<Running> running_;
  std::vector<Running> abandoned_;
};

// What the person hears of turns that get no snapshot. A reason is told once
// while it stays the same, since it usually holds for turn after turn; the
// turns lost meanwhile are counted, and told when the reason changes and when
// snapshots are taken again, so the person knows how far back a rewind can go.
class SnapshotLosses {
 public:
  // This turn got no snapshot for `reason`: the notice, none when that
  // reason was the last one told.
  std::optional<std::string> lost(const std::string& reason);
  // This turn got its snapshot: the notice, none when the turn before had one.
  std::optional<std::string> taken();

 private:
  std::optional<std::string> told_;  // the reason the person was last told
  std::uint64_t turns_ = 0;          // without a snapshot since the last one
};

}  // namespace vesk::core
