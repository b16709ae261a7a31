/*
 * Reads MCP server entries from parsed JSON, turns an entry into the transport the client connects
 * with and back again, and edits a .mcp.json document while keeping its other members.
 * read_mcp_file and read_server_map validate member by member and stop at the first bad value.
 * McpDocument::open pairs the parsed node with the servers read from it; the caller then changes
 * servers, and render rebuilds the text from the original members plus freshly written entries.
 * open_for_edit holds a directory lock in a shared_ptr that every copy of the document shares, and
 * save goes through the atomic writer, keeping an existing file's mode.
 */
#include "plugin/mcp_entries.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "plugin/component_files.hpp"
#include "support/atomic_file.hpp"
#include "support/file_lock.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"

namespace vesk::plugin {

namespace {

using support::json::Node;

// Lists names only, in the pairs' order, never values: env {TOKEN: secret} gives " (env: TOKEN)".
// No pairs gives an empty string, so the description ends at the command or url.
std::string list_suffix(std::string_view word, const NamedValues& pairs) {
  if (pairs.empty()) return {};
  std::string names;
  for (const auto& [name, value] : pairs) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt::format(" ({}: {})", word, names);
}

// Because the map is ordered, the pairs come out sorted by name.
NamedValues pairs_of(const std::map<std::string, std::string, std::less<>>& map) { return {map.begin(), map.end()}; }

// A name given twice keeps its last value: {H:1},{H:2} becomes {H:2}.
std::map<std::string, std::string, std::less<>> map_of(NamedValues pairs) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [name, value] : pairs) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

std::string wrong_type(std::string_view key, const Node& node, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", key, node.describe(), expected);
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> read_string_map(std::string_view key,
                                                                                           const Node& node) {
  // Every value must be a string, and a repeated key keeps its last value.
  if (!node.is_object()) return std::unexpected(wrong_type(key, node, "a map"));
  std::map<std::string, std::string, std::less<>> out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (!node[i].is_string()) return std::unexpected(wrong_type(key, node[i], "a string"));
    out.insert_or_assign(node.key(i), node[i].as_string());
  }
  return out;
}

std::expected<McpServerEntry, std::string> read_entry(const Node& node) {
  if (!node.is_object()) return std::unexpected(wrong_type("entry", node, "struct McpServerEntry"));
  McpServerEntry entry;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    const Node& value = node[i];
    // Unlike type, command and url do not accept null.
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
      if (!value.is_string()) return std::unexpected(wrong_type(key, value, "a string"));
      out = value.as_string();
      return {};
    };
    std::expected<void, std::string> read;
    // A null type resets to absent, which transport() reads as stdio.
    if (key == "type") {
      if (value.is_null()) {
        entry.type.reset();
      } else {
        read = text(entry.type.emplace());
      }
    } else if (key == "command") {
      read = text(entry.command);
    } else if (key == "url") {
      read = text(entry.url);
    } else if (key == "args") {
      // Type errors here return at once instead of going through read, and a repeated args key
      // replaces the earlier list rather than extending it.
      if (!value.is_array()) return std::unexpected(wrong_type(key, value, "a sequence"));
      entry.args.clear();
      for (const Node& arg : value.items()) {
        if (!arg.is_string()) return std::unexpected(wrong_type(key, arg, "a string"));
        entry.args.push_back(arg.as_string());
      }
    } else if (key == "env" || key == "headers") {
      auto map = read_string_map(key, value);
      if (!map) return std::unexpected(std::move(map.error()));
      (key == "env" ? entry.env : entry.headers) = std::move(*map);
    } else if (key == "disabled") {
      if (!value.is_boolean()) return std::unexpected(wrong_type(key, value, "a boolean"));
      entry.disabled = value.as_boolean();
    }
    // Keys other than these are ignored and do not survive a later render, as the round-trip test
    // shows with odd.
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return entry;
}

// Omits empty fields and a false disabled, so an entry read with "disabled":false renders without
// it; fields always appear in this fixed order, whatever the source order was.
nlohmann::ordered_json entry_json(const McpServerEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (entry.type) out["type"] = *entry.type;
  if (!entry.command.empty()) out["command"] = entry.command;
  if (!entry.args.empty()) out["args"] = entry.args;
  if (!entry.env.empty()) {
    out["env"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : entry.env) out["env"][name] = value;
  }
  if (!entry.url.empty()) out["url"] = entry.url;
  if (!entry.headers.empty()) {
    out["headers"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : entry.headers) out["headers"][name] = value;
  }
  if (entry.disabled) out["disabled"] = true;
  return out;
}

}  // namespace

// Stdio joins command and args with single spaces and no quoting, so the one arg "a b" reads the
// same as two args.
std::string McpTransport::describe() const {
  return std::visit(support::Overloaded{
                        [](const Stdio& s) {
                          std::string out = s.command;
                          for (const auto& arg : s.args) out += " " + arg;
                          return out + list_suffix("env", s.env);
                        },
                        [](const Http& h) { return fmt::format("http {}{}", h.url, list_suffix("headers", h.headers)); },
                        [](const Sse& s) { return fmt::format("sse {}{}", s.url, list_suffix("headers", s.headers)); },
                    },
                    kind);
}

std::optional<McpTransport> McpServerEntry::transport() const {
  // An absent type means stdio, and the comparison is case-sensitive, so "HTTP" yields nothing.
  const std::string_view kind = type ? std::string_view(*type) : "stdio";
  if (kind == "stdio") {
    // Fields belonging to other kinds, such as url on a stdio entry, are ignored; a missing
    // command here, or a missing url below, yields nothing.
    if (command.empty()) return std::nullopt;
    return McpTransport{McpTransport::Stdio{command, args, pairs_of(env)}};
  }
  if (kind == "http" || kind == "sse") {
    if (url.empty()) return std::nullopt;
    if (kind == "http") return McpTransport{McpTransport::Http{url, pairs_of(headers)}};
    return McpTransport{McpTransport::Sse{url, pairs_of(headers)}};
  }
  return std::nullopt;
}

// Sets type explicitly in every case, so a saved entry carries it even where stdio would be
// implied.
McpServerEntry McpServerEntry::from(McpTransport transport) {
  McpServerEntry entry;
  std::visit(support::Overloaded{
                 [&](McpTransport::Stdio& s) {
                   entry.type = "stdio";
                   entry.command = std::move(s.command);
                   entry.args = std::move(s.args);
                   entry.env = map_of(std::move(s.env));
                 },
                 [&](McpTransport::Http& h) {
                   entry.type = "http";
                   entry.url = std::move(h.url);
                   entry.headers = map_of(std::move(h.headers));
                 },
                 [&](McpTransport::Sse& s) {
                   entry.type = "sse";
                   entry.url = std::move(s.url);
                   entry.headers = map_of(std::move(s.headers));
                 },
             },
             transport.kind);
  return entry;
}

std::expected<McpServers, std::string> read_server_map(const Node& node) {
  if (!node.is_object()) return std::unexpected(wrong_type("mcpServers", node, "a map"));
  McpServers out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto entry = read_entry(node[i]);
    // Prefixes the server's name to the reader's message, e.g. "s: args: invalid type: ...,
    // expected a string".
    if (!entry) return std::unexpected(fmt::format("{}: {}", node.key(i), entry.error()));
    // A server named twice keeps its last entry.
    out.insert_or_assign(node.key(i), std::move(*entry));
  }
  return out;
}

std::expected<McpServers, std::string> read_mcp_file(const Node& node) {
  if (!node.is_object()) return std::unexpected(wrong_type("document", node, "struct McpFile"));
  McpServers out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    // Other top-level members are left for render() to copy. A repeated mcpServers keeps the last
    // one read, and a null one is an error because read_server_map needs an object.
    if (node.key(i) != "mcpServers") continue;
    auto servers = read_server_map(node[i]);
    if (!servers) return std::unexpected(std::move(servers.error()));
    out = std::move(*servers);
  }
  return out;
}

std::expected<McpDocument, PluginError> McpDocument::open(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // read, while a missing path opens as an empty document.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return McpDocument{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto node = parse_json_file(path, *text);
  if (!node) return std::unexpected(std::move(node.error()));
  auto servers = read_mcp_file(*node);
  if (!servers) return std::unexpected(PluginError::json(path.string(), servers.error()));
  // The whole parsed node is kept so that render can reproduce members this code does not
  // interpret.
  return McpDocument{std::move(*node), std::move(*servers), nullptr};
}

std::expected<McpDocument, PluginError> McpDocument::open_for_edit(const std::filesystem::path& path,
                                                                   bool create_directory) {
  const auto dir = path.parent_path();
  if (create_directory) {
    if (auto made = support::create_directories(dir, 0755); !made) {
      return std::unexpected(PluginError::write(dir.string(), made.error().message));
    }
  }
  std::shared_ptr<support::UniqueFd> held;
  std::error_code ec;
  // A missing directory skips both the lock and the sweep; open then finds no file and returns an
  // empty document.
  if (std::filesystem::is_directory(dir, ec)) {
    auto locked = support::lock_directory(dir);
    if (!locked) return std::unexpected(PluginError::read(dir.string(), "locking: " + locked.error().message()));
    // Shared so that copies of the document hold one lock, which is released when the last copy is
    // destroyed.
    held = std::make_shared<support::UniqueFd>(std::move(*locked));
    // Every save holds this lock, so a temporary file beside the document
    // now is one a killed vesk left behind.
    if (auto swept = support::remove_abandoned_temp_files(path); !swept) {
      // A failed sweep only logs a warning, and the edit goes ahead.
      support::logging::logger("vesk_plugin::mcp_entries")->warn("could not clear an abandoned write error={}", swept.error().message);
    }
  }
  // Read after locking, so the servers reflect any save that finished before the lock was taken.
  auto document = open(path);
  if (!document) return document;
  document->lock = std::move(held);
  return document;
}

const McpServerEntry* McpDocument::get(std::string_view name) const {
  auto it = servers.find(name);
  return it == servers.end() ? nullptr : &it->second;
}

bool McpDocument::remove(std::string_view name) {
  auto it = servers.find(name);
  if (it == servers.end()) return false;
  servers.erase(it);
  return true;
}

std::string McpDocument::render() const {
  nlohmann::ordered_json servers_json = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : servers) servers_json[name] = entry_json(entry);
  // Members are copied in order; a repeated key keeps its first place and last value.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // When mcpServers was among the original members, the next line overwrites it in its place;
  // otherwise it is appended last.
  for (std::size_t i = 0; i < document.size(); ++i) out[document.key(i)] = document[i].to_ordered();
  out["mcpServers"] = std::move(servers_json);
  // Uses a two-space indent and a trailing newline; servers appear sorted by name because
  // McpServers is an ordered map.
  return out.dump(2) + "\n";
}

std::expected<void, PluginError> McpDocument::save(const std::filesystem::path& path, bool through_links) const {
  // Its headers may hold a literal secret: a file its owner narrowed must
  // not come back wider.
  support::AtomicWriteOptions options;
  // With keep_or_umask, a new file gets 0666 less the umask (0644 under 022, 0600 under 077),
  // while a replaced file keeps its mode, as the mode test checks.
  options.mode = 0666;
  options.mode_rule = support::ModeRule::keep_or_umask;
  // A missing parent is made with mode 0755, which is what lets an empty opened document be saved
  // to sub/new.json.
  options.create_parent = true;
  options.parent_mode = 0755;
  options.through_links = through_links;
  if (auto written = support::write_atomically(path, render(), options); !written) {
    return std::unexpected(PluginError::write(path.string(), written.error().message));
  }
  return {};
}

}  // namespace vesk::plugin
