// A scripted MCP server for tests: a small python3 program started as a real
// stdio child. Its mode word picks how it answers the handshake and the tools;
// it appends every line it receives to `received` in its working directory.
// In mode "hang" it answers nothing at all, in "hang_once" nothing in its
// first start and as "legacy" after; "deaf" answers `server/discover` as
// "legacy" does and nothing after, "listless" all but `tools/list`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/resolve.hpp"

namespace vesk::mcp::testing {

// Writes the peer program into `dir` and returns a server entry that runs it
// there in `mode`.
plugin::ResolvedMcpServer scripted_peer(const std::filesystem::path& dir, const std::string& mode,
                                        std::string name = "peer");
// The lines the peer received, in order (across all its starts).
std::vector<std::string> received_lines(const std::filesystem::path& dir);

}  // namespace vesk::mcp::testing
