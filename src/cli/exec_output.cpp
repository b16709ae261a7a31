#include "cli/exec_output.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/control_pictures.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::exec_output {

using nlohmann::ordered_json;

std::string final_text(const core::TurnOutcome& outcome) {
  if (outcome.message.role != protocol::Role::assistant) return {};
  return outcome.message.text();
}

ordered_json result_object(const core::TurnOutcome& outcome, const std::optional<std::filesystem::path>& log) {
  ordered_json usage = ordered_json::object();
  usage["inputTokens"] = outcome.usage.input_tokens;
  usage["outputTokens"] = outcome.usage.output_tokens;
  usage["cachedInputTokens"] = outcome.usage.cached_input_tokens;
  usage["reasoningTokens"] = outcome.usage.reasoning_tokens;

  ordered_json object = ordered_json::object();
  object["text"] = final_text(outcome);
  object["stopReason"] = std::string(protocol::kStopReasonWords[outcome.stop_reason.kind]);
  object["usage"] = std::move(usage);
  if (log) object["log"] = support::utf8::decode_lossy(log->native());
  return object;
}

ordered_json error_object(const std::string& message) {
  ordered_json object = ordered_json::object();
  object["type"] = "error";
  object["message"] = message;
  return object;
}

std::string render(const ordered_json& value) {
  // Text that is not UTF-8 is written with U+FFFD rather than failing; the
  // compact form is the fallback should the pretty one fail all the same.
  try {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const ordered_json::exception&) {
    try {
      return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const ordered_json::exception&) {
      return "{}";
    }
  }
}

std::string for_terminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t pos = 0;
  while (pos < json.size()) {
    // render() writes valid UTF-8 with C0 controls escaped (the newlines
    // left are its own layout). DEL and C1 can only stand inside a string,
    // where an escape means the same character.
    const auto decoded = support::utf8::decode_at(json, pos);
    if (!decoded) {
      out += "\uFFFD";
      pos += support::utf8::invalid_run_length(json, pos);
      continue;
    }
    const char32_t cp = decoded->code_point;
    if (cp >= 0x7F && support::is_control_character(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(json.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  return out;
}

void emit_json(const ordered_json& value, std::FILE* out, bool terminal) {
  const std::string text = (terminal ? for_terminal(render(value)) : render(value)) + "\n";
  ::flockfile(out);
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  ::funlockfile(out);
}

}  // namespace vesk::cli::exec_output
