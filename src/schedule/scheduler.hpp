// The scheduler: a session's loops, prompts sent again as new user turns every
// fixed interval until stopped or a week old. A plain record with no timer or
// thread: every operation that depends on time is handed the current instant
// of the monotonic clock, and the caller (the handle in schedule/handle.hpp)
// serialises access. The interactive interface drives firing and expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::schedule {

using Instant = std::chrono::steady_clock::time_point;

// Whole seconds; parse_interval reads up to 2^64 - 1 of them, beyond what a
// std::chrono duration of seconds can hold.
using Seconds = std::uint64_t;

inline constexpr Seconds kMinInterval = 60;
inline constexpr std::size_t kMaxLoops = 50;
inline constexpr Seconds kLifetime = 604800;  // a week from creation

// "90s", " 5m ", "+5m", "007m": the seconds; none for anything else (capital
// units, blanks inside, signs other than a leading "+", a product past 64 bits).
std::optional<Seconds> parse_interval(std::string_view text);
// The largest of d, h, m that divides the seconds evenly, else seconds: 90s, 5m, 25h, 2d.
std::string format_interval(Seconds seconds);
// "loop_7", " 7 ", "loop_007", "+7": 7. "loop7", "LOOP_7", "loop_ 7": none.
std::optional<std::uint32_t> parse_id(std::string_view text);
// "loop_7".
std::string id_text(std::uint32_t id);

// `instant` plus `seconds`, held at the clock's last instant when the sum
// cannot be represented: a huge interval means "not again", never a wrapped
// due time in the past that would fire at every wake-up.
Instant saturating_add(Instant instant, Seconds seconds);
// Whole seconds from `now` until `later`; 0 when it has passed.
Seconds seconds_until(Instant now, Instant later);

struct Task {
  std::string prompt;  // as passed in, not trimmed
  Seconds interval = 0;
  Instant next_due;
  Instant created;
  std::uint64_t fired_unread = 0;
  std::uint32_t id = 0;
  bool by_agent = false;

  // "every 5m · check the build"
  std::string description() const;
};

struct Fired {
  std::uint32_t id = 0;
  std::string prompt;
  bool operator==(const Fired&) const = default;
};

// The reason an add was refused, worded for the person or the model.
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};

class Scheduler {
 public:
  // The new loop's id, or why it was refused (interval, count, prompt checked
  // in that order). A refusal uses no id. With `fire_now` the loop is due at
  // `now`, else one interval later.
  std::variant<std::uint32_t, Refusal> add(Seconds interval, std::string prompt, bool by_agent, bool fire_now,
                                           Instant now);
  // Keeps the order of the rest; false for an unknown id.
  bool remove(std::uint32_t id);
  // Removes every loop; ids keep counting.
  void clear() { tasks_.clear(); }
  // Removes the loops at least a week old and returns their ids in list order.
  std::vector<std::uint32_t> expire(Instant now);
  // The earliest due loop (the first added on a tie), rescheduled one interval
  // after `now`: a loop that fell due long ago fires once, it does not catch up.
  std::optional<Fired> take_due(Instant now);
  // What the loop did since the last report, and resets its count.
  std::optional<std::string> take_report(std::uint32_t id, Instant now);

  const std::vector<Task>& tasks() const { return tasks_; }
  const Task* find(std::uint32_t id) const;

 private:
  std::vector<Task> tasks_;
  std::uint32_t next_id_ = 0;
};

}  // namespace vesk::schedule
