// The calling thread's errno as an error code, read straight after a system
// call that reported failure through it.
#pragma once

#include <cerrno>
#include <system_error>

namespace vesk::support {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace vesk::support
