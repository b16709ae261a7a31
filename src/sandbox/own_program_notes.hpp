// What the person is told when one of vesk's own programs (a hook, an MCP
// server) that ran inside the sandbox failed: what the program reported,
// what that suggests the sandbox kept from it, and the way through that
// works. The hook runner and the MCP client add these to their failures;
// OwnPrograms fills the context from the session's sandbox.
//
// Three rules hold for every note. It speaks of what the program said ("it
// reported …, which suggests …"), never as if vesk knew the cause. It says
// why the program ran confined (the word or place that decided it, as the
// listings say it) and offers only the ways through that undo what stood in
// its way: no network setting for a refused write, no "install its plugin
// under `$VESK_HOME/plugins`" for a plugin that is there. And the way
// through for a refused write never makes a place where programs keep code
// (a package cache, site-packages, a dot-directory of the home, the home
// itself, vesk's home, the system's directories) writable to every confined
// command: it names running the program as yourself instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/writable_roots.hpp"

namespace vesk::sandbox {

struct ConfinementReason;  // own_programs.hpp

// What a confined program is for a message: a hook, an MCP server of a
// plugin or of the project, or one an editor passed for its session.
enum class OwnProgramKind { hook, mcp_server, editor_server };

// What the notes need to know of where it ran.
struct NoteContext {
  bool network = false;                  // the sandbox let it reach the network
  std::optional<std::string> user_home;  // the person's home directory
  std::optional<std::string> vesk_home;  // vesk's home
  // Where it could write, each root with what its mounts keep read-only in
  // it (empty in a read-only sandbox); none when not known.
  std::optional<std::vector<WritableRoot>> writable = std::nullopt;
  // Why it ran confined, as the decision gave it (OwnPrograms::confinement):
  // the note names it, and offers only the ways through that undo it. None
  // when not known.
  const ConfinementReason* why = nullptr;
};

// The refusal of the sandbox a confined program that failed appears to have
// met, from what it said (its standard error, its output), with the setting
// or the way that lets it through; none when what it said shows none. A
// write is a refusal when the system said the file system is read-only, or
// denied a path the sandbox keeps read-only ("Permission denied").
std::optional<std::string> refusal_note(const NoteContext& context, OwnProgramKind kind, std::string_view said);

// The refusal it appears to have met, else where it ran, what it could reach
// there and, with the network off, the ways to give it the network.
std::string failure_note(const NoteContext& context, OwnProgramKind kind, std::string_view said);

// For a call of a running confined server that failed: a refused write, as
// refusal_note tells it, and, with the network off, what a missing network
// gives ("Connection refused" from a database on localhost, "Operation not
// permitted" on a socket); none otherwise.
std::optional<std::string> call_note(const NoteContext& context, OwnProgramKind kind, std::string_view said);

// Whether making `dir` a writable root would let confined commands plant
// code that programs run outside the sandbox load: a package cache or
// library directory, a dot-directory of the home, the home or one of its
// parents, vesk's home, a directory of the system.
bool holds_code_others_load(const std::string& dir, const NoteContext& context);

}  // namespace vesk::sandbox
