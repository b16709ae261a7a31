// Sandbox::shell: the process description of one command. Confined commands
// run as
//   [<launcher> __vesk-sandbox --hold-dir|--hold-file <path>… --]
//   bwrap <namespaces> <mounts> --seccomp 3 -- sh -c <command>
// with the compiled seccomp filter as descriptor 3. The mounts carry the
// policy that the seatbelt profile states: everything readable, writes only
// below the writable roots, never below a protected path, whether it exists or
// not (the launcher holds a placeholder where not).
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <spdlog/logger.h>

#include "sandbox/placeholders.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/seccomp_filter.hpp"
#include "support/environment.hpp"
#include "support/logging.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// Where the child finds the filter: the first descriptor passed to it.
constexpr int kFilterFd = 3;

std::shared_ptr<spdlog::logger> logger() { return support::logging::logger("vesk_sandbox::shell"); }

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// Outer directories first: a later mount hides what an earlier one put below
// it, so `.git` bound after the workspace stays its own mount (and cannot be
// renamed away), and a protected path bound last stays read-only.
void sort_outer_first(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
}

std::optional<std::string> find_vesk_home(const LaunchSettings& settings) {
  if (settings.vesk_home) return settings.vesk_home;
  if (const char* v = std::getenv("VESK_HOME"); v != nullptr && *v != '\0') return std::string(v);
  if (auto home = support::home_dir()) return *home + "/.vesk";
  return std::nullopt;
}

bool matches_auth_file(const std::string& name) {
  return name.size() > 10 && name.starts_with("auth.") && name.ends_with(".json");
}

// vesk's own secrets: the credential store, vendor sign-ins and MCP sign-ins.
std::vector<fs::path> secret_files(const LaunchSettings& settings) {
  std::vector<fs::path> out;
  auto home = find_vesk_home(settings);
  if (!home) return out;
  auto scan = [&](const fs::path& dir, bool mcp) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      if (matches_auth_file(name) || (!mcp && name == "credentials.json") || (mcp && name == "clients.json")) {
        out.push_back(it->path());
      }
    }
  };
  scan(fs::path(*home), false);
  scan(fs::path(*home) / "mcp", true);
  return out;
}

std::string launcher_path(const LaunchSettings& settings) {
  if (!settings.launcher.empty()) return settings.launcher;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : self.string();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

support::ProcessSpec Sandbox::shell(std::string_view command, const fs::path& cwd) const {
  support::ProcessSpec spec;
  spec.cwd = cwd;
  for (std::string_view name : kVendorKeyVariables) spec.env_remove.emplace_back(name);
  for (const auto& name : settings_.hidden_env) spec.env_remove.push_back(name);
  if (!confined_) {
    spec.argv = {"sh", "-c", std::string(command)};
    return spec;
  }

  const std::vector<WritableRoot> roots = writable_roots(cwd);
  std::vector<fs::path> writable;
  for (const auto& r : roots) writable.push_back(r.root);
  std::vector<fs::path> read_only = seatbelt::protected_paths(roots);
  sort_outer_first(writable);
  sort_outer_first(read_only);
  const bool network = network_allowed();

  auto& a = spec.argv;
  // A protected path that does not exist yet has nothing to bind over; the
  // launcher holds a placeholder there for the run.
  const std::string launcher = launcher_path(settings_);
  for (const auto& p : read_only) {
    if (path_exists(p) && !is_placeholder(p)) continue;
    if (a.empty()) a = {launcher, "__vesk-sandbox"};
    a.insert(a.end(), {placeholder_kind(p) == PlaceholderKind::file ? "--hold-file" : "--hold-dir", p.string()});
  }
  if (!a.empty()) a.emplace_back("--");
  // Started by root, bwrap would leave the command every capability; with
  // them a command reaches past its mounts (a file opened by handle, say).
  a.insert(a.end(), {bwrap_, "--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"});
  if (!network) a.emplace_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  for (const auto& root : writable) a.insert(a.end(), {"--bind", root.string(), root.string()});
  for (const auto& p : read_only) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  for (const auto& secret : secret_files(settings_)) a.insert(a.end(), {"--ro-bind", "/dev/null", secret.string()});
  const auto& program = cached_seccomp_program(network);
  auto filter = program ? program_file(*program) : std::unexpected(program.error());
  if (!filter) {
    // An empty descriptor is refused at spawn: the command never runs unfiltered.
    logger()->warn("confined command cannot start error={}", filter.error());
    filter = support::UniqueFd();
  }
  spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(*filter)));
  a.insert(a.end(), {"--seccomp", std::to_string(kFilterFd), "--chdir", cwd.string()});
  a.insert(a.end(), {"--", "sh", "-c", std::string(command)});
  return spec;
}

}  // namespace vesk::sandbox
