#include "plugin/code_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/program_files.hpp"
#include "plugin/resolve.hpp"
#include "support/directory_listing.hpp"

namespace vesk::plugin {

namespace fs = std::filesystem;

namespace {

// Inherited variables that name code an interpreter loads before the program.
constexpr std::array<std::string_view, 4> kCodeVariables = {"BASH_ENV", "ENV", "PYTHONPATH", "NODE_PATH"};

// How far above a file a virtual environment is looked for (`.venv/bin/python`
// is two levels down, a module in `site-packages` four).
constexpr int kVenvDepth = 5;

std::optional<struct stat> code_stat(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool code_entry_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool code_dir_at(const fs::path& p) {
  auto st = code_stat(p);
  return st && S_ISDIR(st->st_mode);
}

std::vector<std::string> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  out.push_back(std::move(piece));
  return out;
}

// What a directory holds that a program started from it may load without
// naming it: scripts and Python packages.
std::vector<fs::path> loadable_in(const fs::path& dir) {
  std::vector<fs::path> out;
  const support::DirectoryListing listing = support::list_directory(dir.c_str());
  if (!listing) return out;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / std::string(name);
    auto st = code_stat(path);
    if (!st) continue;
    if ((S_ISREG(st->st_mode) && named_like_script(path)) ||
        (S_ISDIR(st->st_mode) && code_entry_there(path / "__init__.py"))) {
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Gathering {
 public:
  explicit Gathering(fs::path cwd) : cwd_(std::move(cwd)) {}

  fs::path absolute(std::string_view word) const {
    const fs::path p(word);
    fs::path out = (p.is_absolute() ? p : cwd_ / p).lexically_normal();
    return out.has_filename() ? out : out.parent_path();
  }

  // A file the program runs or reads as code; `even_absent` when its name
  // alone says so (the program itself, a variable naming a file).
  void file(const fs::path& p, bool even_absent) {
    const bool present = code_entry_there(p);
    if (!present && (!even_absent || !code_dir_at(p.parent_path()))) return;
    add({p, false, {}});
    directory(p.parent_path(), {p});
    venv_above(p);
  }

  void directory(const fs::path& dir, std::vector<fs::path> loads) {
    if (dir.empty() || dir == dir.root_path()) return;
    for (auto& c : out_) {
      if (c.path != dir || !c.directory) continue;
      for (auto& l : loads) {
        if (std::find(c.loads.begin(), c.loads.end(), l) == c.loads.end()) c.loads.push_back(std::move(l));
      }
      return;
    }
    // Only a directory this user may write can be a writable root.
    if (code_dir_at(dir) && ::access(dir.c_str(), W_OK) == 0) {
      for (auto& l : loadable_in(dir)) {
        if (std::find(loads.begin(), loads.end(), l) == loads.end()) loads.push_back(std::move(l));
      }
    }
    out_.push_back({dir, true, std::move(loads)});
    venv_above(dir);
  }

  // A word that may name a file or directory: by a `/`, or by being there.
  void word(std::string_view text) {
    // `.` and `..` are a shell's dot command and a way up, not code.
    if (text.empty() || text == "." || text == "..") return;
    const fs::path p = absolute(text);
    const bool slash = text.find('/') != std::string_view::npos;
    if (!slash && !code_entry_there(p)) return;
    if (code_dir_at(p)) {
      directory(p, {});
    } else {
      file(p, false);
    }
  }

  // A word and what it holds after `=` (`--require=x.js`, `NAME=x`).
  void word_and_value(std::string_view text) {
    word(text);
    if (const auto eq = text.find('='); eq != std::string_view::npos) word(text.substr(eq + 1));
  }

  // The program named first: by a path, or looked up on `path_value`.
  void program(std::string_view name, std::string_view path_value) {
    if (name.empty()) return;
    if (name.find('/') != std::string_view::npos) {
      file(absolute(name), true);
      return;
    }
    for (const auto& entry : split_at(path_value, ":")) {
      const fs::path dir = absolute(entry.empty() ? "." : entry);
      directory(dir, {dir / std::string(name)});
    }
  }

  // `python -m pkg.mod`: the package (or module) in the working directory.
  void module(std::string_view dotted) {
    const std::string top(dotted.substr(0, dotted.find('.')));
    if (top.empty()) return;
    directory(cwd_, {cwd_ / top, cwd_ / (top + ".py")});
    if (code_dir_at(cwd_ / top)) directory(cwd_ / top, {});
  }

  // A variable of the program's environment naming files (a list of them).
  void variable(std::string_view value) {
    for (const auto& piece : split_at(value, ": ")) {
      if (piece.empty()) continue;
      const std::string_view text = piece;
      const auto eq = text.find('=');
      const std::string_view named = eq == std::string_view::npos ? text : text.substr(eq + 1);
      if (named.find('/') == std::string_view::npos) continue;
      const fs::path p = absolute(named);
      if (code_dir_at(p)) {
        directory(p, {});
      } else {
        file(p, true);
      }
    }
  }

  std::vector<CodePath> take() { return std::move(out_); }

 private:
  void add(CodePath c) {
    if (std::find(out_.begin(), out_.end(), c) == out_.end()) out_.push_back(std::move(c));
  }

  // A virtual environment holding `p` runs its `.pth` files and
  // site-packages at every start: protected whole.
  void venv_above(const fs::path& p) {
    fs::path dir = p.parent_path();
    for (int i = 0; i < kVenvDepth && !dir.empty() && dir != dir.root_path(); ++i, dir = dir.parent_path()) {
      if (dir == p) continue;
      auto st = code_stat(dir / "pyvenv.cfg");
      if (!st || !S_ISREG(st->st_mode)) continue;
      if (std::none_of(out_.begin(), out_.end(), [&](const CodePath& c) { return c.path == dir; })) {
        out_.push_back({dir, true, {}});
      }
      return;
    }
  }

  fs::path cwd_;
  std::vector<CodePath> out_;
};

std::string inherited(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// What every program gets from vesk's own environment, unless `own` sets it.
void inherited_variables(Gathering& g, const std::vector<std::pair<std::string, std::string>>& own) {
  for (auto name : kCodeVariables) {
    const bool set_here = std::any_of(own.begin(), own.end(), [&](const auto& kv) { return kv.first == name; });
    if (!set_here) g.variable(inherited(name));
  }
}

// The words of a program's command line: as given, and each one read as a
// shell command too (`sh -c ". tools/env.sh; exec srv"`).
void command_words(Gathering& g, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-m" && i + 1 < words.size()) g.module(words[i + 1]);
    if (w.starts_with("-m") && w.size() > 2 && w[2] != '-') g.module(std::string_view(w).substr(2));
    g.word_and_value(w);
    const auto inner = shell_words(w);
    if (inner.size() > 1 || (inner.size() == 1 && inner.front() != w)) {
      for (const auto& part : inner) g.word_and_value(part);
    }
  }
}

}  // namespace

std::vector<CodePath> code_paths(const ResolvedHook& hook) {
  Gathering g(hook.root.str());
  const std::vector<std::string> words = hook_words(hook);
  // `NAME=value program …`: the program follows the assignments.
  auto first = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return w.find('=') == std::string::npos || w.find('/') < w.find('=');
  });
  if (first != words.end()) g.program(*first, inherited("PATH"));
  command_words(g, words);
  inherited_variables(g, {});
  return g.take();
}

std::vector<CodePath> code_paths(const ResolvedMcpServer& server, const fs::path& plugin_root) {
  const auto* stdio = std::get_if<McpTransport::Stdio>(&server.transport.kind);
  if (stdio == nullptr) return {};
  std::error_code ec;
  const fs::path cwd = server.root.empty() ? fs::current_path(ec) : fs::path(server.root);
  std::string path_value = inherited("PATH");
  for (const auto& [name, value] : stdio->env) {
    if (name == "PATH") path_value = value;
  }
  std::vector<CodePath> out;
  for (const fs::path& base : {cwd, plugin_root}) {
    if (base.empty()) continue;
    Gathering g(base);
    g.program(stdio->command, path_value);
    std::vector<std::string> words{stdio->command};
    words.insert(words.end(), stdio->args.begin(), stdio->args.end());
    command_words(g, words);
    for (const auto& [name, value] : stdio->env) {
      if (name == "PATH") {
        for (const auto& entry : split_at(value, ":")) g.directory(g.absolute(entry.empty() ? "." : entry), {});
      } else {
        g.variable(value);
      }
    }
    inherited_variables(g, stdio->env);
    merge_code_paths(out, g.take());
    if (base == plugin_root || server.root.empty() == false) break;
  }
  return out;
}

void merge_code_paths(std::vector<CodePath>& into, const std::vector<CodePath>& more) {
  for (const auto& c : more) {
    auto same = std::find_if(into.begin(), into.end(),
                             [&](const CodePath& o) { return o.path == c.path && o.directory == c.directory; });
    if (same == into.end()) {
      into.push_back(c);
      continue;
    }
    for (const auto& l : c.loads) {
      if (std::find(same->loads.begin(), same->loads.end(), l) == same->loads.end()) same->loads.push_back(l);
    }
  }
}

std::vector<CodePath> code_paths(const ResolvedPlugin& plugin) {
  std::vector<CodePath> out;
  for (const auto& hook : plugin.hooks) merge_code_paths(out, code_paths(hook));
  for (const auto& server : plugin.mcp_servers) merge_code_paths(out, code_paths(server, plugin.root.str()));
  return out;
}

}  // namespace vesk::plugin
