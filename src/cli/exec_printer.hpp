// The update printer of `vesk exec`: takes the session's turn updates until
// the channel closes and shows the progress a caller may watch: the reply as
// it streams (only when streaming, i.e. text on a terminal) on `out`, and one
// "· <tool>" line per tool call on `err`, followed by a line saying why when
// the call was refused. Runs on its own thread.
#pragma once

#include <cstdio>
#include <string>

#include "config-types/vocabulary.hpp"
#include "core/session.hpp"
#include "support/channel.hpp"

namespace vesk::cli::exec_printer {

// A stream the printer writes to. On a terminal the model's words (its
// reply, the tool names it made up) are shown with their control characters
// as pictures; anywhere else they are written byte for byte.
struct Sink {
  std::FILE* file;
  bool terminal = false;
};

// Why a call that needed approval was refused under `policy`, and what the
// caller can do about it: exec has nobody to ask.
std::string unapproved_reason(config_types::ApprovalPolicy policy);

// Returns when the channel is closed and drained, or at once after a failed
// write of reply text (the rest of the updates are then dropped).
void print_updates(support::Receiver<core::TurnUpdate> updates, bool streaming, Sink out, Sink err,
                   config_types::ApprovalPolicy policy);

}  // namespace vesk::cli::exec_printer
