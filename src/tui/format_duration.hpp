// The short duration texts of the working line and the panels: 4.2s, 17s,
// 3m5s, 2h14m, 1d3h.
#pragma once

#include <chrono>
#include <string>

namespace vesk::tui {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace vesk::tui
