/*
 * Holds the scheduler's text helpers and its list of loops. parse_interval and parse_id both trim
 * white space and then share parse_number, which takes ASCII digits after an optional "+" and
 * stops before passing a bound. Instants are handled as steady-clock nanosecond counts:
 * nanos_between subtracts in unsigned arithmetic, saturating_add clamps at Instant::max, and
 * seconds_until rounds down to whole seconds. Scheduler keeps loops in insertion order in a
 * vector. add checks a request and appends it with a fresh id, take_due picks the earliest due
 * loop and moves it one interval past now, and take_report reads the firing count and zeroes it.
 */
#include "schedule/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <ratio>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::schedule {

namespace {

// kNanosPerSecond and the casts of raw counts assume nanosecond ticks; any other period would
// scale every result wrongly.
static_assert(std::is_same_v<Instant::period, std::nano>, "the arithmetic below counts nanoseconds");
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Decimal digits after an optional "+", no larger than `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit <= max exactly when value <= (max - digit) / 10 in integer division. With
    // max 4294967295, value 429496729 accepts digit 5, since 4294967290 / 10 = 429496729, and
    // rejects digit 6, since 4294967289 / 10 = 429496728.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// later - earlier in nanoseconds, for later >= earlier. The true difference
// always fits 64 unsigned bits, and modular subtraction finds it even when
// the signed one would overflow.
std::uint64_t nanos_between(Instant earlier, Instant later) {
  // Both counts are cast to unsigned before subtracting, so the result is right even across the
  // whole signed range, as long as later >= earlier.
  return static_cast<std::uint64_t>(later.time_since_epoch().count()) -
         static_cast<std::uint64_t>(earlier.time_since_epoch().count());
}

}  // namespace

std::optional<Seconds> parse_interval(std::string_view text) {
  text = support::utf8::trim_white_space(text);
  // Needs at least one digit before the unit, so "m", "5" (too short) and "" all fail here or at
  // the unit.
  if (text.size() < 2) return std::nullopt;
  Seconds factor = 0;
  switch (text.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  auto number = parse_number(text, std::numeric_limits<std::uint64_t>::max());
  // The bound is max / factor. For "307445734561825861m", max / 60 is 307445734561825860, so the
  // number is one too large and nothing is returned.
  if (!number || *number > std::numeric_limits<Seconds>::max() / factor) return std::nullopt;
  return *number * factor;
}

std::string format_interval(Seconds seconds) {
  // Handled first because 0 % 86400 == 0 would otherwise give "0d".
  if (seconds == 0) return "0s";
  // Largest unit first. 90000 is not a whole number of days but is of hours, giving "25h". 5400 is
  // not a whole number of hours, giving "90m".
  if (seconds % 86400 == 0) return fmt::format("{}d", seconds / 86400);
  if (seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
  if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}s", seconds);
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
  text = support::utf8::trim_white_space(text);
  if (text.starts_with("loop_")) {
    text.remove_prefix(5);
  } else if (text.starts_with("loop")) {
    return std::nullopt;
  }
  auto number = parse_number(text, std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::nullopt;
  // parse_number already bounded the value by the uint32_t maximum, so the narrowing keeps it
  // intact.
  return static_cast<std::uint32_t>(*number);
}

std::string id_text(std::uint32_t id) { return fmt::format("loop_{}", id); }

Instant saturating_add(Instant instant, Seconds seconds) {
  constexpr Instant last = Instant::max();
  // Headroom is rounded down to whole seconds, so any sum within it stays at or before
  // Instant::max. An interval of 2^64 - 1 seconds is far above any headroom the clock allows and
  // clamps to last.
  const std::uint64_t headroom = nanos_between(instant, last) / kNanosPerSecond;
  if (seconds > headroom) return last;
  // Here seconds <= headroom, which is far below the int64_t limit, so the signed cast and the
  // addition cannot overflow.
  return instant + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Seconds seconds_until(Instant now, Instant later) {
  // Returns early for a passed instant because nanos_between requires later >= earlier.
  if (later <= now) return 0;
  // Rounds down: 58.5s remaining reports as 58.
  return nanos_between(now, later) / kNanosPerSecond;
}

std::string Task::description() const { return fmt::format("every {} · {}", format_interval(interval), prompt); }

std::variant<std::uint32_t, Refusal> Scheduler::add(Seconds interval, std::string prompt, bool by_agent,
                                                    bool fire_now, Instant now) {
  // Checks run in a fixed order: interval, then count, then prompt. So a 59s request with an empty
  // prompt reports the interval.
  if (interval < kMinInterval) return Refusal{fmt::format("interval must be at least {}s", kMinInterval)};
  if (tasks_.size() >= kMaxLoops) {
    return Refusal{fmt::format("{} loops are already running — stop one first", kMaxLoops)};
  }
  if (support::utf8::trim_white_space(prompt).empty()) return Refusal{"a loop needs a prompt"};
  // The counter only moves after every check has passed, and nothing lowers it. Refusals, remove
  // and clear therefore never free an id for reuse.
  const std::uint32_t id = ++next_id_;
  tasks_.push_back(Task{.prompt = std::move(prompt),
                        .interval = interval,
                        .next_due = fire_now ? now : saturating_add(now, interval),
                        .created = now,
                        .fired_unread = 0,
                        .id = id,
                        .by_agent = by_agent});
  return id;
}

bool Scheduler::remove(std::uint32_t id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const Task& t) { return t.id == id; });
  if (it == tasks_.end()) return false;
  tasks_.erase(it);
  return true;
}

std::vector<std::uint32_t> Scheduler::expire(Instant now) {
  auto expired = [now](const Task& t) {
    // An instant before creation counts as no age; without the guard, the unsigned subtraction
    // would wrap. A loop created at t expires from t + 604800s onward.
    return now >= t.created && nanos_between(t.created, now) / kNanosPerSecond >= kLifetime;
  };
  std::vector<std::uint32_t> ids;
  for (const auto& task : tasks_) {
    // The ids are collected with the same predicate that erase_if uses next, so the returned list
    // matches the removed loops in list order.
    if (expired(task)) ids.push_back(task.id);
  }
  std::erase_if(tasks_, expired);
  return ids;
}

std::optional<Fired> Scheduler::take_due(Instant now) {
  Task* chosen = nullptr;
  for (auto& task : tasks_) {
    // Strictly earlier only: on a tie the loop added first keeps its place.
    if (task.next_due <= now && (!chosen || task.next_due < chosen->next_due)) chosen = &task;
  }
  if (!chosen) return std::nullopt;
  // Rescheduled from now, not from the old due time, so a loop that was overdue fires once and
  // does not fire again at once.
  chosen->next_due = saturating_add(now, chosen->interval);
  ++chosen->fired_unread;
  return Fired{chosen->id, chosen->prompt};
}

std::optional<std::string> Scheduler::take_report(std::uint32_t id, Instant now) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const Task& t) { return t.id == id; });
  if (it == tasks_.end()) return std::nullopt;
  // Reads the count and zeroes it in one step, so each firing is reported exactly once.
  const std::uint64_t fired = std::exchange(it->fired_unread, 0);
  const Seconds next = seconds_until(now, it->next_due);
  if (fired == 0) return fmt::format("has not fired yet; next in {}s", next);
  if (fired == 1) return fmt::format("fired once since the last read; next in {}s", next);
  return fmt::format("fired {} times since the last read; next in {}s", fired, next);
}

const Task* Scheduler::find(std::uint32_t id) const {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const Task& t) { return t.id == id; });
  return it == tasks_.end() ? nullptr : &*it;
}

}  // namespace vesk::schedule
