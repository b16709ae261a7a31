// PipeEnd: the process layer hands child pipes out as sole owners of their
// descriptor, so a reader thread can own a child's output stream outright.
#pragma once

#include "support/unique_fd.hpp"

namespace vesk::support {

using PipeEnd = UniqueFd;

}  // namespace vesk::support
