// MCP servers as `.mcp.json` documents declare them: the entry, the transport
// an entry yields, its one-line description (part of every approval), and the
// editable document through which the program changes such a file while
// keeping everything else in it. The MCP client connects by McpTransport.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/plugin_error.hpp"
#include "support/json_node.hpp"
#include "support/unique_fd.hpp"

namespace vesk::plugin {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct McpTransport {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    NamedValues env;
    bool operator==(const Stdio&) const = default;
  };
  struct Http {
    std::string url;
    NamedValues headers;
    bool operator==(const Http&) const = default;
  };
  struct Sse {
    std::string url;
    NamedValues headers;
    bool operator==(const Sse&) const = default;
  };
  std::variant<Stdio, Http, Sse> kind;

  // One line; names of variables and headers only, never their values.
  std::string describe() const;
  bool operator==(const McpTransport&) const = default;
};

struct McpServerEntry {
  std::optional<std::string> type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  std::string url;
  std::map<std::string, std::string, std::less<>> headers;
  bool disabled = false;

  std::optional<McpTransport> transport() const;
  static McpServerEntry from(McpTransport transport);
  bool operator==(const McpServerEntry&) const = default;
};

using McpServers = std::map<std::string, McpServerEntry, std::less<>>;

// Reads a map from server name to entry; the text is the reader's complaint.
std::expected<McpServers, std::string> read_server_map(const support::json::Node& node);
// Reads a document: an object whose `mcpServers` (when present) is such a map.
std::expected<McpServers, std::string> read_mcp_file(const support::json::Node& node);

// A `.mcp.json` opened for one edit: open, change `servers`, save.
struct McpDocument {
  support::json::Node document = support::json::Node::object();
  McpServers servers;
  std::shared_ptr<support::UniqueFd> lock;

  static std::expected<McpDocument, PluginError> open(const std::filesystem::path& path);
  // open() for a read-modify-write: the file's directory stays locked until
  // the document goes, so two commands editing it at once both keep their
  // change. With `create_directory` a missing directory is made first (an
  // add); without, a missing directory means an empty document and no lock.
  static std::expected<McpDocument, PluginError> open_for_edit(const std::filesystem::path& path,
                                                               bool create_directory);
  const McpServerEntry* get(std::string_view name) const;
  bool remove(std::string_view name);
  // The whole text save() writes.
  std::string render() const;
  // Written through the atomic writer: a reader never sees half a file. A
  // link at the path is written through and stays (a person's dotfiles);
  // with `through_links` false it is replaced instead — for a document that
  // came with a repository, whose link may lead anywhere.
  std::expected<void, PluginError> save(const std::filesystem::path& path, bool through_links = true) const;
};

}  // namespace vesk::plugin
