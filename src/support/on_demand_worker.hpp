// OnDemandWorker: a thread that exists only while there is work. wake()
// starts one to run `drain` when none is running, or asks the running one for
// another pass; the thread ends after a pass during which nobody woke it. A
// consumer that would otherwise sit in a blocking receive for its whole life
// (one per editor session, thousands of them) holds no thread while idle.
//
//   auto worker = OnDemandWorker::make("session", [state] { state->drain(); });
//   rx.on_ready([worker] { worker->wake(); });
//
// `drain` must take everything that is ready: a wake that came before or
// during a pass is answered by that pass or the next, never by none.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vesk::support {

class OnDemandWorker : public std::enable_shared_from_this<OnDemandWorker> {
 public:
  // Starts `body` on a thread; false when no thread could be had. The default
  // starts a detached thread named for the worker.
  using Starter = std::function<bool(std::function<void()> body)>;

  static std::shared_ptr<OnDemandWorker> make(std::string name, std::function<void()> drain,
                                              Starter starter = nullptr);

  // False when a thread was needed and none could be started: the work stays
  // where it was until the next wake.
  bool wake();
  // Whether no pass runs or is due.
  bool idle() const;

  OnDemandWorker(std::string name, std::function<void()> drain, Starter starter);

 private:
  void run();

  const std::string name_;
  const std::function<void()> drain_;
  const Starter starter_;
  mutable std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace vesk::support
