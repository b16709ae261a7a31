// The server over a pair of pipes with a factory that hands out fake
// conversations: what an editor sees when a session opens.
#include "acp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/fake_conversation_test_util.hpp"

namespace vesk::acp {
namespace server_test {

// A fake factory whose every opened session has the id "s1" and the commands given here; resume
// ignores the id and opens a new session the same way.
class CommandsFactory final : public SessionFactory {
 public:
  explicit CommandsFactory(std::vector<conversation::PluginCommand> commands) : commands_(std::move(commands)) {}
  bool client_only_mcp() const override { return false; }
  std::expected<OpenedSession, ConversationError> open(const std::string&, std::vector<ClientMcpServer>) override {
    if (refusal) return std::unexpected(*refusal);
    // The factory keeps each sender and never sends on it, so the sessions it opens produce no
    // updates of their own.
    auto [sender, receiver] = support::channel<conversation::Update>();
    senders_.push_back(std::move(sender));
    auto conversation = std::make_shared<testing::RecordingConversation>();
    // Copied when the session opens, so `prompt_error` must be set before session/new.
    conversation->prompt_error = prompt_error;
    return OpenedSession{Opened{.session_id = "s1",
                                .model = "m",
                                .models = {},
                                .sandbox_modes = {},
                                .conversation = std::move(conversation),
                                .updates = std::move(receiver),
                                .history = {},
                                .commands = commands_,
                                .lifetime = nullptr}};
  }
  std::expected<std::vector<SessionListing>, ConversationError> list(const std::optional<std::string>&) override {
    if (refusal) return std::unexpected(*refusal);
    return std::vector<SessionListing>{};
  }
  std::expected<OpenedSession, ConversationError> resume(const std::string& id, const std::string& cwd,
                                                         std::vector<ClientMcpServer> servers) override {
    (void)id;
    return open(cwd, std::move(servers));
  }
  std::vector<AuthMethodDescriptor> auth_methods() override { return {}; }
  std::expected<void, ConversationError> authenticate(const std::string&,
                                                      const std::optional<support::JsonValue>&) override {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }

  // Set before serving: what opening, listing and signing in fail with, and
  // what every prompt of an opened session fails with.
  std::optional<ConversationError> refusal;
  // Unlike `refusal`, which is read on every call, this value only affects sessions opened after
  // it is set.
  std::optional<ConversationError> prompt_error;

 private:
  std::vector<conversation::PluginCommand> commands_;
  std::vector<support::Sender<conversation::Update>> senders_;
};

// The server on pipes, driven one request at a time as an editor would.
class Editor {
 public:
  explicit Editor(std::shared_ptr<SessionFactory> factory) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Closing the write end of the output after serve returns gives reply end of file, so reply
    // returns null instead of blocking.
    server_ = std::thread([this, factory = std::move(factory)] {
      (void)serve(factory, {.in_fd = in_[0], .out_fd = out_[1], .shutdown_grace = std::chrono::seconds(10)});
      ::close(out_[1]);
    });
  }
  // Closing the input's write end ends the server's input, so serve shuts down and the thread can
  // be joined.
  ~Editor() {
    ::close(in_[1]);
    server_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // Writes one request as a single JSON line.
  void send(int id, std::string_view method, const nlohmann::json& params) {
    const std::string line =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    (void)!::write(in_[1], line.data(), line.size());
  }
  // The reply to request `id`, skipping notifications; null when the output ended first.
  nlohmann::json reply(int id) {
    // Reads from the output pipe into `pending_` until a whole line is buffered; a short read or a
    // line split across reads waits for more input.
    for (;;) {
      const auto lf = pending_.find('\n');
      if (lf == std::string::npos) {
        char buffer[4096];
        const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
        if (n <= 0) return nullptr;
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      auto message = nlohmann::json::parse(pending_.substr(0, lf));
      pending_.erase(0, lf + 1);
      // Notifications, which have no id, and replies to other ids are discarded.
      if (message.contains("id") && message["id"] == id) return message;
    }
  }
  nlohmann::json ask(int id, std::string_view method, const nlohmann::json& params) {
    send(id, method, params);
    return reply(id);
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread server_;
  std::string pending_;
};

// Runs the server on pipes, writes `input` and closes it; returns every line written.
std::vector<nlohmann::json> serve_lines(std::shared_ptr<SessionFactory> factory, const std::string& input) {
  // Writes the whole input and closes it, so the server handles every line, meets end of file and
  // shuts down.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  std::thread server([&] {
    (void)serve(factory, {.in_fd = in[0], .out_fd = out[1], .shutdown_grace = std::chrono::seconds(10)});
    ::close(out[1]);
  });
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string bytes;
  char buffer[4096];
  // The output is drained before join; joining first could block forever if the server filled the
  // pipe's buffer.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  std::vector<nlohmann::json> lines;
  // Each newline-ended line is parsed as one message; trailing bytes without a newline are
  // ignored.
  for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(bytes.substr(start, end - start)));
  }
  return lines;
}

// Initializes with version 1, then opens a session in "/w" with no MCP servers.
const std::string kOpen =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{\"cwd\":\"/w\",\"mcpServers\":[]}}\n";

TEST(Server, ASessionWithCommandsAnnouncesThemOnce) {
  auto lines = serve_lines(std::make_shared<CommandsFactory>(std::vector<conversation::PluginCommand>{
                               {"review", "Review the change"}, {"deploy", "Ship it"}}),
                           kOpen);
  std::vector<nlohmann::json> announced;
  for (const auto& line : lines) {
    if (line.value("method", "") == "session/update" &&
        line["params"]["update"]["sessionUpdate"] == "available_commands_update") {
      announced.push_back(line["params"]);
    }
  }
  // The commands are announced exactly once, for session "s1", in their given order.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["sessionId"], "s1");
  EXPECT_EQ(announced[0]["update"]["availableCommands"],
            nlohmann::json::parse(R"([{"name":"review","description":"Review the change"},
                                      {"name":"deploy","description":"Ship it"}])"));
}

TEST(Server, ASessionWithoutCommandsAnnouncesNothing) {
  auto lines = serve_lines(std::make_shared<CommandsFactory>(std::vector<conversation::PluginCommand>{}), kOpen);
  // There must be replies at all, so the loop below checks something and the test cannot pass on
  // an empty output.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_NE(line.value("method", ""), "session/update") << line.dump();
}

// What the server refuses itself, in both versions, is the internal error
// with the reason as data; a refused option value is invalid parameters.
TEST(Server, RefusalsCarryTheirReasonAsDataOfTheProtocolsErrors) {
  struct Case {
    std::string name;
    std::optional<ConversationError> refusal;       // of the factory
    std::optional<ConversationError> prompt_error;  // of the session's conversation
    std::string method;
    std::string params;  // JSON
    int code;
    std::string data;
  };
  const std::optional<ConversationError> none;
  const ConversationError busy = ConversationError::failed("the session is being written by another process");
  const std::string prompt = R"("prompt":[{"type":"text","text":"hi"}])";
  const std::string opening = R"("cwd":"/w","mcpServers":[])";
  const std::vector<Case> cases = {
      {"a prompt to a session never opened", none, none, "session/prompt", R"({"sessionId":"no-such",)" + prompt + "}",
       -32603, "unknown session `no-such`"},
      {"an option of a session never opened", none, none, "session/set_config_option",
       R"({"sessionId":"no-such","configId":"model","value":"m"})", -32603, "unknown session `no-such`"},
      {"a failed turn", none, ConversationError::failed("the vendor said no"), "session/prompt",
       R"({"sessionId":"s1",)" + prompt + "}", -32603, "the vendor said no"},
      {"a session that has ended", none, ConversationError::session_ended(), "session/prompt",
       R"({"sessionId":"s1",)" + prompt + "}", -32603, "the agent is no longer reachable: the session ended"},
      {"a session that cannot be opened", busy, none, "session/new", "{" + opening + "}", -32603, busy.text()},
      {"a session that cannot be loaded", busy, none, "session/load", R"({"sessionId":"s1",)" + opening + "}", -32603,
       busy.text()},
      {"a list that cannot be read", busy, none, "session/list", "{}", -32603, busy.text()},
      {"a refused sign-in", ConversationError::failed("no such method"), none, "authenticate", R"({"methodId":"x"})",
       -32603, "no such method"},
      {"an option without a value", none, none, "session/set_config_option",
       R"({"sessionId":"s1","configId":"session_mode"})", -32602, "no session mode named"},
      {"an option whose value is null", none, none, "session/set_config_option",
       R"({"sessionId":"s1","configId":"approval_policy","value":null})", -32602, "no approval mode named"},
      {"a model option without a value", none, none, "session/set_config_option",
       R"({"sessionId":"s1","configId":"model"})", -32602, "no model named"},
  };
  // Every case runs under both protocol versions, with a fresh factory and server each time.
  for (const int version : {1, 2}) {
    for (const auto& c : cases) {
      if (version == 2 && c.method == "session/load") continue;  // version 2 has no such method
      SCOPED_TRACE(c.name + " in version " + std::to_string(version));
      auto factory = std::make_shared<CommandsFactory>(std::vector<conversation::PluginCommand>{});
      factory->prompt_error = c.prompt_error;
      Editor editor(factory);
      ASSERT_EQ(editor.ask(1, "initialize", {{"protocolVersion", version}})["result"]["protocolVersion"], version);
      // Session "s1" is opened before the refusal is set, so only the request under test fails.
      ASSERT_TRUE(
          editor.ask(2, "session/new", {{"cwd", "/w"}, {"mcpServers", nlohmann::json::array()}}).contains("result"));
      factory->refusal = c.refusal;
      // In version 2 the sign-in request goes by its version 2 name.
      const std::string method = version == 2 && c.method == "authenticate" ? "auth/login" : c.method;
      const auto refused = editor.ask(3, method, nlohmann::json::parse(c.params));
      ASSERT_TRUE(refused.contains("error")) << refused.dump();
      EXPECT_EQ(refused["error"]["code"], c.code);
      // Both error kinds carry the standard message; the reason is carried in `data`.
      EXPECT_EQ(refused["error"]["message"], c.code == -32603 ? "Internal error" : "Invalid params");
      EXPECT_EQ(refused["error"]["data"], c.data);
    }
  }
}

}  // namespace server_test
}  // namespace vesk::acp
