// Where a stdio MCP server an editor passes for its sessions starts when it
// runs as the person: an empty directory of vesk's own under its home, the
// same for every session. One that names a path relative to the session's
// directory, or that runs confined anyway, starts in the session's
// directory instead (cli/editor_sessions.cpp).
//
// Not the session's directory: a launcher finds code where it starts (`npx`
// a package in `node_modules`, `python -m` a module), and there a confined
// command could have planted it; starting there would make every editor
// server run inside the sandbox, without the network. Not vesk's home nor
// `/` either: what a server looks for where it starts (a `.env`, a name that
// was not in the session's directory) finds nothing here. vesk's home is
// read-only to every confined command, so nothing a confined command wrote
// can appear in it; whether the server then runs confined is the ordinary
// decision of sandbox::OwnPrograms, from its command line, environment and
// PATH program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vesk::cli {

// `<home>/editor-servers`, made when missing (owner read and search only, so
// that a server does not fill it by accident); an error when it cannot be
// made or is not a directory of this user's (a link included).
std::expected<std::filesystem::path, std::string> editor_server_dir(const std::filesystem::path& vesk_home);

}  // namespace vesk::cli
