// The one face every kind of long-running work shows the task tools and the
// front ends: a TaskSource lists its tasks as TaskSnapshots, hands out output
// not read yet, and stops a task. TaskSources is the composition's ordered
// list of them; the order decides which source answers for an id and the
// order of merged listings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::tasks {

struct TaskState {
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Exited {
    std::optional<std::int32_t> code;  // none when a signal ended it or no status could be had
    bool operator==(const Exited&) const = default;
  };
  struct Killed {
    bool operator==(const Killed&) const = default;
  };
  std::variant<Running, Exited, Killed> value = Running{};

  static TaskState running() { return {Running{}}; }
  static TaskState exited(std::optional<std::int32_t> code) { return {Exited{code}}; }
  static TaskState killed() { return {Killed{}}; }

  bool is_running() const { return std::holds_alternative<Running>(value); }
  // "running", "exited", "exited(3)", "signalled" or "killed".
  std::string label() const;

  bool operator==(const TaskState&) const = default;
};

struct TaskSnapshot {
  std::string id;
  std::string_view kind;  // "command", "subagent" or "loop"
  std::string description;
  TaskState state;

  bool operator==(const TaskSnapshot&) const = default;
};

struct TakenOutput {
  std::string text;           // UTF-8, invalid sequences replaced
  std::uint64_t dropped = 0;  // bytes of that span lost to the buffer's cap
  bool operator==(const TakenOutput&) const = default;
};

// Thread-safe; no operation waits for a task.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  // Whether the id has this source's form, from the text alone.
  virtual bool owns(std::string_view id) const = 0;
  virtual std::vector<TaskSnapshot> snapshots() const = 0;
  virtual std::optional<TaskSnapshot> snapshot(std::string_view id) const = 0;
  // Consumes what it returns; none for an unknown id.
  virtual std::optional<TakenOutput> take_output(std::string_view id) = 0;
  // True when the id is known, also when the task has already ended.
  virtual bool kill(std::string_view id) = 0;
};

using TaskSources = std::vector<std::shared_ptr<TaskSource>>;

// Every source's snapshots, in list order, unsorted.
std::vector<TaskSnapshot> all_snapshots(const TaskSources& sources);
// The first source that owns the id; null when none does.
std::shared_ptr<TaskSource> owner_of(const TaskSources& sources, std::string_view id);

}  // namespace vesk::tasks
