// Schedules: the shared handle of a session's scheduler, one per composition.
// The schedule_prompt tool adds loops through it, the task tools see each loop
// as a running task of kind "loop" (it is a TaskSource), and the interactive
// interface adds, lists, stops, fires and expires loops through `lock`.
//
//   auto schedules = std::make_shared<Schedules>();
//   schedules->add(300, "check the build", /*by_agent=*/true, /*fire_now=*/false);
//   { auto locked = schedules->lock(); locked->take_due(now); }
//
// Threading: one mutex guards the scheduler; every operation takes it for its
// own short, non-blocking work only. Holders of `lock` must not keep the
// guard across a wait or take another lock under it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schedule/scheduler.hpp"
#include "support/clock.hpp"
#include "tasks/source.hpp"

namespace vesk::schedule {

class Schedules final : public tasks::TaskSource {
 public:
  // Exclusive access to the scheduler while it lives.
  class Locked {
   public:
    Scheduler* operator->() const { return scheduler_; }
    Scheduler& operator*() const { return *scheduler_; }

   private:
    friend class Schedules;
    Locked(std::mutex& mutex, Scheduler& scheduler) : guard_(mutex), scheduler_(&scheduler) {}
    std::unique_lock<std::mutex> guard_;
    Scheduler* scheduler_;
  };

  // Reads `clock` (the monotonic one) for the instants it needs itself.
  explicit Schedules(std::shared_ptr<support::Clock> clock = std::make_shared<support::SystemClock>())
      : clock_(std::move(clock)) {}

  // The new loop's id text ("loop_3") or the scheduler's refusal.
  std::variant<std::string, Refusal> add(Seconds interval, std::string prompt, bool by_agent, bool fire_now);
  Locked lock() { return Locked(mutex_, scheduler_); }
  void clear();
  bool is_empty() const;
  const std::shared_ptr<support::Clock>& clock() const { return clock_; }

  // The task-source face: ids beginning "loop"; every loop is running.
  bool owns(std::string_view id) const override;
  std::vector<tasks::TaskSnapshot> snapshots() const override;
  std::optional<tasks::TaskSnapshot> snapshot(std::string_view id) const override;
  std::optional<tasks::TakenOutput> take_output(std::string_view id) override;
  bool kill(std::string_view id) override;

 private:
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  Scheduler scheduler_;
};

}  // namespace vesk::schedule
