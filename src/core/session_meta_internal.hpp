// What the store's readers share beyond SessionMeta's public face: a refresh
// that also says whether the stored record needs writing back. Internal.
#pragma once

#include <cstdint>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/rollout_error.hpp"
#include "core/session_meta.hpp"
#include "support/json_node.hpp"

namespace vesk::core::detail {

struct Refreshed {
  SessionMeta meta;
  bool changed = false;  // differs from meta.json (missing, stale or unreadable)
};

std::expected<Refreshed, RolloutError> refresh(const std::filesystem::path& log);

// Empty or only white space.
bool is_blank(std::string_view line);

void warn_unreadable_line(const support::json::ReadError& error);
// A whole line that is not UTF-8: skipped like any unreadable line. (A last
// line cut inside a character by a crash has no line feed and is never read.)
void warn_not_utf8_line(std::uint64_t offset);

}  // namespace vesk::core::detail
