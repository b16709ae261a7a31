#include "cli/exec_printer.hpp"

#include <map>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "plugin-api/approval.hpp"
#include "support/control_pictures.hpp"

namespace vesk::cli::exec_printer {
namespace {

bool put(std::FILE* file, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  (void)std::fflush(file);
  return written;
}

// The text the model was given for a refused call, as one string.
std::string result_text(const protocol::ToolResult& result) {
  std::string text;
  for (const auto& block : result.content) {
    if (const auto* piece = block.get_if<protocol::ContentBlock::Text>()) text += piece->text;
  }
  return text;
}

// Why `name` was refused: a refusal for want of someone to approve it gets
// the way out; any other (a hook, a reviewer) is given in its own words.
std::string refusal_reason(const std::string& name, const protocol::ToolResult& result,
                           config_types::ApprovalPolicy policy) {
  const std::string text = result_text(result);
  if (text == plugin_api::denied_text(plugin_api::nobody_to_ask_text(name))) return unapproved_reason(policy);
  const std::string prefix = plugin_api::denied_text("");
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

std::string unapproved_reason(config_types::ApprovalPolicy policy) {
  using config_types::ApprovalPolicy;
  // Under these the policy asks for nothing, so only a call that needs a
  // person whatever the policy can have been refused.
  if (policy == ApprovalPolicy::never || policy == ApprovalPolicy::on_failure) {
    return "needs a person under every policy and exec has nobody to ask; run it in the interactive `vesk`";
  }
  // The printer does not know whether the policy or the call asked, so the
  // way out names both.
  const std::string_view option = policy == ApprovalPolicy::accept_edits
                                      ? "`--approval never`"
                                      : "`--approval never` (`accept-edits` for file edits)";
  return fmt::format(
      "needs approval and exec has nobody to ask: pass {} or set `approval_policy` in config.toml; calls that always "
      "need a person run only in the interactive `vesk`",
      option);
}

void print_updates(support::Receiver<core::TurnUpdate> updates, bool streaming, Sink out, Sink err,
                   config_types::ApprovalPolicy policy) {
  // The reply streams in pieces that may split a character; each piece is
  // shown as far as its last whole character.
  support::TerminalText reply;
  // The names of calls started and not yet finished, for their refusal line.
  std::map<std::string, std::string> running;
  const auto shown = [&err](const std::string& text) { return err.terminal ? support::terminal_text(text) : text; };
  while (auto update = updates.recv()) {
    if (const auto* delta = std::get_if<core::TurnUpdate::TextDelta>(&update->value)) {
      if (!streaming) continue;
      if (!put(out.file, out.terminal ? reply.feed(delta->text) : delta->text)) return;
    } else if (const auto* call = std::get_if<core::TurnUpdate::ToolCallStarted>(&update->value)) {
      running[call->call.id.str()] = call->call.name;
      (void)put(err.file, "\u00b7 " + shown(call->call.name) + "\n");
    } else if (const auto* finished = std::get_if<core::TurnUpdate::ToolCallFinished>(&update->value)) {
      const auto found = running.find(finished->result.id.str());
      if (found == running.end()) continue;
      const std::string name = std::move(found->second);
      running.erase(found);
      if (finished->result.status != protocol::ToolStatus::Denied) continue;
      const std::string why = refusal_reason(name, finished->result, policy);
      (void)put(err.file, fmt::format("  {} refused: {}\n", shown(name), shown(why)));
    } else if (const auto* notice = std::get_if<core::TurnUpdate::Notice>(&update->value)) {
      // A notice may quote what a command wrote: its control characters are
      // shown, never sent, whatever standard error is.
      (void)put(err.file, fmt::format("vesk: {}\n", support::terminal_text(notice->text)));
    }
  }
  if (streaming && out.terminal) (void)put(out.file, reply.finish());
}

}  // namespace vesk::cli::exec_printer
