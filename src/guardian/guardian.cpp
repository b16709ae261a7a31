/*
 * Asks a model whether one tool call may run and turns its reply into an ApprovalDecision. review
 * builds a single user message from review_prompt, streams the reply, joins its text and hands it
 * to parse_verdict. A provider error, either when opening the stream or in a streamed item,
 * becomes a deny that carries the provider's message. Each review then goes through record, which
 * logs a GuardianReview session event only when the context has a turn. install chooses the model
 * selection and provider and adds the reviewer to the registry builder.
 */
#include "guardian/guardian.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "guardian/verdict.hpp"

namespace vesk::guardian {

namespace {

using plugin_api::ApprovalDecision;

// The provider's message becomes the deny reason, so a failed call never counts as approval.
ApprovalDecision model_failed(const provider_api::ProviderError& error) {
  return ApprovalDecision::deny(fmt::format("guardian model call failed: {}", error.message()));
}

std::optional<std::string> string_member(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<ApprovalDecision> GuardianReviewer::review(const plugin_api::ExtensionContext& ctx,
                                                         const plugin_api::ApprovalRequest& request) {
  provider_api::ModelRequest model_request;
  model_request.model = model_;
  model_request.messages.push_back(protocol::Message::of_text(protocol::Role::user, review_prompt(request)));
  model_request.reasoning_effort = reasoning_effort_;

  // This is called once, because model_request is moved into the stream call. Thinking deltas and
  // other chunk kinds are skipped and text deltas are joined in order. Nothing after Done is read.
  // A stream that ends without Done is parsed as it stands.
  auto decide = [&]() -> ApprovalDecision {
    auto stream = provider_->stream(std::move(model_request), ctx.cancel);
    if (!stream) return model_failed(stream.error());
    std::string reply;
    while (auto item = (*stream)->next()) {
      if (!*item) return model_failed(item->error());
      if (const auto* text = (*item)->get_if<provider_api::StreamChunk::TextDelta>()) reply += text->text;
      if ((*item)->get_if<provider_api::StreamChunk::Done>() != nullptr) break;
    }
    return parse_verdict(reply);
  };
  ApprovalDecision decision = decide();
  record(ctx, model_, request, decision);
  return decision;
}

void record(const plugin_api::ExtensionContext& ctx, const std::string& model,
            const plugin_api::ApprovalRequest& request, const ApprovalDecision& decision) {
  // Without a turn id there is nothing to attach the event to, so the decision goes unrecorded.
  if (!ctx.turn_id) return;
  protocol::events::GuardianReview event;
  event.turn = *ctx.turn_id;
  event.tool_name = request.call.name;
  event.model = model;
  if (const auto* deny = std::get_if<ApprovalDecision::Deny>(&decision.verdict)) {
    event.allow = false;
    event.reason = deny->reason;
  } else if (const auto* stop = std::get_if<ApprovalDecision::DenyAndStop>(&decision.verdict)) {
    event.allow = false;
    event.reason = stop->reason;
  } else {
    event.allow = true;
    if (const auto* allow = std::get_if<ApprovalDecision::Allow>(&decision.verdict)) event.reason = allow->note;
  }
  const nlohmann::ordered_json& args = *request.call.arguments;
  // The command and justification are copied only for bash_unsandboxed calls with object
  // arguments, and each only when it is a string; anything else leaves it nullopt.
  if (request.call.name == "bash_unsandboxed" && args.is_object()) {
    event.command = string_member(args, "command");
    event.justification = string_member(args, "justification");
  }
  ctx.record(protocol::SessionEvent(std::move(event)));
}

std::expected<void, provider_api::RouteError> install(plugin_api::ExtensionRegistryBuilder& builder,
                                                      const config_types::GuardianReviewConfig& settings,
                                                      const provider_api::ProviderRegistry& providers,
                                                      const config_types::ModelSelection& session) {
  const config_types::ModelSelection& chosen = settings.selection ? *settings.selection : session;
  auto provider = providers.get(chosen.provider);
  if (!provider) {
    // An unknown provider fails only when the guardian was asked for explicitly, by its own
    // selection or by enabled. Otherwise no reviewer is added and install still succeeds.
    if (settings.selection || settings.enabled) return std::unexpected(provider.error());
    return {};
  }
  builder.add_approval_reviewer(
      std::make_shared<GuardianReviewer>(chosen.model, std::move(*provider), settings.enabled, settings.reasoning_effort));
  return {};
}

}  // namespace vesk::guardian
