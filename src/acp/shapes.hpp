// The protocol's message shapes in versions 1 and 2: what the handlers and
// the update pump send, built as JSON values. Both versions carry the same
// content; where their shapes differ the function takes the version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/session_factory.hpp"
#include "acp/sessions.hpp"
#include "protocol/message.hpp"

namespace vesk::acp {

using Json = nlohmann::ordered_json;

enum class Version : std::uint8_t { v1 = 1, v2 = 2 };

// The configuration options in the protocol's form.
Json rendered(Version version, const std::vector<Choice>& options);
// A text content block.
Json text_block(std::string_view text);
// The params of one `session/update` notification.
Json session_update(std::string_view session_id, Json update);
// The three choices of every permission request.
Json permission_options();
// The host's sign-in methods.
Json auth_methods(Version version, SessionFactory& factory);
Json listed_session(const SessionListing& listing);
// "{counter}-{kind}".
std::string message_id(std::uint64_t counter, std::string_view kind);
// The protocol's word for a core stop reason ("end_turn", "cancelled", …).
std::string_view stop_reason_word(const protocol::StopReason& reason);
// The `initialize` answer of a version's chain.
Json initialize_answer(Version version, SessionFactory& factory);

}  // namespace vesk::acp
