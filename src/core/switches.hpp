// The live settings of a session that a front end may change while it runs:
// model, approval policy, reasoning effort, service tier and session mode. The session and
// its front end share each switch; the turn reads the current value every
// time it builds a request or decides a call, so a change shows at the next
// model call without rebuilding the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config-types/vocabulary.hpp"
#include "protocol/reasoning.hpp"

namespace vesk::core {

using config_types::ApprovalPolicy;
using config_types::ServiceTier;

class ModelSwitch {
 public:
  explicit ModelSwitch(std::string model) : model_(std::make_shared<const std::string>(std::move(model))) {}
  std::shared_ptr<const std::string> get() const;
  void set(std::string model);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> model_;
};

// The policy as the front ends name it: "on-request", "on-failure", "never",
// "auto", "accept-edits".
std::string_view policy_name(ApprovalPolicy policy);

class ApprovalSwitch {
 public:
  explicit ApprovalSwitch(ApprovalPolicy policy) : value_(static_cast<std::uint8_t>(policy)) {}
  ApprovalPolicy get() const { return static_cast<ApprovalPolicy>(value_.load()); }
  void set(ApprovalPolicy policy) { value_.store(static_cast<std::uint8_t>(policy)); }

 private:
  std::atomic<std::uint8_t> value_;
};

class EffortSwitch {
 public:
  explicit EffortSwitch(std::optional<protocol::ReasoningEffort> effort) { set(effort); }
  std::optional<protocol::ReasoningEffort> get() const;
  void set(std::optional<protocol::ReasoningEffort> effort);

 private:
  std::atomic<std::uint8_t> value_{0};  // 0: the vendor's default; else the effort plus one
};

class ServiceTierSwitch {
 public:
  explicit ServiceTierSwitch(std::optional<ServiceTier> tier) { set(tier); }
  std::optional<ServiceTier> get() const;
  void set(std::optional<ServiceTier> tier);

 private:
  std::atomic<std::uint8_t> value_{0};  // 0: none asked for; else the tier plus one
};

// The session mode the front ends and plan mode agree on, as its byte.
enum class SessionMode : std::uint8_t { default_mode = 0, plan = 1 };

// The session mode, kept in the composition's shared plan flag: plan mode
// reads and switches that flag itself, so the front end's switch and plan
// mode can never disagree. Without a flag of its own the switch makes one.
class SessionModeSwitch {
 public:
  explicit SessionModeSwitch(std::shared_ptr<std::atomic<bool>> plan_flag = nullptr);
  SessionMode get() const { return flag_->load() ? SessionMode::plan : SessionMode::default_mode; }
  void set(SessionMode mode) { flag_->store(mode == SessionMode::plan); }
  const std::shared_ptr<std::atomic<bool>>& plan_flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vesk::core
