// Starting a named thread without an exception: the finder's threads must
// keep working, in a smaller mode, when the process cannot have more
// threads (a thread limit or a control group's pids cap), so the failure is
// a value. Components take a ThreadStarter so that tests can refuse threads.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::support {

using ThreadBody = std::function<void()>;
using ThreadStarter = std::function<std::expected<std::jthread, std::string>(std::string_view name, ThreadBody body)>;

// Starts `body` on a new thread named `name` (cut to 15 bytes, the system's
// limit); the error is the system's text ("Resource temporarily unavailable").
std::expected<std::jthread, std::string> start_thread(std::string_view name, ThreadBody body);

}  // namespace vesk::support
