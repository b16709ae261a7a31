/*
 * Turns a RolloutError into text and an OS code. message() gives the user text and debug() a
 * quoted form. The io factories decode the path as lossy UTF-8. One of them takes its cause text
 * from the error code, the other takes text from the caller.
 */
#include "core/rollout_error.hpp"

#include <fmt/format.h>

#include "support/descriptor_limit.hpp"
#include "support/json_node.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

std::string RolloutError::message() const {
  return std::visit(support::Overloaded{
                        [](const Serialize& e) { return fmt::format("could not serialize a session event: {}", e.message); },
                        [](const Io& e) { return fmt::format("{}: {}", e.path, e.source); },
                    },
                    value);
}

std::string RolloutError::debug() const {
  return std::visit(support::Overloaded{
                        [](const Serialize& e) { return fmt::format("Serialize({})", support::json::debug_quoted(e.message)); },
                        [](const Io& e) {
                          // The doubled braces make fmt print literal braces. Path and source are
                          // quoted, so empty or odd strings stay visible.
                          return fmt::format("Io {{ path: {}, source: {} }}", support::json::debug_quoted(e.path),
                                             support::json::debug_quoted(e.source));
                        },
                    },
                    value);
}

std::error_code RolloutError::code() const {
  // A Serialize error has no OS cause, so it returns a default error_code, which tests false.
  if (const auto* io = std::get_if<Io>(&value)) return io->code;
  return {};
}

RolloutError RolloutError::io(const std::filesystem::path& path, std::error_code code) {
  // The cause text comes from the system's description of `code`.
  return {Io{support::utf8::decode_lossy(path.native()), support::system_error_text(code), code}};
}

RolloutError RolloutError::io(const std::filesystem::path& path, std::string source, std::error_code code) {
  return {Io{support::utf8::decode_lossy(path.native()), std::move(source), code}};
}

}  // namespace vesk::core
