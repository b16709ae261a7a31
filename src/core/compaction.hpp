// Compaction of a long history: the size estimate, where to cut, the summary
// request's messages and the summary message that replaces the older part.
// The session runs it once per turn (Session::compact_if_needed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.hpp"

namespace vesk::core {

inline constexpr std::string_view kSummaryInstruction =
    "Summarize the conversation so far so that it can continue without the original messages. Record: what the "
    "user asked for, decisions made and why, files and symbols touched, commands run and their outcomes, what has "
    "been verified, and what is still outstanding. Preserve exact names, paths, and identifiers. Omit pleasantries "
    "and restatements. Write it as notes to yourself, not as prose.";

// Bytes of texts, thinking, tool names and compact arguments, result texts and
// a third of image data, divided by four.
std::uint64_t estimate_tokens(const protocol::Message& message);

// "Summary of the earlier conversation:\n\n{}" as a user message.
protocol::Message summary_message(const std::string& text);

// How many leading messages to summarise, or none when compaction is not due.
// The cut never leaves the kept part starting with tool results whose calls
// would be summarised away: it moves earlier until the kept part starts clean.
std::optional<std::size_t> compaction_cut(const std::vector<protocol::Message>& history, std::uint64_t context_window,
                                          std::uint8_t trigger_percent, std::uint64_t keep_recent_messages);

// The older messages as the summary request carries them: tool calls and
// results written out as text (every vendor accepts them without tool
// definitions), tool messages sent as user messages, reasoning left out;
// then the instruction.
std::vector<protocol::Message> summary_request_messages(const std::vector<protocol::Message>& older);

}  // namespace vesk::core
