// What `vesk exec` prints as its result: the JSON object of a finished turn
// (text, stop reason, usage, optionally the transcript path) or of a failed
// one, and `emit_json`, which writes one such object on standard output.
// Used by exec_command.cpp; the builders are separate so tests can read them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/session.hpp"

namespace vesk::cli::exec_output {

// The turn's final assistant message as text; "" when the turn ended without one.
std::string final_text(const core::TurnOutcome& outcome);

// {"text", "stopReason", "usage": {...}} and, when `log` is given, "log" last.
nlohmann::ordered_json result_object(const core::TurnOutcome& outcome, const std::optional<std::filesystem::path>& log);

// {"type": "error", "message": ...}
nlohmann::ordered_json error_object(const std::string& message);

// Two-space pretty form, one key per line, without a trailing newline.
std::string render(const nlohmann::ordered_json& value);

// `json` (as render() makes it) fit for a terminal: DEL and the C1 controls,
// which JSON lets through raw, written as \u escapes like the C0 ones. The
// object stays the same object, and nothing in it reaches the terminal as a
// control character.
std::string for_terminal(std::string_view json);

// Writes `render(value)` and a newline to `out` as one locked write, made
// for_terminal() when `out` is a terminal; write failures are ignored.
void emit_json(const nlohmann::ordered_json& value, std::FILE* out = stdout, bool terminal = false);

}  // namespace vesk::cli::exec_output
