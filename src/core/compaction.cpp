/*
 * Decides when a history has grown too large for the model and how much of its front to replace
 * with a summary. estimate_tokens sizes one message from its bytes. compaction_cut sums that over
 * the history and picks a cut that keeps the recent messages and does not split a tool result from
 * its call. summary_request_messages rewrites the messages before the cut into a text-only form
 * followed by the instruction, and summary_message wraps the model's answer as the user message
 * that takes their place.
 */
#include "core/compaction.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace vesk::core {

using protocol::ContentBlock;
using protocol::Message;
using protocol::Role;

std::uint64_t estimate_tokens(const Message& message) {
  std::uint64_t sum = 0;
  for (const auto& block : message.content) {
    if (auto* text = block.get_if<ContentBlock::Text>()) {
      sum += text->text.size();
    } else if (auto* image = block.get_if<ContentBlock::Image>()) {
      // Image data counts a third of its size, so 30 bytes add 10.
      sum += image->data.size() / 3;
    } else if (auto* thinking = block.get_if<ContentBlock::Thinking>()) {
      sum += thinking->text.size();
    } else if (auto* call = block.get_if<protocol::ToolCall>()) {
      // Arguments count by their compact dump. A bash call with {"command":"ls"} adds 4 + 16 = 20
      // bytes, which is 5 tokens on its own.
      sum += call->name.size() + call->arguments->dump().size();
    } else if (auto* result = block.get_if<protocol::ToolResult>()) {
      for (const auto& inner : result->content) {
        if (auto* t = inner.get_if<ContentBlock::Text>()) sum += t->text.size();
      }
    }
  }
  return sum / 4;
}

Message summary_message(const std::string& text) {
  return Message::of_text(Role::user, "Summary of the earlier conversation:\n\n" + text);
}

namespace {

bool holds_results(const Message& message) {
  // A message with role tool counts as holding results even when it has no result blocks.
  if (message.role == Role::tool) return true;
  for (const auto& block : message.content) {
    if (block.get_if<protocol::ToolResult>()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> compaction_cut(const std::vector<Message>& history, std::uint64_t context_window,
                                          std::uint8_t trigger_percent, std::uint64_t keep_recent_messages) {
  std::size_t n = history.size();
  if (n == 0) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& m : history) total += estimate_tokens(m);
  // The threshold rounds down. A 128000 window at 80 percent gives 102400, and compaction is due
  // only when the total is above it.
  std::uint64_t threshold = context_window * static_cast<std::uint64_t>(trigger_percent) / 100;
  if (total <= threshold) return std::nullopt;
  // The cut must leave at least two messages before it, and keep_recent_messages must leave some
  // messages to summarise.
  if (n <= keep_recent_messages || n - keep_recent_messages < 2) return std::nullopt;
  std::size_t cut = n - static_cast<std::size_t>(keep_recent_messages);
  while (cut > 0 && cut < n && holds_results(history[cut])) --cut;
  // The cut has already stepped back past messages that hold results; below 2 there is too little
  // to summarise. For example, with 8 messages and 4 kept the cut starts at 4; if message 4 holds
  // results and message 3 holds their call, the cut becomes 3.
  if (cut < 2) return std::nullopt;
  return cut;
}

namespace {

std::string result_text(const protocol::ToolResult& result) {
  std::string text;
  for (const auto& inner : result.content) {
    if (auto* t = inner.get_if<ContentBlock::Text>()) {
      if (!text.empty()) text += '\n';
      text += t->text;
    }
  }
  return text;
}

}  // namespace

std::vector<Message> summary_request_messages(const std::vector<Message>& older) {
  std::vector<Message> out;
  for (const auto& m : older) {
    Message copy;
    // Tool messages go out as user messages and thinking blocks are dropped. A message left with
    // no content is skipped entirely.
    copy.role = m.role == Role::tool ? Role::user : m.role;
    for (const auto& block : m.content) {
      if (auto* call = block.get_if<protocol::ToolCall>()) {
        copy.content.push_back(ContentBlock::text(
            fmt::format("[tool call {} ({}): {}]", call->name, call->id.str(), call->arguments->dump())));
      } else if (auto* result = block.get_if<protocol::ToolResult>()) {
        copy.content.push_back(ContentBlock::text(fmt::format("[tool result {} ({}): {}]", result->id.str(),
                                                              protocol::word(result->status), result_text(*result))));
      } else if (!block.get_if<ContentBlock::Thinking>()) {
        copy.content.push_back(block);
      }
    }
    if (!copy.content.empty()) out.push_back(std::move(copy));
  }
  out.push_back(Message::of_text(Role::user, std::string(kSummaryInstruction)));
  return out;
}

}  // namespace vesk::core
