// ReasoningEffort: the one vocabulary of reasoning effort shared by the
// configuration, the command line, the editor server, the terminal interface,
// transcripts, model catalogs and wire formats. Every effort a person gives
// goes through parse_reasoning_effort(); JSON holds exactly the six words.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "support/json_fwd.hpp"

namespace vesk::protocol {

// In this order; where an effort is optional, absence means the vendor's default.
enum class ReasoningEffort : std::uint8_t { low, medium, high, xhigh, max, ultra };

inline constexpr std::array<std::string_view, 6> kReasoningEffortWords = {"low",  "medium", "high",
                                                                          "xhigh", "max",    "ultra"};

// "low", "medium", "high", "xhigh", "max" or "ultra".
constexpr std::string_view word(ReasoningEffort effort) {
  return kReasoningEffortWords[static_cast<std::size_t>(effort)];
}

// Trims Unicode white space, lower-cases ASCII letters and takes one of the six
// words or "x-high"; anything else fails with "reasoning effort must be one of
// low, medium, high, xhigh, max, ultra; got `{}`" naming the cleaned text.
std::expected<ReasoningEffort, std::string> parse_reasoning_effort(std::string_view text);

// JSON: a string holding exactly one of the six words.
support::json::Read<void> read_json(const support::json::Node& node, ReasoningEffort& out);
void write_json(support::json::Writer& w, ReasoningEffort effort);

}  // namespace vesk::protocol

template <>
struct fmt::formatter<vesk::protocol::ReasoningEffort> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(vesk::protocol::ReasoningEffort effort, Context& ctx) const {
    std::string_view text = vesk::protocol::word(effort);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
