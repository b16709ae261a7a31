// Sandbox::shell: the process description of one command. Confined commands
// run as
//   <launcher> __vesk-sandbox [--hold-dir|--hold-file|--watch… <path>…] --
//   bwrap <namespaces> <mounts> --seccomp 3 -- sh -c <command>
// with the compiled seccomp filter as descriptor 3. The mounts (mount_plan.hpp)
// carry the policy that the seatbelt profile states: everything readable,
// writes only below the writable roots, never below a protected path or
// vesk's home, whether it exists or not (the launcher holds a placeholder
// where not), for the whole run (the launcher ends it when a protected entry
// is replaced from outside). A plan of many mounts (thousands of nested
// repositories) runs as
//   <launcher> __vesk-sandbox --args-fd A
// where the file A holds the arguments above, with bwrap's command
//   <launcher> __vesk-sandbox --mount-stage --args-fd L -- sh -c <command>
// and the file L the seccomp descriptor and the binds bwrap leaves to that
// stage (mount_stage.hpp).
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <unordered_set>

#include <spdlog/logger.h>

#include "paths/containment.hpp"
#include "sandbox/argument_file.hpp"
#include "sandbox/mount_plan.hpp"
#include "sandbox/mount_stage.hpp"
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

// Whether a protected path `p` is `dir`, lies below it, or holds it, the
// links on the way followed; `dir` comes resolved. A protected path is
// resolved already but for its last entry, and a command with a protected
// path that is a link is refused before this is asked: so a lexical look
// answers, where resolving each of thousands of paths would cost seconds.
bool overlaps(const fs::path& p, const fs::path& resolved_dir) {
  return paths::lexically_within(p, resolved_dir) || paths::lexically_within(resolved_dir, p);
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p : out;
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

  const auto& program = cached_seccomp_program(network);
  auto filter = program ? program_file(*program) : std::unexpected(program.error());
  if (!filter) {
    // The command never runs unfiltered; the person reads why it did not run.
    shell_log()->warn("confined command cannot start error={}", filter.error());
    return std::unexpected(SandboxError::unconfinable(std::string(mode_name(policy_.mode)), std::move(filter.error())));
  }
  spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*filter)));
  // Binds beyond what bwrap should make are the mount stage's, read from a
  // file passed on to it.
  const bool staged = !plan->late_mounts.empty();
  std::string late_fd;
  if (staged) {
    std::vector<std::string> words = {"--seccomp", std::to_string(kFilterFd)};
    words.insert(words.end(), plan->late_mounts.begin(), plan->late_mounts.end());
    auto file = argument_file(words);
    if (!file) return std::unexpected(SandboxError::unconfinable(std::string(mode_name(policy_.mode)), file.error()));
    late_fd = std::to_string(kFilterFd + static_cast<int>(spec.pass_fds.size()));
    spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*file)));
  }

  // Always through the launcher, even with nothing to hold or watch: bwrap's
  // own end with its parent follows the thread that started it, and a
  // background command's thread ends as soon as the command is under way.
  const std::string launcher = launcher_path(settings_);
  auto& a = spec.argv;
  a = {launcher, "__vesk-sandbox"};
  for (const auto& h : plan->holds) {
    a.insert(a.end(), {h.kind == PlaceholderKind::file ? "--hold-file" : "--hold-dir", h.path.string()});
  }
  // A protected path's content is shown to the person when a replace from
  // outside stops the run; vesk's home, which holds secrets, never is.
  const std::optional<fs::path> resolved_home = home ? std::optional(resolved(*home)) : std::nullopt;
  // A protected path's content is shown to the person when a replace from
  // outside stops the run; vesk's home, which holds secrets, never is. A file
  // that a git configuration includes is shown as that configuration is.
  std::unordered_set<std::string> protected_paths;
  for (const auto& p : seatbelt::protected_paths(roots)) protected_paths.insert(p.string());
  std::unordered_set<std::string> included_configs;
  for (const auto& r : roots) {
    for (const auto& included : r.included_configs) included_configs.insert(included.string());
  }
  for (const auto& w : plan->watches) {
    const bool shown = protected_paths.contains(w.string()) && !(resolved_home && overlaps(w, *resolved_home));
    const bool included = included_configs.contains(w.string());
    a.insert(a.end(), {!shown ? "--watch" : included ? "--watch-config" : "--watch-content", w.string()});
  }
  if (staged) a.insert(a.end(), {"--late-mounts-fd", late_fd});
  a.emplace_back("--");
  // Started by root, bwrap would leave the command every capability; with
  // them a command reaches past its mounts (a file opened by handle, say).
  // The mount stage keeps what it needs to mount, and drops it all itself.
  a.insert(a.end(), {bwrap_, "--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"});
  if (staged) {
    for (std::string_view cap : kMountStageCapabilities) a.insert(a.end(), {"--cap-add", std::string(cap)});
  }
  if (!network) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  a.insert(a.end(), plan->mounts.begin(), plan->mounts.end());
  if (staged) {
    a.insert(a.end(), {"--chdir", cwd.string(), "--", launcher, "__vesk-sandbox", std::string(kMountStageWord),
                       "--args-fd", late_fd});
  } else {
    a.insert(a.end(), {"--seccomp", std::to_string(kFilterFd), "--chdir", cwd.string()});
  }
  a.emplace_back("--");
  a.insert(a.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  if (staged) {
    // More than a command line holds: the launcher reads its arguments from
    // a file too.
    auto file = argument_file(std::span(a).subspan(2));
    if (!file) return std::unexpected(SandboxError::unconfinable(std::string(mode_name(policy_.mode)), file.error()));
    const std::string args_fd = std::to_string(kFilterFd + static_cast<int>(spec.pass_fds.size()));
    spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*file)));
    a = {launcher, "__vesk-sandbox", "--args-fd", args_fd};
  }
  return spec;
}

}  // namespace vesk::sandbox
