/*
 * Maps the tool ids of one request to names of 1 to 64 bytes made only of ASCII letters, digits,
 * '_' and '-', and maps them back again. for_request gathers ids from the tool specs and then from
 * the conversation's tool calls. It keeps ids that are already safe as they are and rewrites the
 * rest one character at a time. When a rewrite is too long or already taken, it falls back to a
 * hashed suffix. Only rewritten ids get a reverse entry, so to_id and to_wire hand unknown or
 * unchanged names straight back, and RestoringStream applies to_id to the tool-call starts of a
 * reply stream.
 */
#include "wire/tool_names.hpp"

#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::wire::tool_names {

namespace {

using provider_api::ModelRequest;

constexpr std::size_t kMaxName = 64;

bool safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Ids in the order that decides who keeps a plain name: tool specs first,
// then tool calls in conversation order; first occurrence only.
std::vector<std::string_view> collect_ids(const ModelRequest& request) {
  std::vector<std::string_view> ids;
  std::unordered_set<std::string_view> seen;
  // The set holds views into the request, so the request must outlive the returned vector; a
  // repeated id keeps its first position only.
  auto add = [&](std::string_view id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& spec : request.tools) add(spec.name);
  for (const auto& message : request.messages) {
    for (const auto& block : message.content) {
      if (const auto* call = block.get_if<protocol::ToolCall>()) add(call->name);
    }
  }
  return ids;
}

// One character at a time: safe ASCII stays, ':' becomes "__", anything else
// (a non-ASCII character counts once, whatever its length) becomes '_'.
std::string candidate_of(std::string_view id) {
  // An empty id would give an empty name, which is not wire-safe, so it becomes a lone underscore.
  if (id.empty()) return "_";
  std::string out;
  out.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (safe_byte(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == ':') {
      out += "__";
      ++i;
    } else {
      out += '_';
      // The whole character is skipped, so "caf\xC3\xA9" gives "caf_", not "caf__"; a run of
      // invalid bytes is also skipped as one unit.
      auto decoded = support::utf8::decode_at(id, i);
      i += decoded ? decoded->length : support::utf8::invalid_run_length(id, i);
    }
  }
  return out;
}

std::string hashed_name(std::string_view id, const std::string& candidate,
                        const std::unordered_set<std::string>& in_use) {
  // The {:08x} format prints at least eight digits, so the first eight are always there,
  // zero-padded when the hash is small.
  std::string hex = fmt::format("{:08x}", fnv1a64(id));
  const std::string suffix = hex.substr(0, 8);
  for (std::uint32_t n = 0;; ++n) {
    std::string tail = n == 0 ? "_" + suffix : fmt::format("_{}{}", suffix, n);
    // Counter 0 gives a 9-byte tail, which keeps 55 bytes of the candidate; counter 1 adds a digit
    // and keeps 54. The loop ends because in_use is finite.
    std::size_t keep = std::min(candidate.size(), kMaxName - tail.size());
    std::string name = candidate.substr(0, keep) + tail;
    if (!in_use.contains(name)) return name;
  }
}

class RestoringStream final : public provider_api::ChunkStream {
 public:
  RestoringStream(provider_api::ChunkStreamPtr inner, ToolNames names)
      : inner_(std::move(inner)), names_(std::move(names)) {}

  std::optional<provider_api::StreamItem> next() override {
    auto item = inner_->next();
    // The end of the stream and errors pass through as they are, and of all the chunks only a
    // ToolCallStart has its name mapped back.
    if (item && *item) {
      if (auto* start = (*item)->get_if<provider_api::StreamChunk::ToolCallStart>()) {
        start->name = names_.to_id(start->name);
      }
    }
    return item;
  }

 private:
  provider_api::ChunkStreamPtr inner_;
  ToolNames names_;
};

}  // namespace

bool is_wire_safe(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    if (!safe_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

ToolNames ToolNames::for_request(const ModelRequest& request) {
  ToolNames names;
  const std::vector<std::string_view> ids = collect_ids(request);
  std::unordered_set<std::string> in_use;
  // Every safe id is reserved before any rewriting, so a rewrite never takes a literal id that
  // comes later: for "a:b" then "a__b", "a:b" gets "a__b_" plus its hash.
  for (std::string_view id : ids) {
    if (is_wire_safe(id)) in_use.emplace(id);
  }
  for (std::string_view id : ids) {
    if (is_wire_safe(id)) {
      // A safe id maps to itself and gets no reverse entry, which keeps is_identity true while
      // nothing has been rewritten.
      names.wire_by_id_.emplace(id, id);
      continue;
    }
    std::string name = candidate_of(id);
    if (name.size() > kMaxName || in_use.contains(name)) name = hashed_name(id, name, in_use);
    // Reserving each rewritten name sends any later id that rewrites to the same text to a hashed
    // name, e.g. "a.b" takes "a_b" and then "a b" gets "a_b_" plus its hash.
    in_use.insert(name);
    names.wire_by_id_.emplace(id, name);
    names.id_by_wire_.emplace(std::move(name), id);
  }
  return names;
}

std::string ToolNames::to_id(std::string_view wire_name) const {
  // The maps are keyed by std::string, so each lookup copies the name.
  auto it = id_by_wire_.find(std::string(wire_name));
  return it == id_by_wire_.end() ? std::string(wire_name) : it->second;
}

std::string ToolNames::to_wire(std::string_view id) const {
  auto it = wire_by_id_.find(std::string(id));
  return it == wire_by_id_.end() ? std::string(id) : it->second;
}

provider_api::ChunkStreamPtr restore_tool_names(provider_api::ChunkStreamPtr inner, ToolNames names) {
  return std::make_unique<RestoringStream>(std::move(inner), std::move(names));
}

}  // namespace vesk::wire::tool_names
