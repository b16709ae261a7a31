// Tool ids may hold characters vendors refuse in a tool name (MCP ids have a
// colon) or be too long. ToolNames maps the ids of one request to wire-safe
// names (1-64 of [A-Za-z0-9_-]) and back; the body builders write every tool
// name through to_wire, and the wire client restores ids in the reply stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider-api/request.hpp"
#include "provider-api/stream_chunk.hpp"

namespace vesk::wire::tool_names {

// 1 to 64 bytes, each an ASCII letter, digit, underscore or hyphen.
bool is_wire_safe(std::string_view name);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

class ToolNames {
 public:
  // Depends only on the request: building it twice gives the same names.
  static ToolNames for_request(const provider_api::ModelRequest& request);

  // The id behind a wire name; any other name comes back unchanged.
  std::string to_id(std::string_view wire_name) const;
  // The wire name of an id of the request; unknown ids come back unchanged.
  std::string to_wire(std::string_view id) const;

  // True when every id of the request was already wire-safe.
  bool is_identity() const { return id_by_wire_.empty(); }

 private:
  std::unordered_map<std::string, std::string> wire_by_id_;
  std::unordered_map<std::string, std::string> id_by_wire_;
};

// Wraps a reply stream so that every ToolCallStart carries the tool id again.
provider_api::ChunkStreamPtr restore_tool_names(provider_api::ChunkStreamPtr inner, ToolNames names);

}  // namespace vesk::wire::tool_names
