// The turn: its start and end records, the lifecycle contributors, and the
// model/tool loop of at most 64 model calls.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/assembly.hpp"
#include "core/dispatch.hpp"
#include "core/log_targets.hpp"
#include "core/session.hpp"
#include "core/tool_set.hpp"
#include "support/logging.hpp"

namespace vesk::core {

namespace {

constexpr std::size_t kMaxModelCalls = 64;

}  // namespace

std::expected<void, CoreError> Session::drain(const plugin_api::ExtensionContext& ctx) {
  for (auto& event : ctx.drain_events()) {
    if (auto logged = log(std::move(event)); !logged) return logged;
  }
  return {};
}

std::expected<TurnOutcome, CoreError> Session::run_turn(protocol::Message input, std::optional<std::uint64_t> ticket) {
  turn_token_ = cancel_->begin(ticket);
  // The model would be told of turns whose files are not there, or not of
  // files that are: nothing goes out until the person has chosen.
  if (unsettled_rewind_) return std::unexpected(unsettled_error());
  protocol::TurnId turn = protocol::TurnId::new_v7();
  plugin_api::ExtensionContext ctx(id_, instance_id_);
  ctx.turn_id = turn;
  ctx.cancel = turn_token_;
  ctx.notify_person = person_notices();

  if (auto logged = log(protocol::events::TurnStart{turn, input, std::string(policy_name(approval_policy_->get()))});
      !logged) {
    return std::unexpected(logged.error());
  }
  emit(TurnUpdate{TurnUpdate::TurnStarted{turn}});
  for (const auto& c : extensions_.turn_lifecycle()) c->on_turn_start(ctx, turn);

  auto outcome = steps(std::move(input), ctx, turn);
  // A turn that failed between starting its snapshot and filing it.
  settle_snapshot();
  if (!outcome) return fail_turn(ctx, turn, std::move(outcome.error()));
  if (auto logged = log(protocol::events::TurnEnd{turn, outcome->stop_reason, outcome->usage}); !logged) {
    return std::unexpected(logged.error());
  }
  for (const auto& c : extensions_.turn_lifecycle()) c->on_turn_end(ctx, turn, outcome->stop_reason);
  if (auto drained = drain(ctx); !drained) return std::unexpected(drained.error());
  emit(TurnUpdate{TurnUpdate::TurnFinished{turn, outcome->stop_reason}});
  return outcome;
}

std::expected<TurnOutcome, CoreError> Session::fail_turn(const plugin_api::ExtensionContext& ctx,
                                                         const protocol::TurnId& turn, CoreError error) {
  // What extensions recorded before the failure belongs in the transcript
  // too. A record that cannot be written ends the turn with that failure, as
  // the error record's own would, so the caller learns that the transcript is
  // incomplete; the turn's own error then goes to the log.
  auto unrecorded = [&](CoreError failure) {
    support::logging::logger(log_target::kTurn)
        ->warn("a failed turn could not be recorded error={} turn_error={}", failure.message(), error.message());
    return std::unexpected(std::move(failure));
  };
  if (auto drained = drain(ctx); !drained) return unrecorded(std::move(drained.error()));
  if (auto logged = log(protocol::events::Error{turn, error.message()}); !logged) {
    return unrecorded(std::move(logged.error()));
  }
  for (const auto& c : extensions_.turn_lifecycle()) {
    c->on_turn_end(ctx, turn, protocol::StopReason(protocol::StopReason::Cancelled));
  }
  if (auto drained = drain(ctx); !drained) return unrecorded(std::move(drained.error()));
  return std::unexpected(std::move(error));
}

std::expected<TurnOutcome, CoreError> Session::run_steps(protocol::Message input,
                                                         const plugin_api::ExtensionContext& ctx,
                                                         const protocol::TurnId& turn) {
  turn_token_ = cancel_->begin(std::nullopt);
  return steps(std::move(input), ctx, turn);
}

// What every model call of a turn offers: the tools and the system prompt,
// fixed when the turn starts.
struct Session::TurnOffer {
  ToolSet tools;
  std::vector<provider_api::ToolSpec> specs;
  std::vector<std::string> tool_names;
  std::string system_prompt;
};

// The model and effort the transcript last named in this turn; none before
// the turn's first model call.
struct Session::RecordedRequest {
  std::optional<std::string> model;
  std::optional<protocol::ReasoningEffort> effort;
};

std::expected<TurnOutcome, CoreError> Session::steps(protocol::Message input, const plugin_api::ExtensionContext& ctx,
                                                     const protocol::TurnId& turn) {
  append_history(std::move(input));
  snapshot_taken_ = false;
  if (auto compacted = compact_if_needed(turn); !compacted) return std::unexpected(compacted.error());
  auto offer = offer_for(ctx);
  if (!offer) return std::unexpected(offer.error());
  // Cancelled while the tool set was still being gathered (MCP servers
  // starting): nothing was asked, so nothing goes to the model.
  if (cancelled()) {
    return TurnOutcome{MessageAssembler{}.finish(), protocol::StopReason(protocol::StopReason::Cancelled), turn, {}};
  }

  protocol::Usage totals;
  RecordedRequest recorded;
  for (std::size_t step = 0; step < kMaxModelCalls; ++step) {
    if (auto added = add_step_context(ctx, turn); !added) return std::unexpected(added.error());
    auto reply = call_model(turn, *offer, recorded);
    if (!reply) return std::unexpected(reply.error());
    totals += reply->usage;
    if (auto kept = keep_reply(turn, *reply); !kept) return std::unexpected(kept.error());

    std::vector<protocol::ToolCall> calls = tool_calls(reply->message);
    if (calls.empty()) return TurnOutcome{reply->message, reply->stop_reason, turn, totals};
    auto stopped = run_calls(calls, *reply, *offer, ctx, turn);
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped) {
      return TurnOutcome{reply->message, protocol::StopReason(protocol::StopReason::Cancelled), turn, totals};
    }
  }
  return std::unexpected(CoreError::step_limit(kMaxModelCalls));
}

std::expected<Session::TurnOffer, CoreError> Session::offer_for(const plugin_api::ExtensionContext& ctx) {
  TurnOffer offer;
  offer.tools = ToolSet::from_registry(extensions_, ctx);
  offer.system_prompt = assemble_system_prompt(ctx);
  if (auto drained = drain(ctx); !drained) return std::unexpected(drained.error());
  offer.specs = tool_specs(offer.tools);
  for (const auto& spec : offer.specs) offer.tool_names.push_back(spec.name);
  return offer;
}

std::expected<void, CoreError> Session::add_step_context(const plugin_api::ExtensionContext& ctx,
                                                         const protocol::TurnId& turn) {
  std::vector<plugin_api::ContextFragment> fragments;
  for (const auto& c : extensions_.context_contributors()) {
    for (auto& f : c->contribute_step_context(ctx)) fragments.push_back(std::move(f));
  }
  plugin_api::sort_fragments(fragments);
  for (auto& f : fragments) {
    protocol::Message message = protocol::Message::of_text(protocol::Role::user, std::move(f.text));
    if (auto logged = log(protocol::events::ContextMessage{turn, f.name, message}); !logged) return logged;
    append_history(std::move(message));
  }
  return drain(ctx);
}

// The request lives only for this call: once it is gone the session is again
// the only holder of its history, so appending the reply copies nothing.
std::expected<Session::StepReply, CoreError> Session::call_model(const protocol::TurnId& turn, const TurnOffer& offer,
                                                                 RecordedRequest& recorded) {
  provider_api::ModelRequest request;
  request.model = *model_->get();
  request.messages = history_;
  request.tools = offer.specs;
  request.instructions = offer.system_prompt;
  request.max_output_tokens = config_.max_output_tokens;
  request.session_id = id_;
  request.service_tier = service_tier_->get();
  request.reasoning_effort = reasoning_effort_->get();
  if (auto logged = record_request(turn, request, offer, recorded); !logged) return std::unexpected(logged.error());
  return stream_one_step(turn, request);
}

// The transcript names the model and effort on the turn's first call, with
// the conversation so far, and again whenever a switch has changed them.
std::expected<void, CoreError> Session::record_request(const protocol::TurnId& turn,
                                                       const provider_api::ModelRequest& request,
                                                       const TurnOffer& offer, RecordedRequest& recorded) {
  const bool first = !recorded.model;
  if (!first && recorded.model == request.model && recorded.effort == request.reasoning_effort) return {};
  protocol::events::ModelRequest record{turn,
                                        first ? request.messages.list() : std::vector<protocol::Message>{},
                                        offer.tool_names,
                                        request.reasoning_effort,
                                        request.model,
                                        first ? std::optional(user_messages_) : std::nullopt};
  if (auto logged = log(std::move(record)); !logged) return logged;
  recorded.model = request.model;
  recorded.effort = request.reasoning_effort;
  return {};
}

std::expected<void, CoreError> Session::keep_reply(const protocol::TurnId& turn, const StepReply& reply) {
  emit(TurnUpdate{TurnUpdate::Usage{turn, reply.usage}});
  if (auto logged = log(protocol::events::ModelResponse{turn, reply.message, reply.stop_reason, reply.usage});
      !logged) {
    return logged;
  }
  append_history(reply.message);
  return {};
}

std::expected<bool, CoreError> Session::run_calls(const std::vector<protocol::ToolCall>& calls, const StepReply& reply,
                                                  const TurnOffer& offer, const plugin_api::ExtensionContext& ctx,
                                                  const protocol::TurnId& turn) {
  warm_checkpoints();
  // A reply cut off by a cancel may hold calls whose arguments never
  // finished: none of its calls runs.
  bool stop = reply.stop_reason.kind == protocol::StopReason::Cancelled;
  protocol::Message results;
  results.role = protocol::Role::tool;
  for (const auto& call : calls) {
    if (auto logged = log(protocol::events::ToolCallStart{turn, call}); !logged) return std::unexpected(logged.error());
    emit(TurnUpdate{TurnUpdate::ToolCallStarted{call}});
    // After a cancel or a deny-and-stop the rest of the step is answered,
    // not run: the model sees every call paired with a result.
    if (cancelled()) stop = true;
    protocol::ToolResult result;
    if (stop) {
      result = cancelled_result(call);
    } else {
      DispatchOutcome out = dispatch_call(call, offer.tools, ctx, turn);
      stop = out.stop;
      result = std::move(out.result);
      // Its snapshot comes before its result, also when the call was refused
      // or denied and nothing waited for the snapshot.
      settle_snapshot();
    }
    if (auto drained = drain(ctx); !drained) return std::unexpected(drained.error());
    if (auto logged = log(protocol::events::ToolCallEnd{turn, result}); !logged) return std::unexpected(logged.error());
    emit(TurnUpdate{TurnUpdate::ToolCallFinished{result}});
    results.content.emplace_back(std::move(result));
  }
  append_history(std::move(results));
  return stop || cancelled();
}

DispatchOutcome Session::dispatch_call(const protocol::ToolCall& call, const ToolSet& tools,
                                       const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn) {
  std::optional<std::string> evidence;
  if (auto tool = tools.find(call.name)) {
    tool::ToolCapabilities caps = tool->capabilities();
    // Begun before the hooks, gates and approval see the call, so a call
    // they refuse or deny has its snapshot too; they run beside its staging.
    if (tool::snapshots_before(caps.kind) && !snapshot_taken_) checkpoint_before(turn);
    if (caps.approval == tool::ApprovalRequirement::OutsideSandbox) evidence = escape_evidence(history_.list());
  }
  // What can write files (a hook's command, the tool, a command held at its
  // start) waits until the snapshot holds the tree.
  plugin_api::ExtensionContext call_ctx = ctx;
  std::function<bool(const support::CancelToken&)> staged;
  if (snapshot_.in_flight()) {
    staged = [this](const support::CancelToken& cancel) { return snapshot_staged(cancel); };
    call_ctx.snapshot_staged = [staged, cancel = turn_token_] { return staged(cancel); };
  }
  DispatchEnv env{tools,       extensions_,      call_ctx,         root_, *approvals_, approval_policy_->get(),
                  turn_token_, person_notices(), std::move(staged)};
  return dispatch(call, env, std::move(evidence));
}

}  // namespace vesk::core
