// How many trailing characters of the session ids a listing shows: the
// fewest (at least 8) that keep every listed id apart without starting at a
// hyphen. Pass the result to SessionSummary::abbreviated.
#pragma once

#include <cstddef>
#include <span>

#include "core/session_list.hpp"

namespace vesk::core {

std::size_t abbreviation(std::span<const SessionSummary> sessions);

}  // namespace vesk::core
