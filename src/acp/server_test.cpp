// The server over a pair of pipes with a factory that hands out fake
// conversations: what an editor sees when a session opens.
#include "acp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/fake_conversation_test_util.hpp"

namespace vesk::acp {
namespace server_test {

class CommandsFactory final : public SessionFactory {
 public:
  explicit CommandsFactory(std::vector<conversation::PluginCommand> commands) : commands_(std::move(commands)) {}
  bool client_only_mcp() const override { return false; }
  std::expected<Opened, ConversationError> open(const std::string&, std::vector<ClientMcpServer>) override {
    auto [sender, receiver] = support::channel<conversation::Update>();
    senders_.push_back(std::move(sender));
    return Opened{.session_id = "s1",
                  .model = "m",
                  .models = {},
                  .sandbox_modes = {},
                  .conversation = std::make_shared<testing::RecordingConversation>(),
                  .updates = std::move(receiver),
                  .history = {},
                  .commands = commands_,
                  .lifetime = nullptr};
  }
  std::expected<std::vector<SessionListing>, ConversationError> list(const std::optional<std::string>&) override {
    return std::vector<SessionListing>{};
  }
  std::expected<Opened, ConversationError> resume(const std::string& id, const std::string& cwd,
                                                  std::vector<ClientMcpServer> servers) override {
    (void)id;
    return open(cwd, std::move(servers));
  }
  std::vector<AuthMethodDescriptor> auth_methods() override { return {}; }
  std::expected<void, ConversationError> authenticate(const std::string&,
                                                      const std::optional<support::JsonValue>&) override {
    return {};
  }

 private:
  std::vector<conversation::PluginCommand> commands_;
  std::vector<support::Sender<conversation::Update>> senders_;
};

// Runs the server on pipes, writes `input` and closes it; returns every line written.
std::vector<nlohmann::json> serve_lines(std::shared_ptr<SessionFactory> factory, const std::string& input) {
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
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  std::vector<nlohmann::json> lines;
  for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(bytes.substr(start, end - start)));
  }
  return lines;
}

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
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["sessionId"], "s1");
  EXPECT_EQ(announced[0]["update"]["availableCommands"],
            nlohmann::json::parse(R"([{"name":"review","description":"Review the change"},
                                      {"name":"deploy","description":"Ship it"}])"));
}

TEST(Server, ASessionWithoutCommandsAnnouncesNothing) {
  auto lines = serve_lines(std::make_shared<CommandsFactory>(std::vector<conversation::PluginCommand>{}), kOpen);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_NE(line.value("method", ""), "session/update") << line.dump();
}

}  // namespace server_test
}  // namespace vesk::acp
