// Sandbox::shell: the process description of one command. Confined commands
// run as
//   <launcher> __vesk-sandbox [--hold-dir|--hold-file|--watch… <path>…] --
//   bwrap <namespaces> <mounts> --seccomp 3 -- sh -c <command>
// with the compiled seccomp filter as descriptor 3. The mounts (mount_plan.hpp)
// carry the policy that the seatbelt profile states: everything readable,
// writes only below the writable roots, never below a protected path or
// vesk's home, whether it exists or not (the launcher holds a placeholder
// where not), for the whole run (the launcher ends it when a protected entry
// is replaced from outside).
#include <algorithm>
#include <filesystem>
#include <iterator>

#include <spdlog/logger.h>

#include "paths/containment.hpp"
#include "sandbox/mount_plan.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/seccomp_filter.hpp"
#include "support/logging.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// Where the child finds the filter: the first descriptor passed to it.
constexpr int kFilterFd = 3;

std::shared_ptr<spdlog::logger> shell_log() { return support::logging::logger("vesk_sandbox::shell"); }

std::string launcher_path(const LaunchSettings& settings) {
  if (!settings.launcher.empty()) return settings.launcher;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : self.string();
}

// Whether `p` is `dir`, lies below it, or holds it, the links on the way
// followed.
bool overlaps(const fs::path& p, const fs::path& dir) {
  return paths::resolved_within(p, dir) || paths::resolved_within(dir, p);
}

}  // namespace

std::expected<support::ProcessSpec, SandboxError> Sandbox::shell(std::string_view command,
                                                                   const fs::path& cwd) const {
  return program({"sh", "-c", std::string(command)}, cwd, cwd);
}

std::expected<support::ProcessSpec, SandboxError> Sandbox::program(std::vector<std::string> argv,
                                                                   const fs::path& roots_dir,
                                                                   const fs::path& cwd) const {
  support::ProcessSpec spec;
  spec.cwd = cwd;
  for (std::string_view name : kVendorKeyVariables) spec.env_remove.emplace_back(name);
  for (const auto& name : settings_.hidden_env) spec.env_remove.push_back(name);
  if (!confined_) {
    spec.argv = std::move(argv);
    // Confined, bwrap's --die-with-parent ends the command with us.
    spec.end_with_parent = true;
    return spec;
  }

  const auto home = vesk_home_of(settings_);
  const auto roots = writable_roots(roots_dir);
  auto plan = plan_mounts(policy_.mode, roots, home ? std::optional<fs::path>(*home) : std::nullopt, roots_dir);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const bool network = network_allowed();

  // Always through the launcher, even with nothing to hold or watch: bwrap's
  // own end with its parent follows the thread that started it, and a
  // background command's thread ends as soon as the command is under way.
  auto& a = spec.argv;
  a = {launcher_path(settings_), "__vesk-sandbox"};
  for (const auto& h : plan->holds) {
    a.insert(a.end(), {h.kind == PlaceholderKind::file ? "--hold-file" : "--hold-dir", h.path.string()});
  }
  // A protected path's content is shown to the person when a replace from
  // outside stops the run; vesk's home, which holds secrets, never is. A file
  // that a git configuration includes is shown as that configuration is.
  const auto protected_paths = seatbelt::protected_paths(roots);
  for (const auto& w : plan->watches) {
    const bool shown = std::find(protected_paths.begin(), protected_paths.end(), w) != protected_paths.end() &&
                       !(home && overlaps(w, *home));
    const bool included = std::any_of(roots.begin(), roots.end(), [&](const WritableRoot& r) {
      return std::find(r.included_configs.begin(), r.included_configs.end(), w) != r.included_configs.end();
    });
    a.insert(a.end(), {!shown ? "--watch" : included ? "--watch-config" : "--watch-content", w.string()});
  }
  a.emplace_back("--");
  // Started by root, bwrap would leave the command every capability; with
  // them a command reaches past its mounts (a file opened by handle, say).
  a.insert(a.end(), {bwrap_, "--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"});
  if (!network) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  a.insert(a.end(), plan->mounts.begin(), plan->mounts.end());
  const auto& program = cached_seccomp_program(network);
  auto filter = program ? program_file(*program) : std::unexpected(program.error());
  if (!filter) {
    // The command never runs unfiltered; the person reads why it did not run.
    shell_log()->warn("confined command cannot start error={}", filter.error());
    return std::unexpected(SandboxError::unconfinable(std::string(mode_name(policy_.mode)), std::move(filter.error())));
  }
  spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*filter)));
  a.insert(a.end(), {"--seccomp", std::to_string(kFilterFd), "--chdir", cwd.string()});
  a.emplace_back("--");
  a.insert(a.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return spec;
}

}  // namespace vesk::sandbox
