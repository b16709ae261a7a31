// What a person sees while the MCP servers start: the interactive session on
// a pseudo-terminal is up before a slow server answers, names the servers it
// still waits for, and takes their tools once they are ready; a prompt sent
// before then waits for them, saying so, and Esc lets go of it; a server that
// fails is shown failed, and what the start-up printed before the screen was
// taken is in the transcript too. `vesk exec` waits for a slow server,
// saying so, tells of a failed one in plain words with what the program last
// wrote, and of a wait cut short by Ctrl-C as cancelled.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interactive_fixture.hpp"
#include "support/process.hpp"
#include "terminal/test_vterm.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

using vesk::e2e::kChatPath;
using vesk::e2e::kPromptMark;

// A stdio MCP server that sleeps for the seconds in its first argument before
// it reads anything, then answers the handshake and lists one tool.
const std::string kSleepyPeer = python_mcp_server({
    .start = "time.sleep(float(sys.argv[1]))",
    .tools = R"([{"name": "echo", "description": "Says it back",
                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}])",
});

// The same, but waiting until the file in its first argument is there: as
// slow as the test wants, however slow the machine.
const std::string kHeldPeer = python_mcp_server({
    .start = "while not os.path.exists(sys.argv[1]): time.sleep(0.02)",
    .tools = R"([{"name": "echo", "description": "Says it back",
                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}])",
});

// A stdio MCP server that ends before it answers, saying why.
constexpr const char* kQuitter = "import sys\nprint('cannot open database', file=sys.stderr)\nsys.exit(3)\n";

class McpStartup : public vesk::e2e::InteractiveFixture {
 protected:
  void SetUp() override {
    InteractiveFixture::SetUp();
    // Long enough that only the servers' own pace decides when they are ready.
    std::ofstream(home_ / "config.toml", std::ios::app) << "\n[plugins]\nmcp_startup_timeout_millis = 60000\n";
    std::ofstream(dir_ / "sleepy.py") << kSleepyPeer;
    std::ofstream(dir_ / "held.py") << kHeldPeer;
    std::ofstream(dir_ / "quitter.py") << kQuitter;
  }

  // The user's .mcp.json with these servers (name, program, arguments).
  void servers(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& entries) {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [name, script, args] : entries) {
      nlohmann::ordered_json argv = {(dir_ / script).string()};
      for (const auto& arg : args) argv.push_back(arg);
      all[name] = {{"command", "python3"}, {"args", argv}};
    }
    std::ofstream(home_ / ".mcp.json") << nlohmann::ordered_json{{"mcpServers", all}}.dump();
  }

  // The number the banner gives for the tools; -1 when it shows none.
  int tool_count() const {
    std::smatch found;
    const std::string shown = vesk_->screen_text();
    if (!std::regex_search(shown, found, std::regex(R"(Tools \((\d+)\))"))) return -1;
    return std::stoi(found[1].str());
  }

  // `vesk exec "say done"` in the project, answered "done" by the model.
  vesk::support::RunOutput exec_say_done() {
    ModelReply reply;
    reply.parts = {text({"done"})};
    server_.enqueue_for(kChatPath, chat_completions_stream(reply));
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY, "exec", "say done"};
    spec.cwd = project_;
    spec.env_remove = vesk::e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 60s;
    auto ran = vesk::support::run(std::move(spec), "", limits);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? std::move(*ran) : vesk::support::RunOutput{};
  }

  std::string asked() const {
    std::string bodies;
    for (const auto& request : server_.requests()) {
      if (request.path == kChatPath) bodies += request.body;
    }
    return bodies;
  }
};

// The server is held until the first frame is on screen: that frame cannot
// have waited for it.
TEST_F(McpStartup, TheFirstFrameComesBeforeASlowServerWhoseToolsJoinOnceReady) {
  const std::filesystem::path go = dir_ / "go";
  servers({{"sleepy", "held.py", {go.string()}}});
  ModelReply reply;
  reply.parts = {text({"ok"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));

  launch({}, {});
  ASSERT_TRUE(vesk_->wait_for_text(kPromptMark, 60s)) << vesk_->screen_text();
  EXPECT_TRUE(vesk_->shows("starting MCP: sleepy")) << vesk_->screen_text();
  const int tools_at_first = tool_count();
  std::ofstream{go};

  EXPECT_TRUE(vesk_->wait_until(
      [](const auto& screen) { return screen.dump().find("starting MCP") == std::string::npos; }, 30s))
      << vesk_->screen_text();
  // The banner counts the server's tool once it is there.
  EXPECT_EQ(tool_count(), tools_at_first + 1) << vesk_->screen_text();
  vesk_->type("use the tool\r");
  expect_on_screen("ok");
  EXPECT_THAT(asked(), HasSubstr("local__sleepy__echo"));
  vesk_->type("\x04");
  ended();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The chat requests the scripted server got, in order.
std::vector<std::string> chat_bodies(const ScriptedServer& server) {
  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.path == kChatPath) bodies.push_back(request.body);
  }
  return bodies;
}

// A prompt sent while a server starts is held, and the person sees why,
// until the server is up: the model's first request carries its tools.
TEST_F(McpStartup, APromptTypedWhileAServerStartsWaitsForItsTools) {
  servers({{"sleepy", "sleepy.py", {"8"}}});
  ModelReply reply;
  reply.parts = {text({"answered with the tools"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));

  launch({}, {});
  ASSERT_TRUE(vesk_->wait_for_text(kPromptMark, 30s)) << vesk_->screen_text();
  ASSERT_TRUE(vesk_->shows("starting MCP: sleepy")) << vesk_->screen_text();
  vesk_->type("use the tool\r");
  expect_on_screen("waiting for MCP: sleepy");
  expect_on_screen("answered with the tools");
  const auto bodies = chat_bodies(server_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies.front(), HasSubstr("local__sleepy__echo"));
  vesk_->type("\x04");
  ended();
}

// Esc lets go of a prompt that waits for the servers: nothing reaches the
// model, and the next prompt, once they are up, is the first request.
TEST_F(McpStartup, EscapeCancelsAPromptWaitingForTheServers) {
  servers({{"sleepy", "sleepy.py", {"8"}}});
  ModelReply reply;
  reply.parts = {text({"answered with the tools"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));

  launch({}, {});
  ASSERT_TRUE(vesk_->wait_for_text(kPromptMark, 30s)) << vesk_->screen_text();
  vesk_->type("first\r");
  ASSERT_TRUE(vesk_->wait_for_text("waiting for MCP: sleepy")) << vesk_->screen_text();
  vesk_->type("\x1b");
  EXPECT_TRUE(vesk_->wait_until(
      [](const auto& screen) { return screen.dump().find("waiting for MCP") == std::string::npos; }, 30s))
      << vesk_->screen_text();
  EXPECT_TRUE(vesk_->wait_until(
      [](const auto& screen) { return screen.dump().find("starting MCP") == std::string::npos; }, 30s))
      << vesk_->screen_text();
  vesk_->type("second\r");
  expect_on_screen("answered with the tools");
  const auto bodies = chat_bodies(server_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies.front(), HasSubstr("second"));
  EXPECT_THAT(bodies.front(), HasSubstr("local__sleepy__echo"));
  vesk_->type("\x04");
  ended();
}

// Leaving while a server is still starting does not wait for it.
TEST_F(McpStartup, QuittingWhileAServerStartsEndsAtOnce) {
  servers({{"sleepy", "sleepy.py", {"60"}}});
  launch({}, {});
  ASSERT_TRUE(vesk_->wait_for_text("starting MCP: sleepy", 30s)) << vesk_->screen_text();
  const auto asked_to_end = std::chrono::steady_clock::now();
  vesk_->type("\x04");
  const auto status = ended();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - asked_to_end, 5s);
}

TEST_F(McpStartup, AServerThatFailsIsShownFailedWithItsReason) {
  servers({{"quitter", "quitter.py", {}}, {"sleepy", "sleepy.py", {"0"}}});
  launch({}, {});
  expect_on_screen(kPromptMark);
  expect_on_screen("MCP server `quitter` from plugin `local` failed");
  vesk_->type("/mcp\r");
  EXPECT_TRUE(vesk_->wait_until([](const auto& screen) {
    const std::string shown = screen.dump();
    return shown.find("failed —") != std::string::npos && shown.find("python3") != std::string::npos;
  }, 30s)) << vesk_->screen_text();
  // The failed server is not marked as in use; the one that started is.
  const std::string shown = vesk_->screen_text();
  for (std::string_view line : {std::string_view("quitter"), std::string_view("sleepy")}) {
    EXPECT_THAT(shown, HasSubstr(line));
  }
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("quitter ") != std::string::npos && line.find("failed —") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr("*"))) << line;
    }
    if (line.find("sleepy ") != std::string::npos && line.find("local") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("*")) << line;
    }
  }
  vesk_->type("\x1b");
  vesk_->type("\x04");
  ended();
}

// A project plugin with a program that has not been trusted: the notice
// printed before the screen was taken is in the transcript as well.
TEST_F(McpStartup, TheUntrustedPluginNoticeIsInTheTranscript) {
  const auto plugin = project_ / ".vesk/plugins/guard";
  std::filesystem::create_directories(plugin / "hooks");
  nlohmann::ordered_json hooks = {
      {"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "true"}}}}}}}}}};
  std::ofstream(plugin / "hooks/hooks.json") << hooks.dump();
  launch({}, {});
  expect_on_screen(kPromptMark);
  expect_on_screen("plugin `guard` is not trusted");
  expect_on_screen("vesk plugin trust guard");
  vesk_->type("\x04");
  ended();
}

// exec waits for a slow server before its first request, and says so.
TEST_F(McpStartup, ExecSendsASlowServersToolsInItsFirstRequest) {
  servers({{"sleepy", "sleepy.py", {"3"}}});
  const auto ran = exec_say_done();
  EXPECT_EQ(ran.status.code, 0) << ran.err.bytes;
  EXPECT_EQ(count_of(ran.err.bytes, "vesk: waiting for MCP: sleepy\n"), 1u) << ran.err.bytes;
  const auto bodies = chat_bodies(server_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies.front(), HasSubstr("local__sleepy__echo"));
}

// exec waits for the servers as before, and tells of one that failed in a
// line of its own words rather than as a log record.
TEST_F(McpStartup, ExecTellsOfAFailedServerInOnePlainLine) {
  servers({{"quitter", "quitter.py", {}}});
  const auto ran = exec_say_done();
  EXPECT_EQ(ran.status.code, 0) << ran.err.bytes;
  EXPECT_EQ(ran.out.bytes, "done\n");
  std::vector<std::string> about;
  std::istringstream lines(ran.err.bytes);
  for (std::string line; std::getline(lines, line);) {
    // A wait for it may be told first, on a machine slow enough to make one.
    if (line.find("quitter") != std::string::npos && !line.starts_with("vesk: waiting for MCP")) about.push_back(line);
  }
  ASSERT_EQ(about.size(), 1u) << ran.err.bytes;
  EXPECT_THAT(about.front(), ::testing::StartsWith("vesk: MCP server `quitter` from plugin `local` "));
  // How it ended and what it said, the program's words indented below.
  EXPECT_THAT(ran.err.bytes,
              HasSubstr("; it exited with status 3; its standard error ended with:\n  cannot open database\n"));
  EXPECT_THAT(ran.err.bytes, Not(HasSubstr("WARN")));
}

// Ctrl-C while exec waits for a server: the start is said to be cancelled,
// not to have had an answer.
TEST_F(McpStartup, ExecInterruptedWhileWaitingSaysTheStartWasCancelled) {
  servers({{"sleepy", "sleepy.py", {"60"}}});
  vesk::support::ProcessSpec spec;
  spec.argv = {VESK_BINARY, "exec", "say done"};
  spec.cwd = project_;
  spec.env_remove = vesk::e2e::kOwnVariables;
  spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
  spec.stdin_mode = vesk::support::Stdio::null;
  spec.stdout_mode = vesk::support::Stdio::null;
  spec.stderr_mode = vesk::support::Stdio::pipe;
  auto child = vesk::support::ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  std::string err;
  const auto read_until = [&](std::string_view wanted, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (err.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd fd{child->stderr_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child->stderr_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      err.append(chunk, static_cast<std::size_t>(n));
    }
    return err.find(wanted) != std::string::npos;
  };
  ASSERT_TRUE(read_until("vesk: waiting for MCP: sleepy", 30s)) << err;
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  read_until("\x04never", 20s);  // to the end of its output
  auto status = child->wait(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(status) << err;
  EXPECT_NE(status->code, 0) << err;
  EXPECT_THAT(err, HasSubstr("vesk: MCP server `sleepy` from plugin `local` did not start: cancelled\n")) << err;
  EXPECT_THAT(err, Not(HasSubstr("unusable"))) << err;
  EXPECT_TRUE(chat_bodies(server_).empty());
}

}  // namespace
