// Identifiers shared by every component: SessionId (a session for its whole
// life), ThreadId (one run of a session), TurnId (one user turn), all UUIDs,
// and ToolCallId (the text a tool call arrived with). The core mints the UUID
// ids with new_v7(); transcripts, hooks and front ends show them as text.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "support/json_fwd.hpp"
#include "support/uuid.hpp"

namespace vesk::protocol {

// One UUID under a type of its own, so a TurnId cannot be passed as a SessionId.
template <class Tag>
class UuidId {
 public:
  constexpr UuidId() = default;  // the nil UUID
  constexpr explicit UuidId(support::Uuid uuid) : uuid_(uuid) {}

  // A new version 7 id from the process-wide generator: ids minted later
  // compare greater, as bytes and as text.
  static UuidId new_v7() { return UuidId(support::new_uuid_v7()); }
  // The hyphenated form, digits in either case.
  static std::optional<UuidId> parse(std::string_view text) {
    auto uuid = support::Uuid::parse(text);
    return uuid ? std::optional<UuidId>(UuidId(*uuid)) : std::nullopt;
  }

  const support::Uuid& uuid() const noexcept { return uuid_; }
  // 36 characters, lower case, hyphens after the 8th, 12th, 16th and 20th digit.
  std::string to_string() const { return uuid_.to_string(); }

  friend bool operator==(const UuidId&, const UuidId&) = default;
  friend auto operator<=>(const UuidId&, const UuidId&) = default;

 private:
  support::Uuid uuid_;
};

using SessionId = UuidId<struct SessionIdTag>;
using ThreadId = UuidId<struct ThreadIdTag>;
using TurnId = UuidId<struct TurnIdTag>;

// The identifier of one tool call, taken unchanged from the model or provider.
class ToolCallId {
 public:
  ToolCallId() = default;
  explicit ToolCallId(std::string text) : text_(std::move(text)) {}

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const ToolCallId&, const ToolCallId&) = default;
  friend auto operator<=>(const ToolCallId&, const ToolCallId&) = default;

 private:
  std::string text_;
};

// JSON: a string holding the text form. UUID ids read the hyphenated form only.
support::json::Read<void> read_json(const support::json::Node& node, SessionId& out);
support::json::Read<void> read_json(const support::json::Node& node, ThreadId& out);
support::json::Read<void> read_json(const support::json::Node& node, TurnId& out);
support::json::Read<void> read_json(const support::json::Node& node, ToolCallId& out);
void write_json(support::json::Writer& w, const SessionId& id);
void write_json(support::json::Writer& w, const ThreadId& id);
void write_json(support::json::Writer& w, const TurnId& id);
void write_json(support::json::Writer& w, const ToolCallId& id);

}  // namespace vesk::protocol

template <class Tag>
struct std::hash<vesk::protocol::UuidId<Tag>> {
  std::size_t operator()(const vesk::protocol::UuidId<Tag>& id) const noexcept {
    return std::hash<vesk::support::Uuid>{}(id.uuid());
  }
};

template <>
struct std::hash<vesk::protocol::ToolCallId> {
  std::size_t operator()(const vesk::protocol::ToolCallId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

// Display is the bare text: a width, fill or other format spec is accepted and ignored.
template <class Tag>
struct fmt::formatter<vesk::protocol::UuidId<Tag>> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const vesk::protocol::UuidId<Tag>& id, Context& ctx) const {
    std::string text = id.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<vesk::protocol::ToolCallId> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const vesk::protocol::ToolCallId& id, Context& ctx) const {
    return std::copy(id.str().begin(), id.str().end(), ctx.out());
  }
};
