/*
 * Names a client MCP server's transport for log lines: stdio, http, or sse.
 */
#include "acp/session_factory.hpp"

namespace vesk::acp {

std::string_view transport_word(const ClientMcpServer& server) {
  switch (server.transport.index()) {
    case 0:
      return "stdio";
    case 1:
      return "http";
    default:
      return "sse";
  }
}

}  // namespace vesk::acp
