// Tool ids may hold characters vendors refuse in a tool name (MCP ids have a
// colon) or be too long. ToolNames maps the ids of one request to wire-safe
// names (1-64 of [A-Za-z0-9_-]) and back; the body builders send
// wire_request(request), and the wire client restores ids in the reply stream.
#pragma once

#include <cstdint>
#include <memory>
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

// The request as the wire sees it: either `request` itself (every id already
// safe; nothing copied) or a copy with tool-spec and tool-call names replaced.
class WireRequest {
 public:
  explicit WireRequest(const provider_api::ModelRequest& request);
  const provider_api::ModelRequest& get() const { return copy_ ? *copy_ : *original_; }
  const provider_api::ModelRequest& operator*() const { return get(); }
  const provider_api::ModelRequest* operator->() const { return &get(); }
  bool copied() const { return copy_ != nullptr; }

 private:
  const provider_api::ModelRequest* original_;
  std::unique_ptr<provider_api::ModelRequest> copy_;
};

inline WireRequest wire_request(const provider_api::ModelRequest& request) { return WireRequest(request); }

// Wraps a reply stream so that every ToolCallStart carries the tool id again.
provider_api::ChunkStreamPtr restore_tool_names(provider_api::ChunkStreamPtr inner, ToolNames names);

}  // namespace vesk::wire::tool_names
