// What the end-to-end tests share: the variables vesk reads (removed from
// every child so the caller's environment cannot leak in), a temporary
// directory per test, and small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::e2e {

inline const std::vector<std::string> kOwnVariables = {
    "VESK_HOME",          "VESK_LOG",          "VESK_PROVIDER",     "VESK_MODEL",         "VESK_REASONING_EFFORT",
    "VESK_SANDBOX",       "VESK_INSTRUCTIONS", "VESK_MEMORY_DIR",   "NO_COLOR",           "VESK_STARTUP_TRACE",
    "XAI_API_KEY",        "OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "XAI_BASE_URL",       "OPENAI_BASE_URL",
    "ANTHROPIC_BASE_URL", "OLLAMA_BASE_URL",   "CODEX_HOME",        "ZOZI_HOME",          "VESK_IMPORT",
    "BROWSER",
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits, or 0 when the path does not exist.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh directory under the system's temporary directory; empty on failure.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The words that run a command with `dir` mounted read-only and the rest of
// the system as it is: a read-only home that holds even for root, whom file
// modes do not stop. Empty when bwrap cannot mount here.
// (bwrap by its full path: a pseudo-terminal's child is started without a
// search of PATH.)
inline std::vector<std::string> read_only_prefix(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  std::string bwrap;
  for (std::stringstream dirs(path != nullptr ? path : ""); std::getline(dirs, bwrap, ':');) {
    bwrap += "/bwrap";
    if (::access(bwrap.c_str(), X_OK) == 0) break;
    bwrap.clear();
  }
  if (bwrap.empty() || std::system((bwrap + " --dev-bind / / --ro-bind / /mnt true >/dev/null 2>&1").c_str()) != 0) {
    return {};
  }
  return {bwrap, "--dev-bind", "/", "/", "--ro-bind", dir.string(), dir.string(), "--"};
}

}  // namespace vesk::e2e
