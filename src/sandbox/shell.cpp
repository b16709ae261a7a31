// Sandbox::shell: the process description of one command. Confined commands
// run as
//   <launcher> __vesk-sandbox [--hold-dir|--hold-file|--watch… <path>…] --
//   bwrap <namespaces> <mounts> --seccomp 3 --chdir <cwd> -- sh -c <command>
// with the compiled seccomp filter as descriptor 3. The mounts (mount_plan.hpp)
// carry the policy that the seatbelt profile states: everything readable,
// writes only below the writable roots, never below a protected path or
// vesk's home, whether it exists or not (the launcher holds a placeholder
// where not), for the whole run (the launcher ends it when a protected entry
// is replaced from outside). A plan of many mounts (thousands of nested
// repositories) runs as
//   <launcher> __vesk-sandbox --args-fd A
// where the file A holds the arguments above and `--late-mounts-fd L`, the
// file L the binds the launcher's mount stage makes once bwrap's are made
// (mount_stage.hpp).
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

void append(std::vector<std::string>& to, std::vector<std::string> words) {
  to.insert(to.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
}

// Passed descriptors are numbered from 3 in the order given.
std::string next_fd(const support::ProcessSpec& spec) {
  return std::to_string(kFilterFd + static_cast<int>(spec.pass_fds.size()));
}

// The compiled filter, as descriptor 3 of the launcher and so of bwrap.
std::expected<void, std::string> pass_filter(support::ProcessSpec& spec, bool network) {
  const auto& program = cached_seccomp_program(network);
  if (!program) return std::unexpected(program.error());
  auto file = program_file(*program);
  if (!file) return std::unexpected(std::move(file.error()));
  spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*file)));
  return {};
}

// `words` handed over in a file rather than on the command line; the number
// the launcher finds it as.
std::expected<std::string, std::string> pass_words(support::ProcessSpec& spec, std::span<const std::string> words) {
  auto file = argument_file(words);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string number = next_fd(spec);
  spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*file)));
  return number;
}

// The launcher's words, up to and with the `--` before bwrap: what it holds,
// what it watches and how it shows a change, and where the binds left to its
// mount stage are.
std::vector<std::string> launcher_words(const MountPlan& plan, const std::vector<WritableRoot>& roots,
                                        const std::optional<std::string>& home,
                                        const std::optional<std::string>& late_fd) {
  std::vector<std::string> a;
  for (const auto& h : plan.holds) {
    a.insert(a.end(), {h.kind == PlaceholderKind::file ? "--hold-file" : "--hold-dir", h.path.string()});
  }
  // A protected path's content is shown to the person when a replace from
  // outside stops the run; vesk's home, which holds secrets, never is. A file
  // that a git configuration includes is shown as that configuration is.
  const std::optional<fs::path> resolved_home = home ? std::optional(resolved(*home)) : std::nullopt;
  std::unordered_set<std::string> protected_paths;
  for (const auto& p : seatbelt::protected_paths(roots)) protected_paths.insert(p.string());
  std::unordered_set<std::string> included_configs;
  for (const auto& r : roots) {
    for (const auto& included : r.included_configs) included_configs.insert(included.string());
  }
  for (const auto& w : plan.watches) {
    const bool shown = protected_paths.contains(w.string()) && !(resolved_home && overlaps(w, *resolved_home));
    const bool included = included_configs.contains(w.string());
    a.insert(a.end(), {!shown ? "--watch" : included ? "--watch-config" : "--watch-content", w.string()});
  }
  if (late_fd) a.insert(a.end(), {"--late-mounts-fd", *late_fd});
  a.emplace_back("--");
  return a;
}

// bwrap's words, up to and with the `--` before the command.
std::vector<std::string> bwrap_words(const std::string& bwrap, const MountPlan& plan, bool network,
                                     const fs::path& cwd) {
  // Started by root, bwrap would leave the command every capability; with
  // them a command reaches past its mounts (a file opened by handle, say).
  std::vector<std::string> a = {bwrap, "--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"};
  if (!network) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  a.insert(a.end(), plan.mounts.begin(), plan.mounts.end());
  a.insert(a.end(), {"--seccomp", std::to_string(kFilterFd), "--chdir", cwd.string(), "--"});
  return a;
}

// Always through the launcher, even with nothing to hold or watch: bwrap's
// own end with its parent follows the thread that started it, and a
// background command's thread ends as soon as the command is under way. A
// plan with binds left to the mount stage names more than a command line
// holds: the launcher then reads its words from a file too.
std::expected<std::vector<std::string>, std::string> launch_line(support::ProcessSpec& spec,
                                                                 const std::string& launcher,
                                                                 std::vector<std::string> words, bool in_a_file) {
  std::vector<std::string> line = {launcher, "__vesk-sandbox"};
  if (!in_a_file) {
    append(line, std::move(words));
    return line;
  }
  auto fd = pass_words(spec, words);
  if (!fd) return std::unexpected(std::move(fd.error()));
  line.insert(line.end(), {"--args-fd", std::move(*fd)});
  return line;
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
  const auto unconfinable = [&](std::string why) {
    return std::unexpected(SandboxError::unconfinable(std::string(mode_name(policy_.mode)), std::move(why)));
  };

  if (auto filter = pass_filter(spec, network); !filter) {
    // The command never runs unfiltered; the person reads why it did not run.
    shell_log()->warn("confined command cannot start error={}", filter.error());
    return unconfinable(std::move(filter.error()));
  }
  std::optional<std::string> late_fd;
  if (!plan->late_mounts.empty()) {
    auto passed = pass_words(spec, plan->late_mounts);
    if (!passed) return unconfinable(std::move(passed.error()));
    late_fd = std::move(*passed);
  }

  std::vector<std::string> words = launcher_words(*plan, roots, home, late_fd);
  append(words, bwrap_words(bwrap_, *plan, network, cwd));
  append(words, std::move(argv));
  auto line = launch_line(spec, launcher_path(settings_), std::move(words), late_fd.has_value());
  if (!line) return unconfinable(std::move(line.error()));
  spec.argv = std::move(*line);
  return spec;
}

}  // namespace vesk::sandbox
