#include "core/turn_snapshot.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "support/logging.hpp"
#include "support/thread_start.hpp"

namespace vesk::core {

namespace {

checkpoint::CheckpointError broken_down(std::string what) {
  return checkpoint::CheckpointError{checkpoint::CheckpointError::Io{"the snapshot store", std::move(what)}};
}

// What the snapshot's thread does: find the store, then stage and record the
// tree in it. Everything it needs is its own; what it made goes to `taken`.
TurnSnapshot::Taken take_snapshot(const TurnSnapshot::StoreSource& source, std::uint64_t user_turn,
                                  const protocol::TurnId& turn, const support::CancelToken& stop) {
  TurnSnapshot::Taken out{turn, user_turn, std::nullopt, std::nullopt};
  auto store = source();
  if (!store) {
    out.no_store = std::move(store.error());
    return out;
  }
  // The whole snapshot, commit and ref included, before anyone is told it is
  // there: a store index found damaged is started again and staged afresh
  // inside, and that staging must see the tree as it was before the call,
  // not with what the call began to write.
  out.commit = store->take(fmt::format("before turn {}", user_turn + 1), stop);
  return out;
}

}  // namespace

std::expected<OpenedStore, std::string> StoreWarming::outcome() const {
  try {
    return task_.get();
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  } catch (...) {
    return std::unexpected("unknown failure");
  }
}

OpenedStore StoreWarming::get() const {
  auto opened = outcome();
  if (!opened) return std::unexpected(broken_down(std::move(opened.error())));
  return std::move(*opened);
}

TurnSnapshot::~TurnSnapshot() { abandon(); }

void TurnSnapshot::start(StoreSource store, std::uint64_t user_turn, protocol::TurnId turn) {
  abandon();
  reap();
  auto [sender, receiver] = support::channel<Taken>();
  outcome_.emplace(std::move(receiver));
  in_flight_ = true;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<support::CancelSource>();
  auto body = [store = std::move(store), user_turn, turn,
               sender = std::make_shared<support::Sender<Taken>>(std::move(sender)), finished, stop = stop->token()] {
    (void)sender->send(take_snapshot(store, user_turn, turn, stop));
    finished->store(true);
  };
  auto thread = support::start_task("vesk-snapshot", body);
  if (!thread) {
    support::logging::logger(log_target::kTurn)
        ->debug("taking the snapshot without a thread of its own error={}", thread.error());
    body();
    return;
  }
  running_ = Running{std::move(*thread), std::move(finished), std::move(stop)};
}

bool TurnSnapshot::ready() {
  if (arrived_) return true;
  if (!in_flight_ || !outcome_) return false;
  auto item = outcome_->try_recv();
  if (item) {
    arrived_ = std::move(*item);
    return true;
  }
  // A thread that ended without a word broke down: wait() says so at once.
  return item.error() == support::RecvError::closed;
}

std::optional<TurnSnapshot::Taken> TurnSnapshot::wait(const support::CancelToken& cancel) {
  if (!in_flight_) return std::nullopt;
  // One already taken is handed over even after a cancel.
  if (!ready()) {
    auto item = outcome_->recv_until(std::chrono::steady_clock::time_point::max(), cancel);
    if (!item && item.error() == support::RecvError::cancelled) return std::nullopt;
    if (item) arrived_ = std::move(*item);
  }
  Taken taken =
      arrived_ ? std::move(*arrived_)
               : Taken{{}, 0, std::nullopt, std::unexpected(broken_down("the snapshot's thread ended without one"))};
  arrived_.reset();
  outcome_.reset();
  in_flight_ = false;
  // Its thread is done but for its ending: joined here, briefly.
  running_.reset();
  return taken;
}

void TurnSnapshot::abandon() {
  if (running_) {
    running_->stop->cancel();
    abandoned_.push_back(std::move(*running_));
  }
  running_.reset();
  outcome_.reset();
  arrived_.reset();
  in_flight_ = false;
}

bool TurnSnapshot::has_abandoned() {
  reap();
  return !abandoned_.empty();
}

void TurnSnapshot::reap() {
  std::erase_if(abandoned_, [](const Running& running) { return running.finished->load(); });
}

namespace {

// "1 turn ... has", "3 turns ... have".
std::string turn_count(std::uint64_t count) { return count == 1 ? "1 turn" : fmt::format("{} turns", count); }
std::string_view has_or_have(std::uint64_t count) { return count == 1 ? "has" : "have"; }

}  // namespace

std::optional<std::string> SnapshotLosses::lost(const std::string& reason) {
  const std::uint64_t before = turns_++;
  if (told_ == reason) return std::nullopt;
  told_ = reason;
  std::string notice =
      fmt::format("no snapshot of the working tree before this turn's changes, so they cannot be rewound: {}", reason);
  if (before > 0) notice += fmt::format("; the {} before it {} none either", turn_count(before), has_or_have(before));
  return notice;
}

std::optional<std::string> SnapshotLosses::taken() {
  const std::uint64_t lost = std::exchange(turns_, 0);
  told_.reset();
  if (lost == 0) return std::nullopt;
  return fmt::format(
      "snapshots of the working tree are taken again; the {} before this one {} none, so {} changes "
      "cannot be rewound",
      turn_count(lost), has_or_have(lost), lost == 1 ? "its" : "their");
}

}  // namespace vesk::core
