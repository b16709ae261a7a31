#include "cli/exec_output.hpp"

#include <nlohmann/json.hpp>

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

void emit_json(const ordered_json& value, std::FILE* out) {
  const std::string text = render(value) + "\n";
  ::flockfile(out);
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  ::funlockfile(out);
}

}  // namespace vesk::cli::exec_output
