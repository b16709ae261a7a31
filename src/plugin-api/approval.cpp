/*
 * Formats the three fixed texts the approval flow gives the model: an approving person's note, a
 * denial, and the refusal when no reviewer decided.
 */
#include "plugin-api/approval.hpp"

#include <fmt/format.h>

namespace vesk::plugin_api {

std::string approval_note_text(const std::string& note) {
  return fmt::format("The person approved this and added:\n\n{}", note);
}

std::string denied_text(const std::string& reason) { return fmt::format("Denied: {}", reason); }

std::string nobody_to_ask_text(const std::string& tool_name) {
  return fmt::format("{} needs approval and there is nobody to ask", tool_name);
}

}  // namespace vesk::plugin_api
