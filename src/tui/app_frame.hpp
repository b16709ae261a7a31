// The application state as a plain frame: every transcript cell as text,
// the open permission question, the input box and the status line. What the
// interface draws until the styled renderer takes over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/app.hpp"
#include "tui/plain_frame.hpp"

namespace vesk::tui {

// The rows of one transcript cell.
std::vector<PlainLine> cell_lines(const Cell& cell);

PlainFrame plain_frame_of(const App& app, std::chrono::steady_clock::time_point now);

// The question shown for the pending permission request.
std::vector<std::string> permission_lines(const PendingApproval& pending);

}  // namespace vesk::tui
