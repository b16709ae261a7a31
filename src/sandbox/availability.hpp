// Whether this host can confine commands: bwrap is installed and a probe run
// of it (the namespaces a confined command needs) succeeds. The answer is
// cached per bwrap program for the life of the process.
#pragma once

#include <string>

namespace vesk::sandbox {

struct Availability {
  bool available = false;
  std::string program;  // the bwrap found
  std::string reason;   // why not, when not
};

// `bwrap` empty: the standard places.
Availability bwrap_availability(const std::string& bwrap);

}  // namespace vesk::sandbox
