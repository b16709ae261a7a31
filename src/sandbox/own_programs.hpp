// The boundary: code that a confined command of any vesk session could have
// written never runs outside the sandbox through a program vesk starts.
//
// Those programs are a plugin's hooks and stdio MCP servers. One runs
// confined, under the session's policy (its protected paths and network, its
// writable roots), whenever what it runs may come from a place where some
// session's confined commands write. A program the project defines (its
// `.vesk/.mcp.json`, a plugin found in the repository) always does. One of
// the person's own is decided by its entry as written:
//   - the words that name a program or a file, the text of `sh -c` wherever
//     it stands (`timeout 20 sh -c '…'`) and of `$(…)` included, with `$HOME`,
//     `~` and vesk's own variables filled in: one that names a path in such a
//     place confines;
//   - a word that may name a program or a file through what vesk cannot fill
//     (a variable whose value it does not know, a pattern, `$(…)` in a
//     command's place) confines too (command_reading.hpp says which);
//   - the program PATH finds for it, its environment, and where it starts.
// A word names a path wherever the text holds the path whole, whatever
// stands before it and whatever the path holds (named_places.hpp says how it
// is looked for). A path no reading of text can see is outside the boundary:
// one a script builds from pieces (`'/home/u/' + 'work/p'`) or reads from a
// file.
// What such a hook does when it runs is the person's, as any program they
// run: where `cd` takes it, what `xargs` or `$(…)` in its arguments hands
// on, the project's tools it runs (a Makefile there), a script's contents.
// No reading of words can tell what a script does with the workspace path
// every hook is handed. To have such a hook confined, define it in a plugin
// of the project: it runs inside the sandbox.
//
// The places are this session's writable roots, the configured ones, the
// temporary directories, and every directory vesk has run a session in (its
// workspace) whose commands could write there, read from vesk's own session
// records (each with the records whose removal ends it). Interpreters, build tools and package managers find
// code by rules of their own (a module beside a script, `node_modules` up the
// tree, a Makefile, `PATH`), so what a program may load is not listed: where
// it starts and what it names decide.
//
// Anything else (a server of your own whose entry names nothing a confined
// command can write) runs as the person, which keeps it the network.
// `danger_full_access` confines nothing, so nothing here is confined either.
// `read_only` confines as `workspace_write` would, under the read-only
// policy: a narrowed mode never gives less safety.
//
// Outside the boundary, because vesk cannot see it: a project installed in
// editable mode puts its code into every program of its language the person
// runs (a `.pth` in their own site-packages), vesk's own included.
//
// The hook runner and the MCP client ask at every start, so a narrowed
// sandbox or a new file on the way counts from the next start on.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/named_places.hpp"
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
  // More words that may name files, beside its command line.
  std::vector<std::string> words = {};
};

// Why a program runs confined: the rule that decided it and what met it.
struct ConfinementReason {
  enum class Rule {
    defined_by_project,  // the project (or an editor for it) defines it
    starts_in,           // its working directory, `path`, lies in a place
    names,               // a word of its command line names `path`, in a place
    environment_names,   // its variable `word` names `path`, in a place
    path_program,        // PATH finds its program at `path`, in a place
    unreadable_command,  // a word may name a program or file through `word`
    unreadable_records,  // where earlier sessions ran could not be read (`word`)
  };
  Rule rule = Rule::defined_by_project;
  std::string word = {};
  std::filesystem::path path = {};
  std::filesystem::path place = {};  // the writable place `path` lies in
  PlaceKind place_kind = PlaceKind::this_session;
  // For an earlier session's place: the records that make it count, whose
  // removal ends it.
  std::vector<std::filesystem::path> records = {};

  // One clause for the person: "its command line names /w/a/srv.py, which
  // lies in a directory where an earlier vesk session ran, /w/a", with the
  // way back for an earlier session's place: which records to remove.
  std::string reason() const;
};

// How it runs, and whether the sandbox confines it (and why).
struct PlacedProgram {
  support::ProcessSpec spec;
  bool confined = false;
  std::optional<ConfinementReason> why = {};
};

// A directory earlier vesk sessions ran in (their workspace), and the
// records of those sessions under vesk's home.
struct EarlierSessions {
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> records = {};
  // Whether a command of theirs could write there (asked only of a place a
  // decision meets); none: yes.
  std::function<bool()> commands_wrote = {};
};

// Where earlier vesk sessions ran, or why it cannot be told.
using SessionDirectories = std::function<std::expected<std::vector<EarlierSessions>, std::string>()>;

class OwnPrograms {
 public:
  // `session_dir` is where the session's commands run; `earlier` tells
  // where earlier sessions ran, asked only when a decision needs it (none:
  // only this session's places count).
  OwnPrograms(std::shared_ptr<const SandboxSwitch> sandbox, std::filesystem::path session_dir,
              SessionDirectories earlier = {})
      : sandbox_(std::move(sandbox)), session_dir_(std::move(session_dir)), earlier_(std::move(earlier)) {}

  // Whether `spec` started as `origin` says must run confined now.
  bool must_confine(const support::ProcessSpec& spec, const ProgramOrigin& origin) const;
  // Why it must, or none when it runs as it is.
  std::optional<ConfinementReason> confinement(const support::ProcessSpec& spec, const ProgramOrigin& origin) const;

  // `spec` as it must start: as it is, or through the sandbox with its
  // environment, streams and working directory kept. Refused when it must
  // be confined and cannot be.
  std::expected<PlacedProgram, SandboxError> place(support::ProcessSpec spec, const ProgramOrigin& origin) const;

  // The notes of own_program_notes.hpp for a confined program that failed,
  // under the session's sandbox as it is now; `why` is its placement's.
  std::optional<std::string> refusal_note(OwnProgramKind kind, std::string_view said,
                                          const ConfinementReason* why = nullptr) const;
  std::string failure_note(OwnProgramKind kind, std::string_view said, const ConfinementReason* why = nullptr) const;
  std::optional<std::string> call_note(OwnProgramKind kind, std::string_view said,
                                       const ConfinementReason* why = nullptr) const;
  NoteContext note_context() const;

 private:
  std::optional<ConfinementReason> confinement_in(const Sandbox& sandbox, const support::ProcessSpec& spec,
                                                  const ProgramOrigin& origin) const;

  std::shared_ptr<const SandboxSwitch> sandbox_;
  std::filesystem::path session_dir_;
  SessionDirectories earlier_;
};

// Whether `path` (absolute, or relative to `cwd`) lies in one of `roots`, as
// written or once its links are followed.
bool lies_in_roots(const std::filesystem::path& path, const std::filesystem::path& cwd,
                   const std::vector<WritableRoot>& roots);

}  // namespace vesk::sandbox
