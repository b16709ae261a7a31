#include "sandbox/placement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "paths/containment.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The variables through which a program finds code, as the decision looks
// at them when the program only inherits them.
constexpr std::string_view kInheritedCodeVariables[] = {
    "PATH",         "PYTHONPATH",      "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE",    "VIRTUAL_ENV", "NODE_PATH",
    "NODE_OPTIONS", "BASH_ENV",        "ENV",        "PERL5LIB",      "PERL5OPT",          "RUBYLIB",     "RUBYOPT",
    "LD_PRELOAD",   "LD_LIBRARY_PATH", "GIT_DIR",    "GIT_EXEC_PATH", "GIT_CONFIG_GLOBAL", "MAKEFLAGS"};

// The pieces of a word or value that may name a path, split as the decision
// splits them (`PATH=a:b`, `--dir=a`, `a,b`).
std::vector<std::string_view> named_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(":=, \t\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> value_seen(const support::ProcessSpec& spec, std::string_view name) {
  std::optional<std::string> set;
  for (const auto& [key, value] : spec.env_set) {
    if (key == name) set = value;
  }
  if (set) return set;
  if (spec.clear_env || std::find(spec.env_remove.begin(), spec.env_remove.end(), name) != spec.env_remove.end()) {
    return std::nullopt;
  }
  if (const char* ours = std::getenv(std::string(name).c_str())) return std::string(ours);
  return std::nullopt;
}

bool runnable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The writable root `path` lies in and that leaves it writable, as written
// or once its links are followed.
std::optional<fs::path> root_holding(const fs::path& path, const fs::path& cwd,
                                     const std::vector<WritableRoot>& roots) {
  const fs::path p = (path.is_absolute() ? path : cwd / path).lexically_normal();
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  for (const fs::path& candidate : {p, ec ? p : real}) {
    for (const auto& root : roots) {
      if (!paths::lexically_within(candidate, root.root)) continue;
      const bool kept = std::any_of(root.read_only_paths.begin(), root.read_only_paths.end(),
                                    [&](const fs::path& ro) { return paths::lexically_within(candidate, ro); });
      if (!kept) return root.root;
    }
  }
  return std::nullopt;
}

// What in `spec` names a writable root, looked for in the order the decision
// looks: where it starts, its words, its environment, the program PATH finds.
class Reason {
 public:
  Reason(const support::ProcessSpec& spec, const std::vector<std::string>& words, std::vector<WritableRoot> roots)
      : spec_(spec), words_(words), roots_(std::move(roots)) {
    std::error_code ec;
    cwd_ = spec.cwd ? fs::path(*spec.cwd) : fs::current_path(ec);
  }

  std::string find() const {
    if (auto root = root_holding(cwd_, cwd_, roots_)) {
      return fmt::format("it starts in {}, inside the writable root {}", cwd_.string(), root->string());
    }
    for (const auto& word : words_) {
      if (auto found = naming(word)) return fmt::format("`{}` in its command {}", word, *found);
    }
    // A value of its entry may be a secret (a key handed on from the
    // person's environment): only its name is said.
    for (const auto& [key, value] : spec_.env_set) {
      if (auto root = root_named(value))
        return fmt::format("its {} names a path inside the writable root {}", key, root->string());
    }
    for (std::string_view name : kInheritedCodeVariables) {
      auto value = value_seen(spec_, name);
      if (!value) continue;
      if (auto found = naming(*value)) return fmt::format("the {} it inherits {}", name, *found);
    }
    return program_on_path();
  }

 private:
  // "lies inside the writable root <root>" (or "names <piece>, inside…"
  // when only a piece of it does) for `text` that names a writable place.
  std::optional<std::string> naming(std::string_view text) const {
    for (std::string_view piece : named_pieces(text)) {
      if (auto root = root_of_piece(piece)) {
        if (piece == text) return fmt::format("lies inside the writable root {}", root->string());
        return fmt::format("names {}, inside the writable root {}", piece, root->string());
      }
    }
    return std::nullopt;
  }

  // The root the first piece of `text` that names a writable place lies in.
  std::optional<fs::path> root_named(std::string_view text) const {
    for (std::string_view piece : named_pieces(text)) {
      if (auto root = root_of_piece(piece)) return root;
    }
    return std::nullopt;
  }

  // A piece names a file when it holds a `/` or is one where it starts.
  std::optional<fs::path> root_of_piece(std::string_view piece) const {
    if (piece.empty() || piece == ".") return std::nullopt;
    std::error_code ec;
    if (piece.find('/') == std::string_view::npos && !fs::exists(cwd_ / piece, ec)) return std::nullopt;
    return root_holding(fs::path(piece), cwd_, roots_);
  }

  std::string program_on_path() const {
    if (spec_.argv.empty() || spec_.argv.front().find('/') != std::string::npos) return {};
    const std::string path = value_seen(spec_, "PATH").value_or("/usr/bin:/bin");
    for (std::string_view dir : named_pieces(path)) {
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / spec_.argv.front();
      if (!runnable_file(candidate)) continue;
      if (auto root = root_holding(candidate, cwd_, roots_)) {
        return fmt::format("its program `{}` is {}, inside the writable root {}", spec_.argv.front(),
                           candidate.string(), root->string());
      }
      return {};
    }
    return {};
  }

  const support::ProcessSpec& spec_;
  const std::vector<std::string>& words_;
  std::vector<WritableRoot> roots_;
  fs::path cwd_;
};

}  // namespace

Placement ProgramPlacement::of(const support::ProcessSpec& spec, const ProgramOrigin& origin) const {
  const SandboxPtr box = sandbox_->current();
  const OwnPrograms programs(sandbox_, session_dir_);
  if (!programs.must_confine(spec, origin)) return Placement{false, true, {}};
  Placement placed{true, box->network_allowed(), {}};
  if (origin.from_project) {
    placed.because = "the project defines it";
    return placed;
  }
  auto roots = box->writable_roots(session_dir_);
  // vesk's home is read-only inside, wherever it lies.
  if (const auto home = vesk_home_of(box->settings())) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(*home, ec);
    for (auto& root : roots) root.read_only_paths.push_back(ec ? fs::path(*home) : real);
  }
  placed.because = Reason(spec, origin.words.empty() ? spec.argv : origin.words, std::move(roots)).find();
  return placed;
}

std::string placement_text(const Placement& placement) {
  if (!placement.confined) return "runs as you, with the network";
  std::string text = fmt::format("runs in the sandbox, {} the network", placement.network ? "with" : "without");
  if (!placement.because.empty()) text += ": " + placement.because;
  return text;
}

}  // namespace vesk::sandbox
