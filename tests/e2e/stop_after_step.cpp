// Linked only into the test build of the binary, never into the installed
// one: arms the stop points of a plugin change and of the file writers, so
// that when VESK_TEST_STOP_AFTER names a step the process kills itself there,
// as a crash or `kill -9` would, running no destructor.
#include <signal.h>

#include <cstdlib>
#include <string_view>

#include "support/stop_point.hpp"

namespace {

void stop_if_named(std::string_view step) {
  const char* wanted = std::getenv("VESK_TEST_STOP_AFTER");
  if (wanted != nullptr && step == wanted) ::raise(SIGKILL);
}

// Set before main runs, so every change the process makes passes the hook:
// a plugin change's steps, and the writes of the file tools.
[[maybe_unused]] const bool armed = (vesk::support::set_stop_hook(&stop_if_named), true);

}  // namespace
