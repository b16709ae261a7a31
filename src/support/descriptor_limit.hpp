// The process's descriptor limit. `main` raises the soft limit to the hard
// one once at start: an editor server with many sessions, or a wide file
// walk, should not stop at a default of 1024 that the system lets it lift.
// When descriptors run out anyway, errors say so and name the limit, instead
// of the message of whatever call happened to need the next one.
#pragma once

#include <string>
#include <system_error>

namespace vesk::support {

// Raises the soft RLIMIT_NOFILE to the hard limit; quietly keeps it when the
// system refuses.
void raise_descriptor_limit();

// For EMFILE: "too many open files (the descriptor limit is N)"; for ENFILE:
// the system's table being full; otherwise the system's text.
std::string system_error_text(int error);
std::string system_error_text(const std::error_code& error);

// Whether the error is one of running out of descriptors.
bool out_of_descriptors(int error);

}  // namespace vesk::support
