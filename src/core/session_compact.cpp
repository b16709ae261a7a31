// The once-per-turn compaction of the session's history.
#include <spdlog/spdlog.h>

#include "core/compaction.hpp"
#include "core/log_targets.hpp"
#include "core/session.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

// Gathers only the text deltas of one streamed reply, dropping other chunk kinds; the first stream
// error ends it, and the turn's token lets a cancel end the reauth and retry waits.
std::expected<std::string, CoreError> Session::collect_text(const provider_api::ModelRequest& request) {
  auto opened = stream_with_reauth(request, turn_token_);
  if (!opened) return std::unexpected(opened.error());
  std::string text;
  while (auto item = (*opened)->next()) {
    if (!*item) return std::unexpected(CoreError::from_provider(std::move(item->error())));
    if (auto* delta = (*item)->get_if<provider_api::StreamChunk::TextDelta>()) text += delta->text;
  }
  return text;
}

// Returns early when compaction_cut gives no cut, leaving the history untouched.
std::expected<void, CoreError> Session::compact_if_needed(const protocol::TurnId& turn) {
  auto cut =
      compaction_cut(history_.list(), config_.context_window, config_.trigger_percent, config_.keep_recent_messages);
  if (!cut) return {};
  // The cut splits the history: for 14 messages cut at 10, messages 0 to 9 are summarized and 10
  // to 13 are kept.
  std::vector<protocol::Message> older(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(*cut));
  std::vector<protocol::Message> recent(history_.begin() + static_cast<std::ptrdiff_t>(*cut), history_.end());

  provider_api::ModelRequest request;
  request.model = *model_->get();
  request.messages = summary_request_messages(older);
  request.max_output_tokens = config_.max_output_tokens;
  request.session_id = id_;
  request.service_tier = service_tier_->get();
  auto text = collect_text(request);
  // A failed or blank summary does not fail the turn: the error is dropped, a warning is logged
  // and the history stays whole.
  if (!text || support::utf8::trim_white_space(*text).empty()) {
    support::logging::logger(log_target::kTurn)->warn("compaction produced no summary; continuing uncompacted");
    return {};
  }
  protocol::Message summary = summary_message(*text);
  std::vector<protocol::Message> compacted;
  compacted.reserve(recent.size() + 1);
  compacted.push_back(summary);
  for (auto& m : recent) compacted.push_back(std::move(m));
  // After a cut at 10 of 14 messages, the history is 5 messages: the summary, then the 4 kept
  // ones.
  history_ = std::move(compacted);
  // The record carries the cut, so the transcript tells how many messages the summary replaced.
  return log(protocol::events::Compacted{turn, std::move(summary), *cut});
}

}  // namespace vesk::core
