// What the end-to-end tests share: the variables vesk reads (removed from
// every child so the caller's environment cannot leak in), a temporary
// directory per test, and small file helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vesk::e2e {

inline const std::vector<std::string> kOwnVariables = {
    "VESK_HOME",          "VESK_LOG",          "VESK_PROVIDER",     "VESK_MODEL",         "VESK_REASONING_EFFORT",
    "VESK_SANDBOX",       "VESK_INSTRUCTIONS", "VESK_MEMORY_DIR",   "NO_COLOR",           "VESK_STARTUP_TRACE",
    "XAI_API_KEY",        "OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "XAI_BASE_URL",       "OPENAI_BASE_URL",
    "ANTHROPIC_BASE_URL", "OLLAMA_BASE_URL",   "CODEX_HOME",        "ZOZI_HOME",          "VESK_IMPORT",
    "BROWSER",
};

// The scripted vendor server's chat-completions route.
inline constexpr const char* kChatPath = "/v1/chat/completions";

// What the interactive session's input row starts with once it is up.
inline constexpr const char* kPromptMark = "┌ message";

// How long a case waits for vesk. Generous: the CI machine has two loaded cores.
inline constexpr std::chrono::seconds kDeadline{60};

// What a finished vesk left: its exit status and what it wrote on each stream.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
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

// Our environment without the variables vesk reads and those that `set`
// names, then `set`: for a vesk started by hand.
inline std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& own : kOwnVariables) drop = drop || name == own;
    for (const auto& [set_name, value] : set) drop = drop || name == set_name;
    if (!drop) out.push_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// Starts `<binary> -C <project> exec <args>` with standard input from
// /dev/null and the given standard output and error (left open here), in
// child_environment(set). -1 when it could not be started.
inline pid_t spawn_exec(const std::string& binary, const std::filesystem::path& project,
                        const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& set, int out_fd, int err_fd) {
  std::vector<std::string> env_text = child_environment(set);
  std::vector<std::string> argv_text = {binary, "-C", project.string(), "exec"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct Waited {
  int status = 0;          // as waitpid gives it
  bool timed_out = false;  // killed once `limit` had passed
};

// Waits for `pid` to end, for at most `limit`; then kills it and reaps it.
inline Waited wait_for(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Waited out;
  while (::waitpid(pid, &out.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &out.status, 0);
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace vesk::e2e
