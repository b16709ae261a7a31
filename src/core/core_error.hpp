// CoreError: the one failure of the agent core's session operations (building
// a session, recording, running a turn). Front ends show message(); wrapped
// errors keep their own text, so the core adds no words in front of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "provider-api/provider_error.hpp"

namespace vesk::core {

struct CoreError {
  enum Kind : std::uint8_t {
    Provider,    // a model call failed (`provider` holds the error)
    Rollout,     // the transcript could not be written
    Workspace,   // the workspace context could not be read
    Checkpoint,  // the snapshot store failed
    StepLimit,   // the turn ran out of model calls (`steps`)
    Incomplete,  // the builder lacks "a config" or "a provider"
  };

  Kind kind = Provider;
  std::string text;  // the wrapped error's own text, or what Incomplete names
  std::optional<provider_api::ProviderError> provider;
  std::uint64_t steps = 0;

  static CoreError from_provider(provider_api::ProviderError error);
  static CoreError rollout(std::string text) { return {Rollout, std::move(text), {}, 0}; }
  static CoreError workspace(std::string text) { return {Workspace, std::move(text), {}, 0}; }
  static CoreError checkpoint(std::string text) { return {Checkpoint, std::move(text), {}, 0}; }
  static CoreError step_limit(std::uint64_t steps) { return {StepLimit, {}, {}, steps}; }
  static CoreError incomplete(std::string what) { return {Incomplete, std::move(what), {}, 0}; }

  // "the turn made 64 model calls without finishing", "a session needs a config",
  // or the wrapped error's text unchanged.
  std::string message() const;
  // "Provider(…)", "StepLimit { steps: 64 }", …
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
