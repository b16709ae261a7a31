/*
 * Finds the files that a plugin's hook commands and stdio MCP servers name, and pins those that
 * are programs this user could change. hook_words fills in the root variables, splits the command
 * with shell_words and expands the home directory. files_named turns the words, and the text after
 * any '=', into normalized paths under the start directory. pinnable filters those through
 * looks_like_program, the vesk-home exclusion and changeable. pin_programs stores each remaining
 * file's state in the pins of its hook or server, and program_pins merges all of them.
 */
#include "plugin/program_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "paths/containment.hpp"
#include "support/ascii.hpp"
#include "support/environment.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace vesk::plugin {

namespace fs = std::filesystem;

namespace {

// Both the braced and the bare spelling of each root variable are replaced with the plugin root.
constexpr std::array<std::string_view, 4> kRootVariables = {"${CLAUDE_PLUGIN_ROOT}", "${VESK_PLUGIN_ROOT}",
                                                            "$CLAUDE_PLUGIN_ROOT", "$VESK_PLUGIN_ROOT"};

// Files that interpreters are commonly handed to run.
constexpr std::array<std::string_view, 27> kScriptExtensions = {
    ".sh",  ".bash", ".zsh", ".ksh", ".fish", ".py", ".pyw", ".pyz", ".js",  ".mjs", ".cjs", ".ts", ".mts", ".cts",
    ".jsx", ".tsx",  ".rb",  ".pl",  ".pm",   ".php", ".lua", ".tcl", ".jar", ".r",   ".jl",  ".go", ".wasm"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as regular.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files `words` name for a program that starts in `cwd`.
std::vector<fs::path> files_named(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<fs::path> out;
  auto consider = [&](std::string_view text) {
    if (text.empty()) return;
    const fs::path path = fs::path(text).is_absolute() ? fs::path(text) : cwd / text;
    // A word without '/' counts only when it is an existing regular file in cwd. So "python3" or
    // "-m" drop out, while "../tools/missing.sh" is kept here and rejected later by pinnable.
    if (text.find('/') == std::string_view::npos && !is_regular(path)) return;
    // Normalizing makes "a/./b" and "a/b" compare equal, so a file named twice appears once, in
    // the order of its first mention.
    fs::path normal = path.lexically_normal();
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  };
  for (const auto& word : words) {
    consider(word);
    // Only the first '=' splits: "--db=../x" also considers "../x", and "NAME=path" considers
    // "path".
    if (const std::size_t eq = word.find('='); eq != std::string::npos) consider(std::string_view(word).substr(eq + 1));
  }
  return out;
}

bool looks_like_program(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Any one of the three execute bits is enough.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  if (named_like_script(file)) return true;
  // The file is opened only when neither its mode nor its name has decided, and at most two bytes
  // are read.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  auto head = support::read_up_to(fd.get(), 2);
  // A read failure or a file shorter than two bytes yields false.
  return head && *head == "#!";
}

// Writable itself, or through a directory on its way that could take
// another file (or directory) in its place.
bool changeable(const fs::path& file) {
  // Any writable directory on the way up counts too, because there the file or a directory above
  // it could be replaced.
  if (::access(file.c_str(), W_OK) == 0) return true;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::access(dir.c_str(), W_OK) == 0) return true;
    // The parent of "/" is "/" itself, so without this break an absolute path would loop forever;
    // a relative path ends when parent_path becomes empty.
    if (dir == dir.root_path()) break;
  }
  return false;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  // When canonical fails (for example, a missing file), the path is used as given.
  return ec ? path : out;
}

}  // namespace

std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    // Blanks and operators end a word. Quote characters and backslashes are dropped, but the text
    // around them stays in one word: `'a b'` gives "a" and "b", and `"x"y` gives "xy".
    if (std::string_view(" \t\r\n;&|()<>`").find(c) != std::string_view::npos) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c != '\'' && c != '"' && c != '\\') {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool named_like_script(const fs::path& file) {
  const std::string extension = support::ascii::lower(file.extension().string());
  return std::find(kScriptExtensions.begin(), kScriptExtensions.end(), extension) != kScriptExtensions.end();
}

std::vector<std::string> hook_words(const ResolvedHook& hook) {
  std::string command = hook.command;
  // The root is filled in before splitting, so a root path that contains blanks splits into
  // several words.
  for (auto name : kRootVariables) replace_all(command, name, hook.root.str());
  std::vector<std::string> words = shell_words(command);
  // Without a home directory, `~`, `$HOME` and `${HOME}` stay as written.
  if (auto home = support::home_dir()) {
    for (auto& word : words) {
      // Only a leading "~" or "~/" expands, and the "/" is kept, so "~/x" becomes home + "/x";
      // "~user" stays unchanged.
      if (word == "~" || word.starts_with("~/")) word = *home + word.substr(1);
      replace_all(word, "${HOME}", *home);
      replace_all(word, "$HOME", *home);
    }
  }
  return words;
}

// Hook words are resolved against the plugin root as the start directory.
std::vector<fs::path> named_files(const ResolvedHook& hook) { return files_named(hook_words(hook), hook.root.str()); }

std::vector<fs::path> named_files(const McpTransport& transport, const fs::path& cwd) {
  const auto* stdio = std::get_if<McpTransport::Stdio>(&transport.kind);
  // Only stdio servers have a local program; other transports name no files.
  if (stdio == nullptr) return {};
  std::vector<std::string> words{stdio->command};
  words.insert(words.end(), stdio->args.begin(), stdio->args.end());
  return files_named(words, cwd);
}

bool pinnable(const fs::path& file, const fs::path& vesk_home) {
  if (!looks_like_program(file)) return false;
  const fs::path real = canonical_or_same(file);
  const fs::path home = canonical_or_same(vesk_home);
  // A file is excluded only when both its resolved path and its resolved parent lie in vesk home.
  // An empty vesk_home excludes nothing.
  if (!vesk_home.empty() && paths::lexically_within(real, home) &&
      paths::lexically_within(canonical_or_same(file.parent_path()), home)) {
    return false;
  }
  // Both the named path and its resolved target are checked, so a writable place on either route
  // counts.
  return changeable(file) || changeable(real);
}

void pin_programs(ResolvedPlugin& plugin, const fs::path& vesk_home) {
  auto pin = [&](const std::vector<fs::path>& files) {
    FilePins pins;
    for (const auto& file : files) {
      // The key is the path as named, not as resolved; insert_or_assign keeps a single entry for a
      // file that is named twice.
      if (pinnable(file, vesk_home)) pins.insert_or_assign(file.string(), file_state(file));
    }
    return pins;
  };
  for (auto& hook : plugin.hooks) hook.pins = pin(named_files(hook));
  for (auto& server : plugin.mcp_servers) {
    // A server without its own root starts in the plugin root.
    server.pins = pin(named_files(server.transport, server.root.empty() ? plugin.root.str() : server.root));
  }
}

FilePins program_pins(const ResolvedPlugin& plugin) {
  FilePins out;
  // insert keeps the first state when two programs pin the same path.
  for (const auto& hook : plugin.hooks) out.insert(hook.pins.begin(), hook.pins.end());
  for (const auto& server : plugin.mcp_servers) out.insert(server.pins.begin(), server.pins.end());
  return out;
}

}  // namespace vesk::plugin
