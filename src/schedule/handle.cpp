/*
 * Presents a scheduler's repeating tasks through the tasks interface, behind one mutex. Each
 * method holds the lock for its work, so calls from different threads reach the scheduler one at a
 * time. Task numbers become text ids with id_text and are read back with parse_id; text that does
 * not parse counts as an unknown task.
 */
#include "schedule/handle.hpp"

namespace vesk::schedule {

namespace {

tasks::TaskSnapshot as_task(const Task& task) {
  // Every scheduled task shows with the kind "loop" and as running.
  return tasks::TaskSnapshot{id_text(task.id), "loop", task.description(), tasks::TaskState::running()};
}

}  // namespace

std::variant<std::string, Refusal> Schedules::add(Seconds interval, std::string prompt, bool by_agent,
                                                  bool fire_now) {
  std::lock_guard guard(mutex_);
  // Read under the lock, so the instant is consistent with the state it meets.
  auto added = scheduler_.add(interval, std::move(prompt), by_agent, fire_now, clock_->now());
  if (auto* refused = std::get_if<Refusal>(&added)) return std::move(*refused);
  return id_text(std::get<std::uint32_t>(added));
}

void Schedules::clear() {
  std::lock_guard guard(mutex_);
  scheduler_.clear();
}

bool Schedules::is_empty() const {
  std::lock_guard guard(mutex_);
  return scheduler_.tasks().empty();
}

// Only the prefix is checked, without the lock, so an id can be owned here while no such task
// exists.
bool Schedules::owns(std::string_view id) const { return id.starts_with("loop"); }

std::vector<tasks::TaskSnapshot> Schedules::snapshots() const {
  std::lock_guard guard(mutex_);
  std::vector<tasks::TaskSnapshot> out;
  out.reserve(scheduler_.tasks().size());
  for (const auto& task : scheduler_.tasks()) out.push_back(as_task(task));
  return out;
}

std::optional<tasks::TaskSnapshot> Schedules::snapshot(std::string_view id) const {
  std::lock_guard guard(mutex_);
  auto number = parse_id(id);
  if (!number) return std::nullopt;
  const Task* task = scheduler_.find(*number);
  if (!task) return std::nullopt;
  return as_task(*task);
}

std::optional<tasks::TakenOutput> Schedules::take_output(std::string_view id) {
  std::lock_guard guard(mutex_);
  auto number = parse_id(id);
  if (!number) return std::nullopt;
  auto report = scheduler_.take_report(*number, clock_->now());
  if (!report) return std::nullopt;
  return tasks::TakenOutput{std::move(*report), 0};
}

bool Schedules::kill(std::string_view id) {
  // Parsing touches no shared state, so it happens before the lock is taken.
  auto number = parse_id(id);
  if (!number) return false;
  std::lock_guard guard(mutex_);
  return scheduler_.remove(*number);
}

}  // namespace vesk::schedule
