/*
 * Keeps one process-wide hook atomically; stop_point passes the step name to it only once a hook
 * is set.
 */
#include "support/stop_point.hpp"

#include <atomic>

namespace vesk::support {

namespace {

constinit std::atomic<StopHook> stop_hook{nullptr};

}  // namespace

void set_stop_hook(StopHook hook) { stop_hook.store(hook); }

void stop_point(std::string_view step) {
  if (StopHook hook = stop_hook.load()) hook(step);
}

}  // namespace vesk::support
