// The confinement of shell commands run for the model. A Sandbox is one
// session's effective mode, immutable and shared; SandboxSwitch holds the
// current one and lets a session narrow (and widen back up to the configured
// ceiling). Sandbox::shell turns a command line into a process description:
// on Linux a bwrap namespace (read-only /, writable roots bound read-write,
// protected paths read-only, no network unless allowed) with no_new_privs and
// a seccomp filter (seccomp_filter.hpp). Every confined command is started
// through vesk's own `__vesk-sandbox` launcher around bwrap: it gives
// protected paths not there yet a placeholder for the run, ends the run when
// a protected entry is replaced from outside, and ends it with vesk
// (placeholder_guard.hpp, mount_plan.hpp).
// Used by the bash tools, the background task runner and the composition.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config-types/model_selection.hpp"
#include "paths/abs_path.hpp"
#include "sandbox/availability.hpp"
#include "sandbox/sandbox_error.hpp"
#include "sandbox/writable_roots.hpp"
#include "support/process.hpp"

namespace vesk::sandbox {

using config_types::SandboxMode;
using config_types::SandboxPolicy;

// "workspace_write", "read_only", "danger_full_access".
std::string_view mode_name(SandboxMode mode);
// read_only 0 < workspace_write 1 < danger_full_access 2.
int looseness(SandboxMode mode);

// The vendor credential variables vesk reads; commands run for the model
// never see them.
inline constexpr std::string_view kVendorKeyVariables[] = {
    "OPENAI_API_KEY",     "ANTHROPIC_API_KEY", "XAI_API_KEY",      "OPENROUTER_API_KEY",
    "TOGETHER_API_KEY",   "FIREWORKS_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY",
};

// How confined commands are started on this host. Defaults suit the vesk
// binary itself; tests and benchmarks point `launcher` at their own program.
struct LaunchSettings {
  // A program that answers `__vesk-sandbox` (the sandbox launcher);
  // empty: this process's executable.
  std::string launcher;
  // The bwrap program; empty: looked up as /usr/bin/bwrap, /usr/local/bin/bwrap.
  std::string bwrap;
  // vesk's home, whose secret files are hidden inside the sandbox; none: from
  // VESK_HOME / HOME as vesk finds it.
  std::optional<std::string> vesk_home;
  // More variables to withhold from commands (declared providers' `env_key`).
  std::vector<std::string> hidden_env;
  // Where a successful probe of bwrap is remembered between runs; none: every
  // process probes once.
  std::optional<ProbeRecord> probe_record;
};

// The home these settings name, else vesk's home as its readers find it.
std::optional<std::string> vesk_home_of(const LaunchSettings& settings);

class Sandbox {
 public:
  // Decides the confinement: danger_full_access is never confined and never
  // checked; the other modes need a working bwrap, else Unavailable.
  static std::expected<std::shared_ptr<const Sandbox>, SandboxError> create(
      SandboxPolicy policy, std::optional<paths::AbsPath> workspace, LaunchSettings settings = {});

  const SandboxPolicy& policy() const { return policy_; }
  SandboxMode mode() const { return policy_.mode; }
  bool confined() const { return confined_; }
  // Whether a confined command may use the network.
  bool network_allowed() const;
  const LaunchSettings& settings() const { return settings_; }

  std::vector<WritableRoot> writable_roots(const std::filesystem::path& cwd) const;

  // The process that runs `command` (through `sh -c`) in `cwd`. Refused
  // (Unconfinable) when the command cannot be confined as this mode asks, so
  // it never runs looser; a missing directory or program shows when it is
  // spawned. Standard streams are left to the caller. A confined spec carries
  // the filter's descriptor: it serves one spawn.
  std::expected<support::ProcessSpec, SandboxError> shell(std::string_view command,
                                                          const std::filesystem::path& cwd) const;
  // The process that runs `argv` as it is (no shell) in `cwd`, confined as a
  // command run in `roots_dir` would be: its writable roots, protected paths
  // and network. For the programs vesk starts on its own (own_programs.hpp).
  std::expected<support::ProcessSpec, SandboxError> program(std::vector<std::string> argv,
                                                            const std::filesystem::path& roots_dir,
                                                            const std::filesystem::path& cwd) const;

 private:
  Sandbox(SandboxPolicy policy, bool confined, LaunchSettings settings, std::string bwrap)
      : policy_(std::move(policy)), confined_(confined), settings_(std::move(settings)), bwrap_(std::move(bwrap)) {}

  SandboxPolicy policy_;
  bool confined_ = false;
  LaunchSettings settings_;
  std::string bwrap_;  // resolved program, confined sandboxes only
};

using SandboxPtr = std::shared_ptr<const Sandbox>;

class SandboxSwitch {
 public:
  static std::expected<std::shared_ptr<SandboxSwitch>, SandboxError> create(SandboxPolicy policy,
                                                                              std::optional<paths::AbsPath> workspace,
                                                                              LaunchSettings settings = {});

  // Switches to `mode`; a looser mode than the ceiling, or one that cannot be
  // enforced, leaves the current sandbox in force.
  std::expected<void, SandboxError> set(SandboxMode mode);
  SandboxPtr current() const;
  // The modes a person may choose, strictest first.
  std::vector<SandboxMode> offered() const;
  const SandboxPolicy& ceiling() const { return ceiling_; }

 private:
  SandboxSwitch(SandboxPolicy ceiling, std::optional<paths::AbsPath> workspace, LaunchSettings settings,
                SandboxPtr first)
      : ceiling_(std::move(ceiling)),
        workspace_(std::move(workspace)),
        settings_(std::move(settings)),
        current_(std::move(first)) {}

  SandboxPolicy ceiling_;
  std::optional<paths::AbsPath> workspace_;
  LaunchSettings settings_;
  mutable std::shared_mutex mutex_;
  SandboxPtr current_;
};

}  // namespace vesk::sandbox
