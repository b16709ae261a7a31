// BackgroundTasks: a session's registry of background commands as the bash
// tool sees it. The tool hands a command to it and reports its task id or the
// refusal; the tasks component implements it, launching through its own
// sandbox switch. It sits here so that neither needs the other.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vesk::tool {

// Why the background registry did not start a command.
struct BackgroundRefusal {
  std::optional<std::size_t> limit;  // set: that many commands already run
  std::string error;                 // otherwise: the launch failure's text
  bool sandbox_refused = false;      // `error` is why the sandbox cannot confine it
};

class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;
  // Starts `command` in `cwd`; gives the new task's id. What the sandbox
  // tells of the run when it ends goes to `tell_person` besides the output.
  virtual std::expected<std::string, BackgroundRefusal> spawn(const std::string& command,
                                                              const std::filesystem::path& cwd,
                                                              std::function<void(std::string)> tell_person = {}) = 0;
};

}  // namespace vesk::tool
