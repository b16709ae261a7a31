/*
 * Decides how a mode is put in force and lets a session change mode within a ceiling.
 * Sandbox::create probes bwrap for every mode but danger_full_access and fails with Unavailable
 * when the host lacks it. SandboxSwitch builds each new Sandbox from its stored ceiling policy and
 * settings, then swaps the shared pointer under a lock, so readers holding an earlier Sandbox keep
 * using it unchanged.
 */
#include "sandbox/sandbox.hpp"

#include <mutex>

#include "config-types/vocabulary.hpp"
#include "home-layout/home_layout.hpp"

namespace vesk::sandbox {

std::string_view mode_name(SandboxMode mode) { return config_types::config_word(mode); }

int looseness(SandboxMode mode) { return config_types::strictness(mode); }

// Unconfined commands run on the host network; confined ones get it only in workspace_write with
// network_access set, so read_only with network_access true still answers false.
bool Sandbox::network_allowed() const {
  if (!confined_) return true;
  return policy_.mode == SandboxMode::workspace_write && policy_.network_access;
}

std::expected<SandboxPtr, SandboxError> Sandbox::create(SandboxPolicy policy, std::optional<paths::AbsPath> workspace,
                                                        LaunchSettings settings) {
  (void)workspace;  // confinement follows the command's working directory, not this
  // Never probed: the sandbox is built unconfined with no bwrap program, so this mode succeeds
  // even where bwrap is missing.
  if (policy.mode == SandboxMode::danger_full_access) {
    return SandboxPtr(new Sandbox(std::move(policy), false, std::move(settings), {}));
  }
  Availability host = bwrap_availability(settings.bwrap, settings.probe_record);
  if (!host.available) {
    return std::unexpected(SandboxError::unavailable(std::string(mode_name(policy.mode)), std::move(host.reason)));
  }
  return SandboxPtr(new Sandbox(std::move(policy), true, std::move(settings), std::move(host.program)));
}

std::optional<std::string> vesk_home_of(const LaunchSettings& settings) {
  if (settings.vesk_home) return settings.vesk_home;
  return home_layout::vesk_home_dir();
}

std::vector<WritableRoot> Sandbox::writable_roots(const std::filesystem::path& cwd) const {
  return sandbox::writable_roots(policy_, cwd, process_temp_dir(), vesk_home_of(settings_));
}

std::expected<std::shared_ptr<SandboxSwitch>, SandboxError> SandboxSwitch::create(
    SandboxPolicy policy, std::optional<paths::AbsPath> workspace, LaunchSettings settings) {
  auto first = Sandbox::create(policy, workspace, settings);
  if (!first) return std::unexpected(std::move(first.error()));
  // The answer just taken holds for the switches that follow.
  if (settings.probe_record) settings.probe_record->refresh = false;
  return std::shared_ptr<SandboxSwitch>(
      new SandboxSwitch(std::move(policy), std::move(workspace), std::move(settings), std::move(*first)));
}

std::expected<void, SandboxError> SandboxSwitch::set(SandboxMode mode) {
  if (looseness(ceiling_.mode) < looseness(mode)) {
    return std::unexpected(
        SandboxError::exceeds_ceiling(std::string(mode_name(mode)), std::string(mode_name(ceiling_.mode))));
  }
  // Every field but the mode comes from the ceiling, not from the current sandbox, so narrowing
  // and then widening back restores the configured network and approval settings.
  SandboxPolicy policy = ceiling_;
  policy.mode = mode;
  // Built before the lock is taken; on any error current_ is left untouched and the current
  // sandbox stays in force.
  auto next = Sandbox::create(std::move(policy), workspace_, settings_);
  if (!next) return std::unexpected(std::move(next.error()));
  std::unique_lock lock(mutex_);
  current_ = std::move(*next);
  return {};
}

SandboxPtr SandboxSwitch::current() const {
  std::shared_lock lock(mutex_);
  // Hands out a copy of the pointer, which stays valid after a later set replaces current_.
  return current_;
}

std::vector<SandboxMode> SandboxSwitch::offered() const {
  std::vector<SandboxMode> out{SandboxMode::read_only};
  if (looseness(ceiling_.mode) >= 1) out.push_back(SandboxMode::workspace_write);
  if (ceiling_.mode == SandboxMode::danger_full_access) out.push_back(SandboxMode::danger_full_access);
  return out;
}

}  // namespace vesk::sandbox
