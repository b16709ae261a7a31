#include "core/core_error.hpp"

#include <array>
#include <string_view>

namespace vesk::core {

CoreError CoreError::from_provider(provider_api::ProviderError error) {
  CoreError out{Provider, error.message(), {}, 0};
  out.provider = std::move(error);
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

std::string CoreError::debug_form() const {
  static constexpr std::array<std::string_view, 6> kNames = {"Provider",   "Rollout",   "Workspace",
                                                             "Checkpoint", "StepLimit", "Incomplete"};
  if (kind == StepLimit) return fmt::format("StepLimit {{ steps: {} }}", steps);
  if (kind == Provider && provider) return fmt::format("Provider({}({:?}))", provider->kind_name(), text);
  return fmt::format("{}({:?})", kNames[kind], text);
}

}  // namespace vesk::core
