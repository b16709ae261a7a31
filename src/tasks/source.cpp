/*
 * Gives a task state its display label and merges or routes across the ordered sources, where the
 * first source that owns an id answers for it.
 */
#include "tasks/source.hpp"

#include <fmt/format.h>

namespace vesk::tasks {

std::string TaskState::label() const {
  if (std::holds_alternative<Running>(value)) return "running";
  if (std::holds_alternative<Killed>(value)) return "killed";
  const auto& exited = std::get<Exited>(value);
  // An empty code is labelled signalled, even when it is empty because no status could be had.
  if (!exited.code) return "signalled";
  if (*exited.code == 0) return "exited";
  return fmt::format("exited({})", *exited.code);
}

std::vector<TaskSnapshot> all_snapshots(const TaskSources& sources) {
  std::vector<TaskSnapshot> out;
  for (const auto& source : sources) {
    // Each source returns its vector by value, so its snapshots are moved out rather than copied.
    for (auto& s : source->snapshots()) out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<TaskSource> owner_of(const TaskSources& sources, std::string_view id) {
  for (const auto& source : sources) {
    if (source->owns(id)) return source;
  }
  return nullptr;
}

}  // namespace vesk::tasks
