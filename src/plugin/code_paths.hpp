// Where the programs that vesk starts outside the sandbox (a plugin's hooks,
// stdio MCP servers) load their code from, so that confined commands see it
// read-only for as long as vesk runs: a trusted program then changes only
// through what the person sees (the write tools, their own editor).
//
// For each program: the files its command line names (with or without an
// extension, `#!` line or execute bit) and the directories they lie in; the
// files inside a shell command (`. tools/env.sh`); the package that
// `python -m` runs; every directory on its PATH where a program named
// without a `/` is looked up; the files its environment names (BASH_ENV,
// ENV, PYTHONPATH, NODE_PATH, a server's own variables); and a Python
// virtual environment any of those lie in, whole. A directory the sandbox
// must leave writable as a whole (the workspace itself, say) is replaced by
// what in it the program may load: the files named, the scripts beside them,
// the packages there.
//
// Not seen: a path a program builds while it runs.
#pragma once

#include <filesystem>
#include <vector>

namespace vesk::plugin {

struct ResolvedHook;
struct ResolvedMcpServer;
struct ResolvedPlugin;

// `directory` and `loads` are compared when covered sets are merged.
struct CodePath {
  std::filesystem::path path;  // absolute, lexically normal
  bool directory = false;
  // For a directory: what in it the program may load, protected one by one
  // where the directory cannot be protected whole.
  std::vector<std::filesystem::path> loads = {};
  bool operator==(const CodePath&) const = default;
};

std::vector<CodePath> code_paths(const ResolvedHook& hook);
// `plugin_root` is where the plugin lies; a server with no root of its own
// starts in the process's working directory.
std::vector<CodePath> code_paths(const ResolvedMcpServer& server, const std::filesystem::path& plugin_root);

// Every hook's and MCP server's, merged: a path once, its loads together.
std::vector<CodePath> code_paths(const ResolvedPlugin& plugin);
void merge_code_paths(std::vector<CodePath>& into, const std::vector<CodePath>& more);

}  // namespace vesk::plugin
