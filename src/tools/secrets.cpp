/*
 * Refuses a tool call when any word of any string in its arguments names a secret. scan_text
 * splits each string at separators and trims brackets and backquotes from each word. It asks
 * judge_name first, which looks only at the lowercased components. It then asks judge_secret_file,
 * which anchors the word at a home, vesk's home or the base directory and judges its location
 * lexically. Only for a possible store name, "environ" or a link does it also judge the realpath
 * result. The first refusal is written to the caller's slot and stops all further scanning.
 * SecretDirs, vesk's home lexically and canonically, is computed once per scanned string.
 */
#include "tools/secrets.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "home-layout/home_layout.hpp"
#include "support/ascii.hpp"
#include "support/entry_status.hpp"
#include "support/environment.hpp"
#include "support/utf8.hpp"
#include "tools/path_pieces.hpp"

namespace vesk::tools::secrets {

namespace {

namespace utf8 = vesk::support::utf8;

// The reason texts, placed after the offending word and before the fixed tail of the refusal.
constexpr std::string_view kCredentialFile = "a credential file";
constexpr std::string_view kPrivateKey = "a private key";
constexpr std::string_view kEnvironmentFile = "an environment file, which holds configured secrets";
constexpr std::string_view kCredentialDirectory = "under a credential directory";
constexpr std::string_view kOwnStore = "the harness's own credential store";
constexpr std::string_view kProcessEnvironment = "a process environment, which holds configured secrets";

// Compared with the whole lowercased last component, so "id_rsa" matches but "id_rsa.pub" does not
// match here.
constexpr std::array<std::string_view, 9> kCredentialNames = {".netrc",  "_netrc",  ".npmrc",   "id_rsa",    "id_dsa",
                                                              ".pgpass", ".pypirc", "id_ecdsa", "id_ed25519"};
// Compared with what follows the last dot of the name: "server.pem" gives "pem", and "Store.JKS",
// once lowercased, gives "jks".
constexpr std::array<std::string_view, 5> kKeyExtensions = {"keystore", "pem", "p12", "pfx", "jks"};
// A final extension from this list exempts an environment file: ".env.example" and ".env.dist"
// pass, but ".env.local" is refused.
constexpr std::array<std::string_view, 5> kSampleSuffixes = {"sample", "example", "template", "defaults", "dist"};
// Any component equal to one of these, not only the last, marks the path. "~/.awsome" passes
// because a component must equal ".aws" exactly.
constexpr std::array<std::string_view, 5> kCredentialDirs = {".ssh", ".aws", ".gnupg", ".kube", ".docker"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (std::string_view each : list) {
    if (word == each) return true;
  }
  return false;
}

// Word boundaries are decoded code points, including Unicode white space such as the ideographic
// space. ':' and '/' are not among them, so "host:~/.ssh/id_rsa" stays one word and is judged by
// its components.
bool is_separator(char32_t c) {
  return c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' || c == '=' || c == '|' || utf8::is_white_space(c);
}

// Stripped only from the ends of a word: "`~/.netrc`" becomes "~/.netrc" and "<.pgpass>)" becomes
// ".pgpass", while interior ones stay.
bool is_trimmed(char c) { return c == '(' || c == ')' || c == '<' || c == '>' || c == '`'; }

std::string_view trim_word(std::string_view word) {
  while (!word.empty() && is_trimmed(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trimmed(word.back())) word.remove_suffix(1);
  return word;
}

// Components for a prefix test: "/" marks an absolute path; "." is dropped
// except at the start, ".." is kept.
std::vector<std::string_view> prefix_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) {
    out.push_back("/");
  } else if (path == "." || path.starts_with("./")) {
    out.push_back(".");
  }
  const auto pieces = path_pieces(path, DotDot::kept);
  out.insert(out.end(), pieces.begin(), pieces.end());
  return out;
}

// The component is decoded lossily as UTF-8 and then lowered byte by byte with ascii::lower, so
// matches ignore ASCII case.
std::string lowercase(std::string_view component) {
  std::string decoded = utf8::decode_lossy(component);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // The Kelvin sign is the one character outside ASCII whose lower case is an ASCII letter.
    if (decoded.compare(i, 3, "\u212a") == 0) {
      out += 'k';
      i += 2;
      continue;
    }
    const char c = decoded[i];
    out += vesk::support::ascii::lower(c);
  }
  return out;
}

// Empty when there is no dot; for ".env" it gives "env", and for ".env.local" it gives "local".
std::string_view after_last_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Expands only "~/" and "$HOME/", and only with a known home. Without one the word is judged as
// written, and components such as ".ssh" still match.
std::string expand_home(std::string_view word, const Environment& env) {
  if (env.home_dir) {
    if (word.starts_with("~/")) return *env.home_dir + "/" + std::string(word.substr(2));
    if (word.starts_with("$HOME/")) return *env.home_dir + "/" + std::string(word.substr(6));
  }
  return std::string(word);
}

// The judgement of one path by its name and directories.
std::optional<std::string_view> judge_name(const std::string& path, const Environment& env) {
  // Every piece is lowercased before any comparison, so "ID_ED25519" and "Store.JKS" are caught
  // like their lower-case forms.
  std::vector<std::string> parts;
  for (std::string_view piece : path_pieces(path, DotDot::dropped)) parts.push_back(lowercase(piece));
  // A word that yields no pieces is never refused by name.
  if (parts.empty()) return std::nullopt;
  const std::string& name = parts.back();

  if (one_of(name, kCredentialNames)) return kCredentialFile;
  if (name.find('.') != std::string::npos && one_of(after_last_dot(name), kKeyExtensions)) return kPrivateKey;
  // ".env" itself, a name starting ".env." such as ".env.local", or one ending ".env" such as
  // "prod.env".
  const bool env_file = name == ".env" || (name.size() > 4 && (name.starts_with(".env.") || name.ends_with(".env")));
  if (env_file && !one_of(after_last_dot(name), kSampleSuffixes)) return kEnvironmentFile;
  // Every component is checked, so anything beneath a credential directory counts. ".config"
  // counts only when directly followed by "gcloud" or "gh", so "~/.config/other/gh" passes.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (one_of(parts[i], kCredentialDirs)) return kCredentialDirectory;
    if (parts[i] == ".config" && i + 1 < parts.size() && (parts[i + 1] == "gcloud" || parts[i + 1] == "gh")) {
      return kCredentialDirectory;
    }
  }
  // The name alone is not enough: the home-expanded path must start with vesk's home, component by
  // component. So "/tmp/credentials.json" and the relative "credentials.json" pass.
  if (name == vesk::home_layout::kCredentialsFile && env.vesk_home &&
      pieces_start_with(prefix_components(path), prefix_components(*env.vesk_home))) {
    return kOwnStore;
  }
  return std::nullopt;
}

// ---- vesk's own secrets and process environments, by canonical path ----

std::string lexical_absolute(std::string_view path) {
  // Joins the pieces, each after a slash; when none remain, the result is the root "/".
  std::string text;
  for (std::string_view piece : path_pieces(path, DotDot::climbs_to_top)) {
    text += '/';
    text += piece;
  }
  return text.empty() ? std::string("/") : text;
}

std::optional<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates its result, which is copied and freed. A missing
  // component or any other failure gives nothing.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The three characters that begin pattern syntax for fnmatch.
bool has_glob(std::string_view name) { return name.find_first_of("*?[") != std::string_view::npos; }

// Whether `name` is one of vesk's stores, directly in its home or in the
// home's MCP directory, or, written as a pattern itself ("*.json"), would take
// one in.
bool names_own_store(const std::string& name, bool in_mcp_dir) {
  namespace layout = vesk::home_layout;
  if (layout::is_own_secret_name(name, in_mcp_dir)) return true;
  if (!has_glob(name)) return false;
  // A pattern is tried against sample names: the store file that belongs in that directory and a
  // vendor auth file. FNM_PERIOD makes a leading dot match only when spelled out, so "*.json"
  // takes in "credentials.json".
  const std::string examples[] = {
      in_mcp_dir ? std::string(layout::kMcpClientsFile) : std::string(layout::kCredentialsFile),
      layout::vendor_auth_file("any")};
  for (const std::string& example : examples) {
    if (::fnmatch(name.c_str(), example.c_str(), FNM_PERIOD) == 0) return true;
  }
  return false;
}

struct SecretDirs {
  std::vector<std::string> homes;  // vesk's home, lexically and canonically
};

std::optional<std::string_view> judge_location(const std::string& path, const SecretDirs& dirs) {
  // A path without a slash is never judged here. For "/x" the parent is "/" rather than empty.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  const auto parts = path_pieces(path, DotDot::dropped);
  // Three or more pieces from "proc" to "environ": "/proc/1/task/1/environ" and "/proc/$$/environ"
  // are refused, and "/proc/self/status" passes.
  if (parts.size() >= 3 && parts.front() == "proc" && parts.back() == "environ") return kProcessEnvironment;
  // Parents are compared as whole strings with each recorded home and its MCP directory. A store
  // name one level deeper, such as under "sessions", passes.
  for (const std::string& home : dirs.homes) {
    if (parent == home && names_own_store(name, false)) return kOwnStore;
    if (parent == fmt::format("{}/{}", home, vesk::home_layout::kMcpDir) && names_own_store(name, true)) {
      return kOwnStore;
    }
  }
  return std::nullopt;
}

SecretDirs secret_dirs(const Environment& env) {
  SecretDirs dirs;
  // A relative vesk home records nothing, so no word is refused by location as a store. The
  // canonical form is added only when it differs from the lexical one, as when the home is reached
  // through a link.
  if (env.vesk_home && env.vesk_home->starts_with('/')) {
    dirs.homes.push_back(lexical_absolute(*env.vesk_home));
    if (auto real = canonical(*env.vesk_home); real && *real != dirs.homes.front()) dirs.homes.push_back(*real);
  }
  return dirs;
}

// Whether a file of this name could be one judge_location refuses. A path
// whose last component is neither such a name nor a link keeps its name once
// resolved, so it needs no resolving: that keeps a multi-megabyte argument,
// every word of which is judged, from costing a realpath a word.
bool could_name_secret(const std::string& name) {
  // True for "environ" and for any name names_own_store accepts in either directory, patterns
  // included.
  return name == "environ" || names_own_store(name, false) || names_own_store(name, true);
}

std::optional<std::string_view> judge_secret_file(std::string_view word, const Environment& env,
                                                  const SecretDirs& dirs) {
  std::string path;
  // Only the first matching prefix expands, since a filled path stops the rest. A prefix whose
  // directory is unknown leaves the word as written. "${HOME}/" and the VESK_HOME forms are
  // expanded only here, not in judge_name.
  auto expand = [&](std::string_view prefix, const std::optional<std::string>& dir) {
    if (!path.empty() || !dir || !word.starts_with(prefix)) return;
    path = *dir + "/" + std::string(word.substr(prefix.size()));
  };
  expand("~/", env.home_dir);
  expand("$HOME/", env.home_dir);
  expand("${HOME}/", env.home_dir);
  expand("$VESK_HOME/", env.vesk_home);
  expand("${VESK_HOME}/", env.vesk_home);
  if (path.empty()) path = std::string(word);
  // A relative word is joined to the base directory; without one, it cannot be located and passes
  // this check.
  if (!path.starts_with('/')) {
    if (!env.base_dir) return std::nullopt;
    path = *env.base_dir + "/" + path;
  }
  const std::string lexical = lexical_absolute(path);
  // The lexical judgement comes first, so a store named directly is refused even when it does not
  // exist, and without touching the file system.
  if (auto reason = judge_location(lexical, dirs)) return reason;
  if (!could_name_secret(lexical.substr(lexical.rfind('/') + 1)) && !support::entry_is_link(lexical))
    return std::nullopt;
  std::optional<std::string> real = canonical(lexical);
  if (!real) {
    // A name that does not exist (or a glob) in a directory that does.
    const std::size_t slash = lexical.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto dir = canonical(lexical.substr(0, slash))) real = *dir + lexical.substr(slash);
    }
  }
  // An unchanged canonical path was already judged lexically above, so only a different one is
  // judged again.
  if (real && *real != lexical) return judge_location(*real, dirs);
  return std::nullopt;
}

// A code point that fails to decode advances by one byte and stays part of the current word. Each
// word is judged when its separator is reached, and a filled slot ends both the loop and any
// further judging.
void scan_text(std::string_view text, std::optional<std::string>& slot, const Environment& env) {
  std::size_t pos = 0;
  std::size_t word_start = 0;
  const SecretDirs dirs = secret_dirs(env);
  auto judge = [&](std::size_t end) {
    if (slot) return;
    const std::string_view word = trim_word(text.substr(word_start, end - word_start));
    if (word.empty()) return;
    std::optional<std::string_view> reason = judge_name(expand_home(word, env), env);
    if (!reason) reason = judge_secret_file(word, env, dirs);
    if (reason) {
      slot = fmt::format("{}: {}. Reading credentials is refused; ask the person for what you need instead.", word,
                         *reason);
    }
  };
  while (pos < text.size() && !slot) {
    const auto decoded = utf8::decode_at(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_separator(decoded->code_point)) {
      judge(pos);
      word_start = pos + length;
    }
    pos += length;
  }
  // The last word has no separator after it, so it is judged at the end of the text.
  judge(text.size());
}

}  // namespace

// Without a given base, the current directory is used. If getcwd fails, base_dir stays empty and
// relative words pass the location checks.
Environment Environment::from_process(std::optional<std::string> base_dir) {
  Environment env;
  env.home_dir = vesk::support::home_dir();
  env.vesk_home = secrets::vesk_home();
  if (!base_dir) {
    if (char* cwd = ::getcwd(nullptr, 0)) {
      base_dir = std::string(cwd);
      std::free(cwd);
    }
  }
  env.base_dir = std::move(base_dir);
  return env;
}

std::optional<std::string> vesk_home() { return vesk::home_layout::vesk_home_dir(); }

void walk_strings(const nlohmann::ordered_json& value, std::optional<std::string>& slot, const Environment& env) {
  // Iterative, so arguments nested to any depth cannot exhaust the stack.
  std::vector<const nlohmann::ordered_json*> stack{&value};
  // A filled slot stops the walk, so only the first offending word is reported and later strings
  // are not scanned.
  while (!stack.empty() && !slot) {
    const nlohmann::ordered_json* node = stack.back();
    stack.pop_back();
    if (node->is_string()) {
      scan_text(node->get_ref<const std::string&>(), slot, env);
    } else if (node->is_array() || node->is_object()) {
      // Pushed in reverse so that they are scanned in document order.
      std::vector<const nlohmann::ordered_json*> children;
      // Iterating an object yields its values only, so keys are never pushed or scanned.
      for (const auto& child : *node) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
}

std::optional<std::string> check(const protocol::ToolCall& call, const Environment& env) {
  // Each call starts with an empty slot, so a refusal never carries over to the next call.
  std::optional<std::string> slot;
  walk_strings(*call.arguments, slot, env);
  return slot;
}

plugin_api::ToolGate credential_gate(Environment env) {
  // The environment is moved into the lambda and held by value, so every call is judged against
  // the directories known when the gate was made.
  return [env = std::move(env)](const protocol::ToolCall& call) { return check(call, env); };
}

}  // namespace vesk::tools::secrets
