#include "sandbox/own_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "paths/containment.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// Variables through which a program finds code to load: looked at also when
// it only inherits them (a virtual environment activated in your shell puts
// the workspace first on PATH).
constexpr std::array<std::string_view, 20> kCodeVariables = {
    "PATH",         "PYTHONPATH",      "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE",    "VIRTUAL_ENV", "NODE_PATH",
    "NODE_OPTIONS", "BASH_ENV",        "ENV",        "PERL5LIB",      "PERL5OPT",          "RUBYLIB",     "RUBYOPT",
    "LD_PRELOAD",   "LD_LIBRARY_PATH", "GIT_DIR",    "GIT_EXEC_PATH", "GIT_CONFIG_GLOBAL", "MAKEFLAGS"};

// The pieces of a word or value that may name a path: split where lists and
// options join them (`PATH=a:b`, `--dir=a`, `a,b`, `-r a`).
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(":=, \t\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

const std::string* value_in(const support::ProcessSpec& spec, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : spec.env_set) {
    if (key == name) found = &value;
  }
  return found;
}

bool removed_in(const support::ProcessSpec& spec, std::string_view name) {
  return std::find(spec.env_remove.begin(), spec.env_remove.end(), name) != spec.env_remove.end();
}

// The value the program sees: its entry's, else ours unless removed.
std::optional<std::string> seen_value(const support::ProcessSpec& spec, std::string_view name) {
  if (const std::string* set = value_in(spec, name)) return *set;
  if (spec.clear_env || removed_in(spec, name)) return std::nullopt;
  if (const char* ours = std::getenv(std::string(name).c_str())) return std::string(ours);
  return std::nullopt;
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Where it starts: its own directory, else ours.
fs::path working_directory(const support::ProcessSpec& spec) {
  if (spec.cwd) return *spec.cwd;
  std::error_code ec;
  return fs::current_path(ec);
}

}  // namespace

bool lies_in_roots(const fs::path& path, const fs::path& cwd, const std::vector<WritableRoot>& roots) {
  const fs::path p = (path.is_absolute() ? path : cwd / path).lexically_normal();
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  for (const fs::path& candidate : {p, ec ? p : real}) {
    for (const auto& root : roots) {
      if (!paths::lexically_within(candidate, root.root)) continue;
      // What the mounts keep read-only in it no confined command can change.
      const bool kept = std::any_of(root.read_only_paths.begin(), root.read_only_paths.end(),
                                    [&](const fs::path& ro) { return paths::lexically_within(candidate, ro); });
      if (!kept) return true;
    }
  }
  return false;
}

bool OwnPrograms::must_confine(const support::ProcessSpec& spec, const ProgramOrigin& origin) const {
  return must_confine_in(*sandbox_->current(), spec, origin);
}

bool OwnPrograms::must_confine_in(const Sandbox& sandbox, const support::ProcessSpec& spec,
                                  const ProgramOrigin& origin) const {
  const Sandbox* box = &sandbox;
  if (!box->confined() || box->mode() != SandboxMode::workspace_write) return false;
  if (origin.from_project) return true;
  auto roots = box->writable_roots(session_dir_);
  // vesk's home lies in no root as the mounts show it, wherever it is.
  if (const auto home = vesk_home_of(box->settings())) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(*home, ec);
    for (auto& root : roots) root.read_only_paths.push_back(ec ? fs::path(*home) : real);
  }
  const fs::path cwd = working_directory(spec);
  auto names_root = [&](std::string_view text) {
    for (std::string_view piece : pieces(text)) {
      if (piece.empty() || piece == ".") continue;
      std::error_code ec;
      if (piece.find('/') != std::string_view::npos || fs::exists(cwd / piece, ec)) {
        if (lies_in_roots(fs::path(piece), cwd, roots)) return true;
      }
    }
    return false;
  };

  if (lies_in_roots(cwd, cwd, roots)) return true;
  const auto& words = origin.words.empty() ? spec.argv : origin.words;
  if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return names_root(w); })) return true;
  for (const auto& [key, value] : spec.env_set) {
    if (names_root(value)) return true;
  }
  for (std::string_view name : kCodeVariables) {
    if (value_in(spec, name)) continue;  // looked at above
    if (auto value = seen_value(spec, name); value && names_root(*value)) return true;
  }
  // An empty PATH entry is the working directory, which is not in a root here.
  if (!spec.argv.empty() && spec.argv.front().find('/') == std::string::npos) {
    const std::string path = seen_value(spec, "PATH").value_or("/usr/bin:/bin");
    for (std::string_view dir : pieces(path)) {
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / spec.argv.front();
      if (!executable_file(candidate)) continue;
      return lies_in_roots(candidate, cwd, roots);
    }
  }
  return false;
}

std::expected<PlacedProgram, SandboxError> OwnPrograms::place(support::ProcessSpec spec,
                                                              const ProgramOrigin& origin) const {
  // One sandbox for the decision and the start: a switch of mode between
  // them must not start unconfined what was decided confined.
  const SandboxPtr box = sandbox_->current();
  if (!must_confine_in(*box, spec, origin)) return PlacedProgram{std::move(spec), false};
  const fs::path cwd = working_directory(spec);
  auto confined = box->program(spec.argv, session_dir_, cwd);
  if (!confined) return std::unexpected(std::move(confined.error()));
  // The launcher passes its environment and streams on to the program.
  confined->env_remove.insert(confined->env_remove.end(), spec.env_remove.begin(), spec.env_remove.end());
  confined->env_set = std::move(spec.env_set);
  confined->clear_env = spec.clear_env;
  confined->stdin_mode = spec.stdin_mode;
  confined->stdout_mode = spec.stdout_mode;
  confined->stderr_mode = spec.stderr_mode;
  confined->end_with_parent = spec.end_with_parent;
  confined->hold_until = std::move(spec.hold_until);
  return PlacedProgram{std::move(*confined), true};
}

}  // namespace vesk::sandbox
