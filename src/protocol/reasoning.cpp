/*
 * Turns reasoning effort words into ReasoningEffort values and back. Because the enum's order
 * matches kReasoningEffortWords, a word's index in the table is cast straight to the enum. Text a
 * person types is trimmed, lower-cased and may use "x-high". JSON is matched exactly through
 * read_word.
 */
#include "protocol/reasoning.hpp"

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace vesk::protocol {

namespace json = support::json;

std::expected<ReasoningEffort, std::string> parse_reasoning_effort(std::string_view text) {
  const std::string cleaned = support::ascii::lower(support::utf8::trim_white_space(text));
  // The alias is checked first because the table holds only "xhigh".
  if (cleaned == "x-high") return ReasoningEffort::xhigh;
  for (std::size_t i = 0; i < kReasoningEffortWords.size(); ++i) {
    if (cleaned == kReasoningEffortWords[i]) return static_cast<ReasoningEffort>(i);
  }
  return std::unexpected(
      fmt::format("reasoning effort must be one of low, medium, high, xhigh, max, ultra; got `{}`", cleaned));
}

json::Read<void> read_json(const json::Node& node, ReasoningEffort& out) {
  auto index = json::read_word(node, {.expecting = "enum ReasoningEffort", .words = kReasoningEffortWords});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<ReasoningEffort>(*index);
  return {};
}

void write_json(json::Writer& w, ReasoningEffort effort) { w.string(word(effort)); }

}  // namespace vesk::protocol
