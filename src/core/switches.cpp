/*
 * Implements the live session switches. The model is a shared string behind a mutex and is
 * replaced whole, so a reader keeps the string it got. Effort and service tier are one atomic byte
 * each, where 0 means unset and any other value is the enum value plus one.
 */
#include "core/switches.hpp"

namespace vesk::core {

std::shared_ptr<const std::string> ModelSwitch::get() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void ModelSwitch::set(std::string model) {
  // The new string is built before the lock, so the lock guards only the pointer swap.
  auto next = std::make_shared<const std::string>(std::move(model));
  std::lock_guard lock(mutex_);
  model_ = std::move(next);
}

std::string_view policy_name(ApprovalPolicy policy) {
  switch (policy) {
    case ApprovalPolicy::on_request:
      return "on-request";
    case ApprovalPolicy::accept_edits:
      return "accept-edits";
    case ApprovalPolicy::auto_:
      return "auto";
    case ApprovalPolicy::on_failure:
      return "on-failure";
    case ApprovalPolicy::never:
      return "never";
  }
  // Reached only for a value outside the named cases, which falls back to the on-request name.
  return "on-request";
}

std::optional<protocol::ReasoningEffort> EffortSwitch::get() const {
  std::uint8_t v = value_.load();
  if (v == 0) return std::nullopt;
  // A stored 3, for example, gives the effort whose value is 2.
  return static_cast<protocol::ReasoningEffort>(v - 1);
}

void EffortSwitch::set(std::optional<protocol::ReasoningEffort> effort) {
  value_.store(effort ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*effort) + 1) : 0);
}

std::optional<ServiceTier> ServiceTierSwitch::get() const {
  std::uint8_t v = value_.load();
  if (v == 0) return std::nullopt;
  return static_cast<ServiceTier>(v - 1);
}

void ServiceTierSwitch::set(std::optional<ServiceTier> tier) {
  value_.store(tier ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*tier) + 1) : 0);
}

// A null flag is replaced by a fresh false one, so flag_ is never null and such a switch starts in
// default mode.
SessionModeSwitch::SessionModeSwitch(std::shared_ptr<std::atomic<bool>> plan_flag)
    : flag_(plan_flag ? std::move(plan_flag) : std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace vesk::core
