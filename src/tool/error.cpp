/*
 * Gives ToolError its texts: custom_kind reads the kind only from the Custom alternative, message
 * formats each alternative behind its fixed prefix, and the stream operator writes that same
 * message.
 */
#include "tool/error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "support/overloaded.hpp"

namespace vesk::tool {

std::string_view ToolError::custom_kind() const noexcept {
  if (const auto* custom = get_if<Custom>()) return custom->kind;
  return {};
}

// std::visit needs one lambda per alternative, so adding an alternative to Variant without a
// lambda here stops this from compiling.
std::string ToolError::message() const {
  return std::visit(
      support::Overloaded{
          [](const InvalidArguments& e) { return fmt::format("invalid arguments for `{}`: {}", e.tool, e.message); },
          [](const Custom& e) { return fmt::format("{}: {}", e.kind, e.message); },
          [](const Denied& e) { return fmt::format("denied: {}", e.reason); },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const Timeout& e) { return fmt::format("timed out after {}ms", e.ms); },
          [](const NotImplemented& e) { return fmt::format("not implemented: {}", e.what); },
      },
      value);
}

std::ostream& operator<<(std::ostream& os, const ToolError& error) { return os << error.message(); }

}  // namespace vesk::tool
