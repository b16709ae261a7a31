// CoreError: the one failure of the agent core's session operations (building
// a session, recording, running a turn). Front ends show message(); wrapped
// errors keep their own text and cause, so the core adds no words in front of
// them. Provider, transcript, workspace and snapshot errors convert into it
// implicitly where the core passes them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "checkpoint/checkpoint_error.hpp"
#include "core/rollout_error.hpp"
#include "provider-api/provider_error.hpp"
#include "workspace/workspace_error.hpp"

namespace vesk::core {

struct CoreError {
  enum Kind : std::uint8_t {
    Provider,    // a model call failed (`provider` holds the error)
    Rollout,     // the transcript could not be written (`rollout_error`)
    Workspace,   // the workspace context could not be read (`workspace_error`)
    Checkpoint,  // the snapshot store failed (`checkpoint_error`)
    StepLimit,   // the turn ran out of model calls (`steps`)
    Incomplete,  // the builder lacks "a config" or "a provider" (`text`)
    Unsettled,   // the files of a rewind are in neither state until the person chooses (`text`)
  };

  Kind kind = Provider;
  std::string text;  // the wrapped error's own text, or what Incomplete names
  std::optional<provider_api::ProviderError> provider;
  std::uint64_t steps = 0;
  std::optional<RolloutError> rollout_error;
  std::optional<workspace::WorkspaceError> workspace_error;
  std::optional<checkpoint::CheckpointError> checkpoint_error;

  CoreError() = default;
  CoreError(provider_api::ProviderError error);    // NOLINT(google-explicit-constructor)
  CoreError(RolloutError error);                   // NOLINT(google-explicit-constructor)
  CoreError(workspace::WorkspaceError error);      // NOLINT(google-explicit-constructor)
  CoreError(checkpoint::CheckpointError error);    // NOLINT(google-explicit-constructor)

  static CoreError from_provider(provider_api::ProviderError error) { return CoreError(std::move(error)); }
  static CoreError step_limit(std::uint64_t steps);
  static CoreError incomplete(std::string what);
  static CoreError unsettled(std::string text);

  // "the turn made 64 model calls without finishing", "a session needs a config",
  // or the wrapped error's text unchanged.
  std::string message() const;
  // The text of the error underneath, where the wrapped error carries one: the
  // I/O or JSON error of a transcript failure, the I/O error of a workspace
  // read or of the snapshot store. A command layer prints it as the cause.
  std::optional<std::string> cause() const;
  // "Provider(…)", "Rollout(Io { path: …, source: … })", "StepLimit { steps: 64 }", …
  std::string debug_form() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace vesk::core

template <>
struct fmt::formatter<vesk::core::CoreError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vesk::core::CoreError& error, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", error.message());
  }
};
