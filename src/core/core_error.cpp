/*
 * Builds CoreError values and renders them. Each converting constructor sets the kind, copies the
 * wrapped error's message into text and keeps the error itself whole, while the factories set
 * kinds that wrap no error. message adds words only for StepLimit and Incomplete. cause looks into
 * the wrapped error's I/O or serialization variant, and debug_form gives the typed form.
 */
#include "core/core_error.hpp"

#include <array>
#include <string_view>

#include "support/json_node.hpp"

namespace vesk::core {

// text is taken from error.message() in the initializer, before the body moves the error into
// provider.
CoreError::CoreError(provider_api::ProviderError error) : kind(Provider), text(error.message()) {
  provider = std::move(error);
}

CoreError::CoreError(RolloutError error) : kind(Rollout), text(error.message()) {
  rollout_error = std::move(error);
}

CoreError::CoreError(workspace::WorkspaceError error) : kind(Workspace), text(error.message()) {
  workspace_error = std::move(error);
}

CoreError::CoreError(checkpoint::CheckpointError error) : kind(Checkpoint), text(error.message()) {
  checkpoint_error = std::move(error);
}

CoreError CoreError::step_limit(std::uint64_t steps) {
  CoreError out;
  // step_limit leaves text empty, because message builds its words from steps.
  out.kind = StepLimit;
  out.steps = steps;
  return out;
}

CoreError CoreError::incomplete(std::string what) {
  CoreError out;
  out.kind = Incomplete;
  out.text = std::move(what);
  return out;
}

CoreError CoreError::unsettled(std::string text) {
  CoreError out;
  out.kind = Unsettled;
  out.text = std::move(text);
  return out;
}

std::string CoreError::message() const {
  switch (kind) {
    case StepLimit:
      return fmt::format("the turn made {} model calls without finishing", steps);
    case Incomplete:
      return fmt::format("a session needs {}", text);
    default:
      return text;
  }
}

std::optional<std::string> CoreError::cause() const {
  // The checks run in the order rollout, workspace, checkpoint. A provider error, and any kind
  // with no wrapped error, has no cause.
  if (rollout_error) {
    if (const auto* io = std::get_if<RolloutError::Io>(&rollout_error->value)) return io->source;
    if (const auto* json = std::get_if<RolloutError::Serialize>(&rollout_error->value)) return json->message;
  }
  if (workspace_error) {
    if (const auto* read = std::get_if<workspace::WorkspaceError::Read>(&workspace_error->value)) return read->source;
  }
  if (checkpoint_error) {
    if (const auto* io = std::get_if<checkpoint::CheckpointError::Io>(&checkpoint_error->value)) return io->source;
  }
  return std::nullopt;
}

std::string CoreError::debug_form() const {
  // The names are indexed by kind, so their order must follow the Kind enum.
  static constexpr std::array<std::string_view, 7> kNames = {"Provider",  "Rollout",    "Workspace", "Checkpoint",
                                                             "StepLimit", "Incomplete", "Unsettled"};
  switch (kind) {
    case StepLimit:
      return fmt::format("StepLimit {{ steps: {} }}", steps);
    case Provider:
      if (provider) return fmt::format("Provider({}({}))", provider->kind_name(), support::json::debug_quoted(text));
      break;
    case Rollout:
      if (rollout_error) return fmt::format("Rollout({})", rollout_error->debug());
      break;
    default:
      break;
  }
  // Workspace, Checkpoint, Incomplete and Unsettled end here, as does a Provider or Rollout kind
  // that lacks its wrapped error. The result is the kind's name followed by its quoted text.
  return fmt::format("{}({})", kNames[kind], support::json::debug_quoted(text));
}

}  // namespace vesk::core
