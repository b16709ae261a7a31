// Starting a named thread without an exception: the finder's threads must
// keep working, in a smaller mode, when the process cannot have more
// threads (a thread limit or a control group's pids cap), so the failure is
// a value. Every thread vesk starts goes through here, so each has a name in
// the process's thread list and no start can end the program. Components take
// a ThreadStarter so that tests can refuse threads.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vesk::support {

using ThreadBody = std::function<void()>;
// Move-only, so a body may own a channel end or a child process.
using StoppableThreadBody = std::move_only_function<void(std::stop_token)>;
using ThreadStarter = std::function<std::expected<std::jthread, std::string>(std::string_view name, ThreadBody body)>;

// Starts `body` on a new thread named `name` (cut to 15 bytes, the system's
// limit); the error is the system's text ("Resource temporarily unavailable").
std::expected<std::jthread, std::string> start_thread(std::string_view name, ThreadBody body);

// The same for a body that ends when the thread is asked to stop (the
// jthread's destructor asks, then joins).
std::expected<std::jthread, std::string> start_stoppable_thread(std::string_view name, StoppableThreadBody body);

// Works `work` out on a thread named `name`, as an asynchronous std::async
// would: get() waits for the value (or rethrows), and dropping the last
// future waits for the thread. The thread rides in a deferred future that
// joins it when it goes; its get() takes the thread's value.
template <class F>
std::expected<std::future<std::invoke_result_t<F&>>, std::string> start_task(std::string_view name, F work) {
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task(std::move(work));
  std::future<R> result = task.get_future();
  auto thread = start_stoppable_thread(name, [task = std::move(task)](std::stop_token) mutable { task(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return std::async(std::launch::deferred,
                    [thread = std::move(*thread), result = std::move(result)]() mutable { return result.get(); });
}

}  // namespace vesk::support
