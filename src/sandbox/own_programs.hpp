// Where the programs vesk starts on its own run: a plugin's hooks and stdio
// MCP servers. Code that a confined command could have written never runs
// outside the sandbox, so such a program runs confined, under the session's
// policy (its writable roots, protected paths and network), whenever what it
// runs may come from a writable root: it is defined by the project; its
// command line, the program PATH finds for it, or a value of its environment
// names a path inside a writable root; or it starts in one. Interpreters,
// build tools and package managers find code by rules of their own (a module
// beside a script, `node_modules` up the tree, a Makefile, `PATH`), so what
// it may load is not listed: where it starts and what it names decide.
//
// Anything else (a server of your own whose entry names nothing a confined
// command can write) runs as the person, which keeps it the network.
// `danger_full_access` confines nothing, so nothing here is confined either;
// `read_only` has no writable root, so nothing is.
//
// The hook runner and the MCP client ask at every start, so a narrowed
// sandbox or a new file on the way counts from the next start on.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/own_program_notes.hpp"
#include "sandbox/sandbox.hpp"
#include "support/process.hpp"

namespace vesk::sandbox {

// What is known of one program before it starts, besides its process
// description.
struct ProgramOrigin {
  // Defined by the project: the project's `.vesk/.mcp.json`, a plugin found
  // in the repository.
  bool from_project = false;
  // The words that may name files: its argv when empty, the words of a shell
  // command for a hook.
  std::vector<std::string> words = {};
};

// How it runs, and whether the sandbox confines it.
struct PlacedProgram {
  support::ProcessSpec spec;
  bool confined = false;
};

class OwnPrograms {
 public:
  // `session_dir` is where the session's commands run: its writable roots
  // are the ones that count.
  OwnPrograms(std::shared_ptr<const SandboxSwitch> sandbox, std::filesystem::path session_dir)
      : sandbox_(std::move(sandbox)), session_dir_(std::move(session_dir)) {}

  // Whether `spec` started as `origin` says must run confined now.
  bool must_confine(const support::ProcessSpec& spec, const ProgramOrigin& origin) const;

  // `spec` as it must start: as it is, or through the sandbox with its
  // environment, streams and working directory kept. Refused when it must
  // be confined and cannot be.
  std::expected<PlacedProgram, SandboxError> place(support::ProcessSpec spec, const ProgramOrigin& origin) const;

  // The notes of own_program_notes.hpp for a confined program that failed,
  // under the session's sandbox as it is now.
  std::optional<std::string> refusal_note(OwnProgramKind kind, std::string_view said) const;
  std::string failure_note(OwnProgramKind kind, std::string_view said) const;
  std::optional<std::string> call_note(OwnProgramKind kind, std::string_view said) const;
  NoteContext note_context() const;

 private:
  bool must_confine_in(const Sandbox& sandbox, const support::ProcessSpec& spec, const ProgramOrigin& origin) const;

  std::shared_ptr<const SandboxSwitch> sandbox_;
  std::filesystem::path session_dir_;
};

// Whether `path` (absolute, or relative to `cwd`) lies in one of `roots`, as
// written or once its links are followed.
bool lies_in_roots(const std::filesystem::path& path, const std::filesystem::path& cwd,
                   const std::vector<WritableRoot>& roots);

}  // namespace vesk::sandbox
