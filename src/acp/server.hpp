// The editor server: serves the Agent Client Protocol, versions 1 and 2, on a
// pair of descriptors over one SessionFactory, until the client closes its
// input or `wake_fd` fires (a signal).
//
// Threads: the caller's thread reads and handles every message that acts at
// once (initialize, cancel, option changes, permission replies); opening,
// loading and listing sessions and sign-in run on worker threads; each
// prompt has one waiter, and each session's update pump a thread while it
// has updates to pass on. An idle session holds no thread.
//
// When the connection ends every session's turn is cancelled, and the server
// waits up to ten seconds for turns to end and sessions to let go.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "acp/session_factory.hpp"

namespace vesk::acp {

struct Served {
  // False when something was still running at the end of the wait: the
  // caller should leave without waiting for it.
  bool settled = true;
};

struct ServeOptions {
  int in_fd = 0;
  int out_fd = 1;
  int wake_fd = -1;
  std::chrono::milliseconds shutdown_grace{10'000};
};

// Fails with the read error's text when the input could not be read.
std::expected<Served, std::string> serve(std::shared_ptr<SessionFactory> factory, const ServeOptions& options);

}  // namespace vesk::acp
