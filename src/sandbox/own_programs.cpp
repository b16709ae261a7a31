#include "sandbox/own_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "sandbox/command_reading.hpp"
#include "sandbox/named_places.hpp"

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

// Where PATH finds `program`: the first executable file of that name in
// its directories. An empty entry is the working directory, which is not in a
// place here (it would have confined already).
std::optional<fs::path> path_program(std::string_view program, std::string_view path) {
  for (std::string_view dir : path_list_entries(path)) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Where it starts: its own directory, else ours.
fs::path working_directory(const support::ProcessSpec& spec) {
  if (spec.cwd) return *spec.cwd;
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p : real;
}

PlaceKind kind_of_root(const fs::path& root, const SandboxPolicy& policy) {
  for (const fs::path& temp : {process_temp_dir(), fs::path("/tmp")}) {
    if (root == canonical_or_same(temp)) return PlaceKind::temporary;
  }
  for (const auto& configured : policy.writable_roots) {
    if (root == canonical_or_same(configured.str())) return PlaceKind::configured;
  }
  return PlaceKind::this_session;
}

// Every place where some session's confined commands may write, this
// session's first (so a reason names the nearest), each with what the
// mounts keep read-only in it; the records' error when they cannot be read.
// An earlier session's place counts only where its commands could write.
// The roots are those of a writing session in the same directory, whatever
// this one's mode: a narrower mode does not undo what a writing one planted.
std::expected<std::vector<WritablePlace>, std::string> writable_places(const Sandbox& box, const fs::path& session_dir,
                                                                       const SessionDirectories& earlier) {
  SandboxPolicy writing = box.policy();
  writing.mode = SandboxMode::workspace_write;
  const auto home = vesk_home_of(box.settings());
  std::vector<WritablePlace> places;
  for (auto& root : writable_roots(writing, session_dir, process_temp_dir(),
                                   home ? std::optional<fs::path>(*home) : std::nullopt)) {
    const PlaceKind kind = kind_of_root(root.root, writing);
    places.push_back({std::move(root.root), std::move(root.read_only_paths), kind});
  }
  if (earlier) {
    auto dirs = earlier();
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    for (const auto& dir : *dirs) {
      places.push_back(
          {canonical_or_same(dir.workspace), {}, PlaceKind::earlier_session, dir.records, dir.commands_wrote});
    }
  }
  // vesk's home lies in no place as the mounts show it, wherever it is.
  if (home) {
    const fs::path real = canonical_or_same(*home);
    for (auto& place : places) place.kept.push_back(real);
  }
  return places;
}

std::string_view where_text(PlaceKind kind) {
  switch (kind) {
    case PlaceKind::this_session:
      return "this session's writable root";
    case PlaceKind::earlier_session:
      return "a directory where an earlier vesk session ran,";
    case PlaceKind::configured:
      return "the configured writable root";
    case PlaceKind::temporary:
      return "the temporary directory";
  }
  return "a writable place";
}

// The way back from an earlier session's place: a session recorded there
// counts until its records are gone.
std::string way_back(const std::vector<fs::path>& records) {
  if (records.empty()) return {};
  if (records.size() == 1) return fmt::format(" (removing its session records, {}, ends this)", records[0].string());
  return fmt::format(" (removing its session records, {} and {} more in {}, ends this)", records[0].string(),
                     records.size() - 1, records[0].parent_path().string());
}

}  // namespace

std::string ConfinementReason::reason() const {
  std::string where = fmt::format("which lies in {} {}", where_text(place_kind), place.string());
  if (place_kind == PlaceKind::earlier_session) where += way_back(records);
  switch (rule) {
    case Rule::defined_by_project:
      return "it is defined by the project";
    case Rule::starts_in:
      return fmt::format("it starts in {}, {}", path.string(), where);
    case Rule::names:
      return fmt::format("its command line names {}, {}", path.string(), where);
    case Rule::environment_names:
      // A value may be a key: the variable's name is said, not what it holds.
      return fmt::format("its variable {} names a path {}", word, where);
    case Rule::path_program:
      return fmt::format("PATH finds its program at {}, {}", path.string(), where);
    case Rule::unreadable_command:
      return fmt::format(
          "its command may name a program or a file through {}, which vesk cannot fill ahead of the shell", word);
    case Rule::unreadable_records:
      return fmt::format("vesk cannot tell where its earlier sessions ran: {}", word);
  }
  return "it may run code a confined command wrote";
}

bool lies_in_roots(const fs::path& path, const fs::path& cwd, const std::vector<WritableRoot>& roots) {
  std::vector<WritablePlace> places;
  for (const auto& root : roots) places.push_back({root.root, root.read_only_paths});
  return NamedPlaces(cwd, places).place_of(path) != nullptr;
}

bool OwnPrograms::must_confine(const support::ProcessSpec& spec, const ProgramOrigin& origin) const {
  return confinement(spec, origin).has_value();
}

std::optional<ConfinementReason> OwnPrograms::confinement(const support::ProcessSpec& spec,
                                                          const ProgramOrigin& origin) const {
  return confinement_in(*sandbox_->current(), spec, origin);
}

std::optional<ConfinementReason> OwnPrograms::confinement_in(const Sandbox& box, const support::ProcessSpec& spec,
                                                             const ProgramOrigin& origin) const {
  // Unconfined commands, unconfined programs; read_only confines what
  // workspace_write would (writable_places).
  if (!box.confined() || box.mode() == SandboxMode::danger_full_access) return std::nullopt;
  using Rule = ConfinementReason::Rule;
  if (origin.from_project) return ConfinementReason{.rule = Rule::defined_by_project};

  auto places = writable_places(box, session_dir_, earlier_);
  if (!places) return ConfinementReason{.rule = Rule::unreadable_records, .word = std::move(places.error())};

  const fs::path cwd = working_directory(spec);
  auto met = [&](Rule rule, std::string_view word, const fs::path& path, const WritablePlace& place) {
    return ConfinementReason{.rule = rule,
                             .word = std::string(word),
                             .path = path,
                             .place = place.root,
                             .place_kind = place.kind,
                             .records = place.records};
  };
  NamedPlaces named(cwd, *places);
  if (const WritablePlace* place = named.place_of(cwd)) return met(Rule::starts_in, "", cwd, *place);

  // The shell sees the variables set for it, and HOME as we see it unless set.
  auto known = [&](std::string_view name) -> std::optional<std::string> {
    if (const std::string* set = value_in(spec, name)) return *set;
    if (name == "HOME") return seen_value(spec, name);
    return std::nullopt;
  };
  CommandReading reading = read_command(spec.argv, known);
  reading.words.insert(reading.words.end(), origin.words.begin(), origin.words.end());
  for (const auto& word : reading.words) {
    if (auto found = named.in_word(word)) return met(Rule::names, word, found->path, *found->place);
  }
  for (const auto& [key, value] : spec.env_set) {
    if (auto found = named.in_value(key, value)) return met(Rule::environment_names, key, found->path, *found->place);
  }
  for (std::string_view name : kCodeVariables) {
    if (value_in(spec, name)) continue;  // looked at above
    if (auto value = seen_value(spec, name)) {
      if (auto found = named.in_value(name, *value)) {
        return met(Rule::environment_names, name, found->path, *found->place);
      }
    }
  }
  const std::string path = seen_value(spec, "PATH").value_or("/usr/bin:/bin");
  for (const auto& program : reading.programs) {
    const auto found = path_program(program, path);
    if (!found) continue;
    if (const WritablePlace* place = named.place_of(*found)) {
      return met(Rule::path_program, program, *found, *place);
    }
  }
  if (reading.unreadable) return ConfinementReason{.rule = Rule::unreadable_command, .word = *reading.unreadable};
  return std::nullopt;
}

std::expected<PlacedProgram, SandboxError> OwnPrograms::place(support::ProcessSpec spec,
                                                              const ProgramOrigin& origin) const {
  // One sandbox for the decision and the start: a switch of mode between
  // them must not start unconfined what was decided confined.
  const SandboxPtr box = sandbox_->current();
  auto why = confinement_in(*box, spec, origin);
  if (!why) return PlacedProgram{std::move(spec), false};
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
  return PlacedProgram{std::move(*confined), true, std::move(why)};
}

}  // namespace vesk::sandbox
