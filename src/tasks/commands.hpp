// BackgroundTasks: the registry of shell commands that keep running after the
// bash call that started them. Each command runs through the sandbox current
// at its start, as the leader of its own process group, with one thread that
// reads both of its pipes line by line into two capped queues (`unread`, which
// task_output drains, and `tail`, which previews show) and waits on its pidfd.
// What the sandbox tells of a confined run (a protected file replaced, a lock
// it could not remove) comes apart from the output, where the command could
// forge it: it is added to the output once the run is over, and told to the
// person who started it.
// Stopping one kills its whole group: TERM, the grace, then KILL. A finished
// command keeps its output and state but gives back its descriptors, and its
// thread is joined by the next start (or shutdown). Destroying the registry
// (or shutdown) stops every command that still runs and joins its thread, so
// nothing it started outlives it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config-types/limits.hpp"
#include "sandbox/sandbox.hpp"
#include "support/broadcast.hpp"
#include "support/channel.hpp"
#include "support/unique_fd.hpp"
#include "tasks/byte_ring.hpp"
#include "tasks/source.hpp"
#include "tool/background_tasks.hpp"

namespace vesk::tasks {

struct CommandPreview {
  std::string tail;  // the retained output, invalid UTF-8 replaced
  std::uint64_t dropped = 0;
};

class BackgroundTasks final : public TaskSource, public tool::BackgroundTasks {
 public:
  BackgroundTasks(config_types::BackgroundLimits limits, std::shared_ptr<sandbox::SandboxSwitch> sandbox);
  ~BackgroundTasks() override;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Ids are command_1, command_2, … in start order; a refused start takes no number.
  std::expected<std::string, tool::BackgroundRefusal> spawn(const std::string& command,
                                                            const std::filesystem::path& cwd,
                                                            std::function<void(std::string)> tell_person = {}) override;

  bool owns(std::string_view id) const override;
  std::vector<TaskSnapshot> snapshots() const override;
  std::optional<TaskSnapshot> snapshot(std::string_view id) const override;
  std::optional<TakenOutput> take_output(std::string_view id) override;
  bool kill(std::string_view id) override;

  // The retained tail, without consuming anything.
  std::optional<CommandPreview> preview(std::string_view id) const;
  // Gets the current list at once, then the whole list at every start, end and stop request.
  support::Receiver<std::vector<TaskSnapshot>> subscribe();

  // Stops every running command (TERM, grace, KILL to its group), kills what
  // finished commands left behind, and joins every thread. Later starts are refused.
  void shutdown();

 private:
  struct Slot {
    Slot(std::string description, std::size_t cap) : description(std::move(description)), unread(cap), tail(cap) {}
    std::string description;
    ByteRing unread;
    ByteRing tail;
    TaskState state;
    std::uint64_t unread_dropped = 0;
    std::uint64_t tail_dropped = 0;
    bool stop_requested = false;
    support::UniqueFd wake;  // an eventfd the runner polls; closed when it ends
    // Stores complete lines, each already ending in one line feed.
    void push(std::string_view lines);
    // Counts bytes lost before they reached the queues.
    void lose(std::uint64_t bytes);
  };
  class Runner;
  class StartReservation;

  // Under mutex_: the slot of a command that starts, and its runner's thread.
  Slot& register_slot(const std::string& id, const std::string& command, support::UniqueFd wake);
  void start_runner(const std::string& id, Slot& slot, std::shared_ptr<Runner> runner);
  void publish();
  void wake(Slot& slot);
  // Called by a runner as its last step.
  void finished(Slot& slot);
  void join_finished();

  config_types::BackgroundLimits limits_;
  std::shared_ptr<sandbox::SandboxSwitch> sandbox_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mutex_;  // slots_, order_, starting_, shutting_down_, threads_, ended_
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;
  std::vector<std::string> order_;
  std::size_t starting_ = 0;  // starts past the limit check, not registered yet
  bool shutting_down_ = false;
  std::vector<std::jthread> threads_;
  std::vector<std::thread::id> ended_;  // runners done, their threads not yet joined

  // Its lock comes before mutex_: the list it sends is taken under it.
  support::Broadcast<std::vector<TaskSnapshot>> changes_;
};

}  // namespace vesk::tasks
