// SessionFactory: everything the editor server needs from its host, so that
// the server itself knows nothing of configuration, composition, stored
// sessions or sign-in. The `agent` command implements it; tests use fakes.
// Every operation may block (composition, disk, a vendor's sign-in); the
// server calls the blocking ones from worker threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>


#include "conversation/conversation.hpp"
#include "conversation/local_conversation.hpp"
#include "support/json_value.hpp"

namespace vesk::acp {

using NameValue = std::pair<std::string, std::string>;

// An MCP server as the client described it; nothing is checked here.
struct ClientMcpServer {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::vector<NameValue> env;
  };
  struct Http {
    std::string url;
    std::vector<NameValue> headers;
  };
  struct Sse {
    std::string url;
    std::vector<NameValue> headers;
  };
  std::string name;
  std::variant<Stdio, Http, Sse> transport;
};

// "stdio", "http" or "sse": what a log line may say of a server besides its name.
std::string_view transport_word(const ClientMcpServer& server);

// One stored session offered to the editor.
struct SessionListing {
  std::string id;
  std::string cwd;
  std::string title;
  std::string updated_at;
};

// One sign-in method offered to the editor.
struct AuthMethodDescriptor {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool signed_in = false;
  std::optional<std::string> detail;
};

using conversation::ConversationError;
using conversation::Opened;

// A session as the host opened it, and what vesk tells the editor's user as
// it opens (where each of the editor's servers runs), ahead of the session's
// own updates.
struct OpenedSession {
  Opened opened;
  std::vector<std::string> notices = {};
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;

  // Whether only the client's MCP servers may enter sessions.
  virtual bool client_only_mcp() const = 0;
  virtual std::expected<OpenedSession, ConversationError> open(const std::string& cwd,
                                                               std::vector<ClientMcpServer> mcp_servers) = 0;
  virtual std::expected<std::vector<SessionListing>, ConversationError> list(
      const std::optional<std::string>& cwd) = 0;
  virtual std::expected<OpenedSession, ConversationError> resume(const std::string& session_id, const std::string& cwd,
                                                                 std::vector<ClientMcpServer> mcp_servers) = 0;
  // Never fails: `initialize` carries the list, and an editor may take a
  // refused `initialize` for a dead agent. A host that cannot tell (its
  // composition failed) offers none, and says why when a session is opened.
  virtual std::vector<AuthMethodDescriptor> auth_methods() = 0;
  // `meta` is the request's `_meta` object, when it had one.
  virtual std::expected<void, ConversationError> authenticate(const std::string& method_id,
                                                              const std::optional<support::JsonValue>& meta) = 0;
};

}  // namespace vesk::acp
