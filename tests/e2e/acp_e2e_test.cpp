// `vesk agent stdio` end to end: the built binary as an editor's agent, fed
// raw JSON-RPC lines, with its model at the scripted vendor server. Covers
// the line discipline, a turn with a tool call and a permission request, a
// cancelled turn, listing, loading and resuming stored sessions (both
// protocol versions), the end of input while a command runs, the plugin
// commands announced to the editor and the editor's MCP servers.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_driver.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::acp_e2e {
namespace {

using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

using vesk::e2e::kChatPath;

class AcpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    // A .git directory at the project's top, as a repository would have.
    std::filesystem::create_directories(project_ / ".git");
    // Every test starts under the on_request approval policy; configure rewrites config.toml
    // whole, so calling it again drops any lines a test appended.
    configure("on_request");
  }
  void configure(const std::string& policy) {
    // base_url points at server_, so every model request the agent makes lands in
    // server_.requests().
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                         << "model = \"test-model\"\n"
                                         << "approval_policy = \"" << policy << "\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n"
                                         << "\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  std::unique_ptr<AcpChild> start(std::vector<std::string> args = {}, std::vector<std::string> launcher = {}) {
    // Variables listed in e2e::kOwnVariables are removed, so settings in the environment running
    // the tests do not reach the agent; the file credential store keeps keys in credentials.json
    // under VESK_HOME, where the key test reads them.
    return std::make_unique<AcpChild>(
        VESK_BINARY, project_,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}},
        e2e::kOwnVariables, std::move(args), std::move(launcher));
  }

  // initialize, then session/new in the project; the session id.
  std::string open(AcpChild& acp, int version = 1) {
    // Reads the reply to id 1000, so the caller must have sent initialize first.
    EXPECT_EQ(acp.result(1000)["protocolVersion"], version);
    acp.request(1001, "session/new", {{"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
    // Empty when session/new failed, which callers check with ASSERT_FALSE(session.empty()).
    return acp.result(1001).value("sessionId", "");
  }
  void initialize(AcpChild& acp, int version) {
    acp.request(1000, "initialize", {{"protocolVersion", version}, {"clientCapabilities", ordered_json::object()}});
  }

  // A session that asked "what is it?" and was answered "The answer is 42.",
  // stored by an editor server that has ended; its id.
  std::string a_stored_session() {
    // Queued before start, so the session's one chat request receives it.
    server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"The answer is 42."})));
    auto acp = start();
    initialize(*acp, 1);
    const std::string session = open(*acp);
    acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "what is it?"}}}}});
    EXPECT_EQ(acp->result(1)["stopReason"], "end_turn");
    // End of input ends the agent; exit code 0 after it means the stored session is left for the
    // caller to load.
    acp->close_stdin();
    auto status = acp->wait_exit(kWait);
    EXPECT_TRUE(status && status->code == 0) << acp->err();
    return session;
  }

  // Every rollout.jsonl under home_/sessions at any depth; empty when no session has been stored.
  std::vector<std::filesystem::path> rollouts() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(home_ / "sessions")) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") found.push_back(entry.path());
    }
    return found;
  }

  // One text part streamed as the given deltas: {"Hi", " there"} arrives as two chunks.
  static ModelReply text_reply(std::vector<std::string> deltas) {
    ModelReply reply;
    reply.parts = {text(std::move(deltas))};
    return reply;
  }

  ScriptedServer server_;
  // tmp_ is declared before dir_, so dir_ is initialized from a TempDir that already exists.
  vesk::test_support::TempDir tmp_{"vesk-acp"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
};

TEST_F(AcpE2e, BadLinesAreAnsweredAndTheConnectionStaysOpen) {
  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);

  struct Case {
    std::string name;
    std::string line;
    int code;
    ordered_json id;  // null: the error goes to id null
  };
  // (32 << 20) + 10 is 33,554,442 bytes of params, a line over 32 MiB; its error goes to id null
  // although the line names id 99.
  const std::string oversized = "{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"x\",\"params\":\"" +
                                std::string((std::size_t{32} << 20) + 10, 'a') + "\"}";
  // The codes are JSON-RPC's: -32700 parse error, -32600 invalid request, -32601 method not found,
  // -32602 invalid params.
  const std::vector<Case> cases = {
      {"not json", "{nope", -32700, nullptr},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", -32700, nullptr},
      {"batch", "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/list\"}]", -32600, nullptr},
      {"not an object", "42", -32600, nullptr},
      {"no jsonrpc", "{\"id\":3,\"method\":\"session/list\"}", -32600, 3},
      {"duplicate member", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"a\",\"method\":\"b\"}", -32600, 4},
      {"oversized line", oversized, -32600, nullptr},
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":\"five\",\"method\":\"no/such\"}", -32601, "five"},
      {"params that do not read", "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"session/prompt\",\"params\":{\"sessionId\":7}}",
       -32602, 6},
      {"duplicate member in params",
       "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"session/prompt\",\"params\":{\"sessionId\":\"a\",\"sessionId\":\"b\","
       "\"prompt\":[]}}",
       -32602, 8},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), -32700, nullptr},
  };
  std::size_t seen = acp->messages().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each line ends in CRLF and is followed by an empty line: an answer to the blank line would
    // be the next error found, or break the count checked at the end.
    acp->send_raw(c.line + "\r\n\n");
    std::size_t at = 0;
    // Searches only past the previous error, so each case is matched with its own reply.
    auto got = acp->wait_for([](const ordered_json& m) { return m.contains("error"); }, seen, &at);
    ASSERT_TRUE(got) << acp->err();
    EXPECT_EQ((*got)["error"]["code"], c.code) << got->dump();
    EXPECT_EQ((*got)["id"], c.id) << got->dump();
    // The next search starts after this reply: an error at index 7 makes the next case look from
    // 8.
    seen = at + 1;
  }
  // An unknown notification is ignored; a good request is still answered.
  acp->notify("no/such/notification", ordered_json::object());
  acp->request(10, "session/list", ordered_json::object());
  EXPECT_TRUE(acp->result(10).contains("sessions"));
  // Exactly one message since the last error: the notification went unanswered and the list
  // request got its result.
  EXPECT_EQ(acp->messages().size(), seen + 1);
  EXPECT_THAT(acp->bad_lines(), ::testing::IsEmpty());
}

TEST_F(AcpE2e, RequestsBeforeInitializeAndUnservedVersionsAreRefused) {
  auto acp = start();
  acp->request(1, "session/list", ordered_json::object());
  // Before initialize, even a known method is refused as an invalid request.
  EXPECT_EQ(acp->reply(1)["error"]["code"], -32600);
  acp->request(2, "initialize", {{"protocolVersion", 0}});
  auto refused = acp->reply(2);
  EXPECT_EQ(refused["error"]["code"], -32602);
  // The refusal's data names the versions served.
  EXPECT_THAT(refused["error"].value("data", ""), HasSubstr("1 and 2"));
  // A later version gets the newest one served; a repeated initialize keeps it.
  acp->request(3, "initialize", {{"protocolVersion", 7}});
  EXPECT_EQ(acp->result(3)["protocolVersion"], 2);
  acp->request(4, "initialize", {{"protocolVersion", 1}});
  EXPECT_EQ(acp->result(4)["protocolVersion"], 2);
}

TEST_F(AcpE2e, AWriteAskedForAndAllowedEndsTheTurnWithTheFileWritten) {
  ModelReply call;
  // The arguments arrive in two deltas, so the agent must join streamed fragments before it reads
  // the path and content.
  call.parts = {tool_call("call_1", "write_file", {"{\"path\":\"out.txt\",", "\"content\":\"hello\\n\"}"})};
  // Stopping for tool use makes the agent run the call and then ask the model again, which takes
  // the second queued reply.
  call.stop = ReplyStop::tool_use;
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Written."})));

  auto acp = start();
  initialize(*acp, 1);
  const std::string session = open(*acp);
  ASSERT_FALSE(session.empty()) << acp->err();
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "write it"}}}}});

  auto started = acp->wait_for(update_of("tool_call"));
  ASSERT_TRUE(started) << acp->err();
  const auto& update = (*started)["params"]["update"];
  EXPECT_EQ(update["toolCallId"], "call_1");
  EXPECT_EQ(update["kind"], "edit");
  EXPECT_EQ(update["status"], "in_progress");
  EXPECT_EQ(update["title"], "write_file: out.txt");
  // locations holds the path resolved against the project, not the relative out.txt the model
  // gave.
  EXPECT_EQ(update["locations"], ordered_json::array({{{"path", (project_ / "out.txt").string()}}}));

  auto asked = acp->wait_for([](const ordered_json& m) { return m.value("method", "") == "session/request_permission"; });
  ASSERT_TRUE(asked) << acp->err();
  EXPECT_EQ((*asked)["params"]["sessionId"], session);
  EXPECT_EQ((*asked)["params"]["toolCall"]["toolCallId"], "call_1");
  EXPECT_EQ((*asked)["params"]["options"],
            ordered_json::parse(R"([{"optionId":"allow","name":"Allow once","kind":"allow_once"},)"
                                R"({"optionId":"allow-always","name":"Allow for the rest of this session","kind":"allow_always"},)"
                                R"({"optionId":"deny","name":"Deny","kind":"reject_once"}])"));
  // Answers the agent's request with its own id; choosing allow lets this one write run.
  acp->send({{"jsonrpc", "2.0"},
             {"id", (*asked)["id"]},
             {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}}});

  // The prompt's result comes only after the permission answer, the write and the second model
  // reply.
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn");
  EXPECT_EQ(e2e::read_file(project_ / "out.txt"), "hello\n");
  auto finished = acp->wait_for(update_of("tool_call_update"));
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["params"]["update"]["status"], "completed");
  EXPECT_TRUE(acp->wait_for(update_of("agent_message_chunk")));
  EXPECT_THAT(acp->bad_lines(), ::testing::IsEmpty());
}

TEST_F(AcpE2e, SessionsOfAnEditorServerStartedInPlanModeBeginInPlanMode) {
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Planning."})));
  // --plan sets the mode for every session this agent process opens.
  auto acp = start({"--plan"});
  initialize(*acp, 1);
  const std::string session = open(*acp);
  ASSERT_FALSE(session.empty()) << acp->err();
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "plan it"}}}}});
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn");
  std::string asked;
  // Joins the bodies of all chat requests, so the check does not depend on which message carries
  // the plan text.
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) asked += request.body;
  }
  EXPECT_THAT(asked, HasSubstr("Plan mode is active."));
  // The plan file lives under VESK_HOME/plans, in a directory named after the session id.
  EXPECT_THAT(asked, HasSubstr((home_ / "plans").string() + "/" + session + "/plan.md"));
}

TEST_F(AcpE2e, ACancelledTurnAnswersCancelled) {
  // One content chunk and then a stalled stream: the turn stays open until cancelled, and chunked
  // framing lets the chunk reach the agent before the response ends.
  server_.enqueue_for(kChatPath, ScriptedResponse::sse({sse_event(
                                            R"({"id":"c","object":"chat.completion.chunk","model":"test-model","choices":[{"index":0,"delta":{"content":"thinking..."}}]})")})
                      .framing(Framing::chunked)
                      .stall());
  auto acp = start();
  initialize(*acp, 1);
  const std::string session = open(*acp);
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}});
  // Waiting for the chunk makes sure the turn is under way before the cancel is sent.
  ASSERT_TRUE(acp->wait_for(update_of("agent_message_chunk"))) << acp->err();
  acp->notify("session/cancel", {{"sessionId", session}});
  // The pending prompt is answered with stopReason cancelled, not with an error.
  EXPECT_EQ(acp->result(1)["stopReason"], "cancelled");
  // Cancelling an unknown session sends nothing.
  const std::size_t before = acp->messages().size();
  acp->notify("session/cancel", {{"sessionId", "nope"}});
  acp->request(2, "session/list", ordered_json::object());
  acp->result(2);
  // The list result is the only message added, so the cancel for an unknown session drew no reply.
  EXPECT_EQ(acp->messages().size(), before + 1);
}

TEST_F(AcpE2e, AStoredSessionIsListedLoadedWithItsHistoryAndContinued) {
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"The answer is 42."})));
  std::string session;
  {
    // The first agent lives in its own scope, so it has exited and been reaped before the second
    // starts on the same home.
    auto acp = start();
    initialize(*acp, 1);
    session = open(*acp);
    acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "what is it?"}}}}});
    EXPECT_EQ(acp->result(1)["stopReason"], "end_turn");
    // Filtering by the project's cwd lists only this session.
    acp->request(2, "session/list", {{"cwd", project_.string()}});
    auto listed = acp->result(2)["sessions"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["sessionId"], session);
    EXPECT_EQ(listed[0]["cwd"], project_.string());
    // Closing stdin lets the agent end on its own; code 0 means it ended cleanly with the session
    // stored.
    acp->close_stdin();
    auto status = acp->wait_exit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << acp->err();
  }

  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Still 42."})));
  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  // The session is found by its id, with a cwd other than the stored project's.
  acp->request(1, "session/load", {{"sessionId", session}, {"cwd", "/"}, {"mcpServers", ordered_json::array()}});
  std::size_t answered = 0;
  // answered receives the index of the load's reply, compared below with the replayed history.
  auto loaded = acp->result(1, &answered);
  EXPECT_TRUE(loaded.contains("configOptions"));
  std::size_t user_at = 0;
  std::size_t agent_at = 0;
  auto user = acp->wait_for(update_of("user_message_chunk"), 0, &user_at);
  auto agent = acp->wait_for(update_of("agent_message_chunk"), 0, &agent_at);
  ASSERT_TRUE(user && agent);
  EXPECT_EQ((*user)["params"]["update"]["content"]["text"], "what is it?");
  EXPECT_EQ((*agent)["params"]["update"]["content"]["text"], "The answer is 42.");
  // History replays the user's message before the agent's, and all of it before the load is
  // answered, so an editor holding the reply already has the whole history.
  EXPECT_LT(user_at, agent_at);
  EXPECT_LT(agent_at, answered);

  acp->request(2, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "sure?"}}}}});
  EXPECT_EQ(acp->result(2)["stopReason"], "end_turn");
  std::vector<RecordedRequest> chats;
  for (auto& r : server_.requests()) {
    if (r.path == kChatPath) chats.push_back(r);
  }
  ASSERT_EQ(chats.size(), 2u);
  // The second chat request carries the first answer, so the loaded history reached the model.
  EXPECT_THAT(chats[1].body, HasSubstr("The answer is 42."));

  // An empty id names no stored session.
  acp->request(3, "session/load", {{"sessionId", ""}, {"cwd", "/"}, {"mcpServers", ordered_json::array()}});
  // The error data quotes the id between backticks, so an empty id shows as nothing between them.
  EXPECT_EQ(acp->reply(3)["error"]["data"], "no session ``");
}

// A stored session whose project was moved loads in the directory the
// editor names, with its history, and records on in its own transcript.
TEST_F(AcpE2e, AStoredSessionWhoseDirectoryIsGoneLoadsWhereTheEditorSays) {
  std::string session;
  // a_stored_session runs the first agent to its exit, so the rollout is complete before the
  // project is moved.
  ASSERT_NO_FATAL_FAILURE(session = a_stored_session());
  const auto stored = rollouts();
  ASSERT_EQ(stored.size(), 1u);
  const auto renamed = dir_ / "project-renamed";
  // After the rename the stored project directory no longer exists.
  std::filesystem::rename(project_, renamed);
  std::filesystem::create_directories(dir_ / "elsewhere");
  // The next agent starts in elsewhere and the load names renamed as cwd, so neither is the stored
  // path.
  project_ = dir_ / "elsewhere";  // where the editor server runs now

  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Still 42."})));
  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  acp->request(1, "session/load",
               {{"sessionId", session}, {"cwd", renamed.string()}, {"mcpServers", ordered_json::array()}});
  EXPECT_TRUE(acp->result(1).contains("configOptions")) << acp->err();
  acp->request(2, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "sure?"}}}}});
  EXPECT_EQ(acp->result(2)["stopReason"], "end_turn") << acp->err();
  std::vector<RecordedRequest> chats;
  for (auto& r : server_.requests()) {
    if (r.path == kChatPath) chats.push_back(r);
  }
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_THAT(chats[1].body, HasSubstr("The answer is 42."));
  // The system prompt's environment block shows the cwd the editor named, in
  // environment_fragment's "cwd: " line.
  EXPECT_THAT(chats[1].body, HasSubstr("cwd: " + renamed.string()));
  // No new rollout appears: the turn is appended to the stored transcript, which now holds sure?.
  EXPECT_EQ(rollouts(), stored);
  EXPECT_THAT(e2e::read_file(stored.front()), HasSubstr("sure?"));
}

// Reading a stored session writes nothing: on a read-only home it loads with
// its history, and only a new turn, which must record itself, fails, naming
// the write.
TEST_F(AcpE2e, AStoredSessionLoadsFromAReadOnlyHome) {
  const auto read_only = e2e::read_only_prefix(home_);
  // An empty prefix means the read-only mount could not be set up here.
  if (read_only.empty()) GTEST_SKIP() << "bwrap cannot mount here";
  std::string session;
  ASSERT_NO_FATAL_FAILURE(session = a_stored_session());
  // What the listing would bring up to date, so that loading wants to write.
  for (const auto& log : rollouts()) std::filesystem::remove(log.parent_path() / "meta.json");

  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Still 42."})));
  // The read-only prefix wraps the binary, so this agent sees the home read-only while the fixture
  // wrote it normally.
  auto acp = start({}, read_only);
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  acp->request(1, "session/load", {{"sessionId", session}, {"cwd", "/"}, {"mcpServers", ordered_json::array()}});
  const auto loaded = acp->reply(1);
  // Loading must succeed although meta.json is missing and cannot be written back.
  ASSERT_FALSE(loaded.contains("error")) << loaded.dump();
  auto user = acp->wait_for(update_of("user_message_chunk"));
  auto agent = acp->wait_for(update_of("agent_message_chunk"));
  ASSERT_TRUE(user && agent) << acp->err();
  EXPECT_EQ((*user)["params"]["update"]["content"]["text"], "what is it?");
  EXPECT_EQ((*agent)["params"]["update"]["content"]["text"], "The answer is 42.");

  acp->request(2, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "sure?"}}}}});
  const auto refused = acp->reply(2);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  // The refusal names the rollout, what follows from it and the OS error text.
  EXPECT_THAT(refused["error"].value("data", ""),
              HasSubstr("rollout.jsonl: cannot be written, so this session can be read but not continued "
                        "(Read-only file system)"));
}

// A request vesk refuses is answered with the protocol's internal error,
// whose data says why.
TEST_F(AcpE2e, RefusalsAreInternalErrorsThatSayWhy) {
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"The answer is 42."})));
  // holder keeps its session open, so a second agent loading that session finds it written by
  // another process.
  auto holder = start();
  initialize(*holder, 1);
  const std::string session = open(*holder);
  holder->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  EXPECT_EQ(holder->result(1)["stopReason"], "end_turn");

  struct Case {
    std::string name;
    std::vector<std::string> launcher;
    std::string method;
    ordered_json params;
    std::string says;
  };
  std::vector<Case> cases = {
      {"a session another process writes",
       {},
       "session/load",
       {{"sessionId", session}, {"cwd", project_.string()}, {"mcpServers", ordered_json::array()}},
       "the session is being written by another process"},
      {"a prompt to a session never opened",
       {},
       "session/prompt",
       {{"sessionId", "no-such"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}},
       "unknown session `no-such`"},
  };
  const auto read_only = e2e::read_only_prefix(home_);
  // The read-only case is added only where the mount can be made.
  if (!read_only.empty()) {
    cases.push_back({"a home that cannot be written",
                     read_only,
                     "session/new",
                     {{"cwd", project_.string()}, {"mcpServers", ordered_json::array()}},
                     "Read-only file system"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acp = start({}, c.launcher);
    initialize(*acp, 1);
    ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
    acp->request(1, c.method, c.params);
    const auto refused = acp->reply(1);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    // Each refusal uses JSON-RPC's internal error code, with the reason in data.
    EXPECT_EQ(refused["error"]["code"], -32603) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "Internal error") << refused.dump();
    EXPECT_THAT(refused["error"].value("data", ""), HasSubstr(c.says)) << refused.dump();
    // Each agent ends before the next case, leaving holder as the only writer.
    acp->close_stdin();
    EXPECT_TRUE(acp->wait_exit(kWait));
  }
  holder->close_stdin();
  EXPECT_TRUE(holder->wait_exit(kWait));
}

TEST_F(AcpE2e, VersionTwoReportsStatesMessageIdsAndReplaysOnResume) {
  ModelReply first;
  // A reasoning part and a text part in two deltas, expected below as one thought chunk and two
  // message chunks.
  first.parts = {reasoning({"hm"}), text({"Hi", " there"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(first));
  auto acp = start();
  initialize(*acp, 2);
  const std::string session = open(*acp, 2);
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}});
  std::size_t answered = 0;
  // Under version 2 the prompt result is an empty object; the stop reason comes in the idle
  // state_update instead.
  EXPECT_EQ(acp->result(1, &answered), ordered_json::object());

  std::vector<std::string> lines;
  for (const auto& m : acp->messages()) {
    if (m.value("method", "") == "session/update") lines.push_back(m["params"]["update"].dump());
  }
  // messageId ties the chunks of one message together: both text chunks share 1-agent, while the
  // thought has 1-thought.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"sessionUpdate":"state_update","state":"running"})",
                       R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"},"messageId":"1-thought"})",
                       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"},"messageId":"1-agent"})",
                       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" there"},"messageId":"1-agent"})",
                       R"({"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"})",
                   }));

  // Resume without replayFrom sends no history; with it, the whole of it.
  const std::size_t before = acp->messages().size();
  acp->request(2, "session/resume", {{"sessionId", session}, {"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
  EXPECT_TRUE(acp->result(2).contains("configOptions"));
  // Only the resume result was added, so no history was replayed.
  EXPECT_EQ(acp->messages().size(), before + 1);
  acp->request(3, "session/resume",
               {{"sessionId", session}, {"cwd", project_.string()}, {"mcpServers", ordered_json::array()}, {"replayFrom", nullptr}});
  // resumed_at marks the second resume's reply; the replay lies between the first reply and this
  // one.
  std::size_t resumed_at = 0;
  acp->result(3, &resumed_at);
  std::vector<std::string> replayed;
  const auto all = acp->messages();
  // Index before is the first resume's reply, so the scan starts just after it.
  for (std::size_t i = before + 1; i < resumed_at; ++i) {
    if (all[i].value("method", "") == "session/update") replayed.push_back(all[i]["params"]["update"].dump());
  }
  // Replay sends whole messages, not chunks: the two text deltas come back joined as "Hi there",
  // and the thought is not replayed.
  EXPECT_EQ(replayed, (std::vector<std::string>{
                          R"({"sessionUpdate":"user_message","content":[{"type":"text","text":"hello"}],"messageId":"replay-0"})",
                          R"({"sessionUpdate":"agent_message","content":[{"type":"text","text":"Hi there"}],"messageId":"replay-1"})",
                      }));
}

// Whether any process still runs with this argument on its command line.
bool process_with_argument(const std::string& needle) {
  // Scans every process id; the NUL separators of the command line become spaces, so a needle
  // spanning two arguments, such as sleep and its duration, can match.
  for (const pid_t pid : process_ids()) {
    std::string cmdline = command_line_of("/proc/" + std::to_string(pid));
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    // A process that process_ended reports as ended does not count, even when its command line
    // matches.
    if (cmdline.find(needle) != std::string::npos && !process_ended(pid)) return true;
  }
  return false;
}

TEST_F(AcpE2e, EndOfInputOrAStopSignalDuringACommandEndsTheTurnAndLeavesNothingRunning) {
  // Under never the bash call runs without a permission request, which this test would never
  // answer.
  configure("never");
  struct Way {
    std::string name;
    int signal;  // 0: standard input closes
  };
  // Three runs in one fixture; each removes the sessions of the previous one so rollouts() finds
  // only its own.
  for (const Way& way : {Way{"end of input", 0}, Way{"SIGTERM", SIGTERM}, Way{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove_all(home_ / "sessions");
    // Unique, so that the check below finds only this run's command.
    const std::string marker = "60.0" + std::to_string(::getpid()) + std::to_string(way.signal);
    ModelReply call;
    call.parts = {tool_call("call_1", "bash", {"{\"command\":\"sleep " + marker + "\"}"})};
    call.stop = ReplyStop::tool_use;
    // Nothing more is scripted: the cancelled turn asks the model nothing else.
    server_.enqueue_for(kChatPath, chat_completions_stream(call));

    auto acp = start();
    initialize(*acp, 1);
    const std::string session = open(*acp);
    acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "sleep"}}}}});
    ASSERT_TRUE(acp->wait_for(update_of("tool_call"))) << acp->err();
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Seen once is enough: a second look may fall in the moment the process
    // replaces its program, when the kernel shows no arguments.
    bool running = false;
    // Polls every 20ms until the sleep shows up or kWait passes; the assignment in the condition
    // keeps the last result.
    while (!(running = process_with_argument("sleep " + marker)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running);

    // Timed from here, so the limit below covers only the shutdown.
    const auto stopped_at = std::chrono::steady_clock::now();
    if (way.signal == 0) {
      acp->close_stdin();
    } else {
      ::kill(acp->pid(), way.signal);
    }
    auto status = acp->wait_exit(kWait);
    ASSERT_TRUE(status);
    // Exit code 0: ending input or a stop signal during a command is an orderly shutdown.
    EXPECT_EQ(status->code, 0) << acp->err();
    // The grace is ten seconds; far less than the sleep either way.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);
    // Checked once, right after exit: the command must already be gone.
    EXPECT_FALSE(process_with_argument("sleep " + marker));

    const auto found = rollouts();
    ASSERT_EQ(found.size(), 1u);
    std::istringstream in(e2e::read_file(found.front()));
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last = line;
    }
    // The transcript's last non-empty record is turn_end, so the interrupted turn was closed in
    // the log.
    EXPECT_EQ(ordered_json::parse(last).value("kind", ""), "turn_end") << last;
  }
}

TEST_F(AcpE2e, TheEditorsMcpServersServeTheSessionOverHttpAndSse) {
  // One server over streamable HTTP, one over the older event stream; the
  // model calls a tool of each.
  auto answer = [](int id, const ordered_json& result) {
    return ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
  };
  // The initialize result both MCP servers send, naming the protocol version they support.
  const ordered_json modern = {{"supportedVersions", {"2026-07-28"}}};
  auto tools = [](const std::string& name) {
    return ordered_json{{"tools", {{{"name", name}, {"description", "Says it back"}}}}};
  };
  auto said = [](const std::string& text) {
    return ordered_json{{"content", {{{"type", "text"}, {"text", text}}}}};
  };
  ScriptedServer http;
  // Three plain responses queued for /mcp, one for each POST in turn.
  for (const auto& body : {answer(1, modern), answer(2, tools("echo")), answer(3, said("http gr\u00fc\u00dfe"))}) {
    http.enqueue_for("/mcp", ScriptedResponse::status(200, body));
  }
  ScriptedServer sse;
  // The stream first names the endpoint for POSTs, then releases each answer only after the server
  // has seen one more request, so no answer precedes the POST it answers.
  sse.enqueue_for("/sse", ScriptedResponse::sse({"event: endpoint\ndata: /messages?s=1\n\n"})
                              .await_requests(2)
                              .send(sse_event(answer(1, modern), "message"))
                              .await_requests(3)
                              .send(sse_event(answer(2, tools("shout"))))
                              .await_requests(4)
                              .send(sse_event(answer(3, said("SSE GR\u00dc\u00dfE"))))
                              .stall());
  // Each POST to the endpoint is only acknowledged with 202; the answers travel on the stream.
  for (int i = 0; i < 3; ++i) sse.enqueue_for("/messages", ScriptedResponse::status(202, ""));

  ModelReply call;
  // A tool's name is acp__, the server name from session/new, two underscores and the tool's own
  // name.
  call.parts = {tool_call("call_1", "acp__remote__echo", {"{\"text\":\"gr\u00fc\u00dfe\"}"}),
                tool_call("call_2", "acp__legacy__shout", {"{}"})};
  call.stop = ReplyStop::tool_use;
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Both said it."})));
  // Under never both tool calls run without a permission request.
  configure("never");

  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  acp->request(1001, "session/new",
               {{"cwd", project_.string()},
                {"mcpServers",
                 {{{"type", "http"}, {"name", "remote"}, {"url", http.base_url() + "/mcp"},
                   {"headers", {{{"name", "x-team"}, {"value", "blue"}}}}},
                  {{"type", "sse"}, {"name", "legacy"}, {"url", sse.base_url() + "/sse"}, {"headers", ordered_json::array()}}}}});
  const std::string session = acp->result(1001).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp->err();
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "say it"}}}}});
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn") << acp->err();

  std::vector<RecordedRequest> asked;
  for (auto& request : server_.requests()) {
    if (request.path == kChatPath) asked.push_back(std::move(request));
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_THAT(asked[0].body, HasSubstr("\"acp__remote__echo\""));
  EXPECT_THAT(asked[0].body, HasSubstr("\"acp__legacy__shout\""));
  // The second chat request carries both tool results, non-ASCII text intact.
  EXPECT_THAT(asked[1].body, HasSubstr("http gr\u00fc\u00dfe"));
  EXPECT_THAT(asked[1].body, HasSubstr("SSE GR\u00dc\u00dfE"));
  const auto posted = http.requests();
  ASSERT_EQ(posted.size(), 3u);
  // The header from session/new is sent with the third POST, the tool call.
  EXPECT_EQ(posted[2].header("x-team"), "blue");
  EXPECT_THAT(posted[2].body, HasSubstr("\"name\":\"echo\""));
  const auto found = rollouts();
  ASSERT_EQ(found.size(), 1u);
  // The tool results are also recorded in the session's transcript.
  EXPECT_THAT(e2e::read_file(found.front()), HasSubstr("SSE GR\u00dc\u00dfE"));
}

// An editor session can start background commands, and they end with it:
// the command's whole group is gone once the editor server has left.
// The editor hears of the same plugin rows the interface's /help lists: the
// commands and skills, a name clashing with a built-in command qualified,
// in table order, before the answer that opens the session.
TEST_F(AcpE2e, APluginsCommandsAreAnnouncedBeforeTheSessionOpens) {
  const auto plugin = project_ / ".vesk/plugins/team";
  std::filesystem::create_directories(plugin / "commands");
  std::filesystem::create_directories(plugin / "skills/lint");
  std::ofstream(plugin / "commands/review.md") << "---\ndescription: Review the staged change\n---\nReview it.\n";
  // help clashes with a built-in command, so it is announced as team:help.
  std::ofstream(plugin / "commands/help.md") << "---\ndescription: The team's conventions\n---\nExplain them.\n";
  // The skill is announced like a command, under the name its front matter gives.
  std::ofstream(plugin / "skills/lint/SKILL.md") << "---\nname: lint\ndescription: Lint the tree\n---\nLint.\n";

  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  acp->request(1001, "session/new", {{"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
  std::size_t answered = 0;
  const std::string session = acp->result(1001, &answered).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp->err();
  std::size_t announced = 0;
  auto update = acp->wait_for(update_of("available_commands_update"), 0, &announced);
  ASSERT_TRUE(update) << acp->err();
  // The announcement comes before the session/new reply, so the editor has the commands once the
  // session opens.
  EXPECT_LT(announced, answered);
  EXPECT_EQ((*update)["params"]["sessionId"], session);
  EXPECT_EQ((*update)["params"]["update"]["availableCommands"],
            (ordered_json{{{"name", "lint"}, {"description", "Lint the tree"}},
                          {{"name", "review"}, {"description", "Review the staged change"}},
                          {{"name", "team:help"}, {"description", "The team's conventions"}}}));
}

// A prompt naming an announced command runs it as the interface does: the
// model gets the command's body and the arguments, not the slash line. A
// slash line that names no command goes as it is.
TEST_F(AcpE2e, APromptNamingAPluginCommandSendsItsBody) {
  const auto plugin = project_ / ".vesk/plugins/team";
  std::filesystem::create_directories(plugin / "commands");
  std::ofstream(plugin / "commands/review.md")
      << "---\ndescription: Review the staged change\n---\nReview the staged change closely.\n";
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Reviewed."})));
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Literal."})));

  auto acp = start();
  initialize(*acp, 1);
  const std::string session = open(*acp);
  ASSERT_FALSE(session.empty()) << acp->err();
  // Leading spaces and a trailing newline around the slash line are allowed; security becomes the
  // command's argument.
  acp->request(1, "session/prompt",
               {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "  /review security\n"}}}}});
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn") << acp->err();
  acp->request(2, "session/prompt",
               {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "/usr/bin/env review"}}}}});
  EXPECT_EQ(acp->result(2)["stopReason"], "end_turn") << acp->err();

  std::vector<ordered_json> asked;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) asked.push_back(ordered_json::parse(request.body));
  }
  ASSERT_EQ(asked.size(), 2u);
  const auto said = [](const ordered_json& request) { return request["messages"].back()["content"][0]["text"]; };
  // The body keeps its own trailing newline, and two more newlines separate it from the argument.
  EXPECT_EQ(said(asked[0]), "Review the staged change closely.\n\n\nsecurity");
  EXPECT_EQ(said(asked[1]), "/usr/bin/env review");
}

// The session's first prompt waits for a slow MCP server the editor sent,
// so the model's first request carries its tools. The editor is told of the
// wait, naming the server, and of a server that failed and why, in plain
// messages of the session.
TEST_F(AcpE2e, TheFirstRequestCarriesASlowServersTools) {
  // A Python MCP server that sleeps three seconds before it serves, offering one echo tool.
  std::ofstream(dir_ / "sleepy.py") << python_mcp_server({
      .start = "time.sleep(3)",
      .tools = R"([{"name": "echo", "description": "Says it back"}])",
  });
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Here."})));
  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  // sleepy answers only after its three-second start; broken writes a coloured line to stderr and
  // exits 3 before answering initialize.
  acp->request(1001, "session/new",
               {{"cwd", project_.string()},
                {"mcpServers",
                 {{{"name", "sleepy"},
                   {"command", "python3"},
                   {"args", {(dir_ / "sleepy.py").string()}},
                   {"env", ordered_json::array()}},
                  {{"name", "broken"},
                   {"command", "sh"},
                   {"args", {"-c", "printf '\\033[31mcannot open database\\033[0m\\n' >&2; exit 3"}},
                   {"env", ordered_json::array()}}}}});
  const std::string session = acp->result(1001).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp->err();
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "use it"}}}}});
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn") << acp->err();
  // A plain agent message whose text starts with "vesk: " is a notice from the agent itself.
  const auto notice = [](const ordered_json& m) {
    if (m.value("method", "") != "session/update") return false;
    const auto& update = m["params"]["update"];
    return update.value("sessionUpdate", "") == "agent_message_chunk" &&
           update["content"].value("text", "").starts_with("vesk: ");
  };
  // Where each server starts is told as the session opens; the turn tells the rest.
  std::vector<std::string> notices;
  std::vector<std::string> starts;
  std::size_t at = 0;
  // A zero timeout takes only messages already received; the prompt result has arrived, so every
  // notice of the turn is there, and from moves past each one found.
  for (std::size_t from = 0; auto found = acp->wait_for(notice, from, &at, 0s); from = at + 1) {
    std::string text = (*found)["params"]["update"]["content"]["text"];
    (text.find("` starts in ") != std::string::npos ? starts : notices).push_back(std::move(text));
  }
  EXPECT_THAT(starts, ::testing::ElementsAre(::testing::StartsWith("vesk: MCP server `sleepy` starts in "),
                                             ::testing::StartsWith("vesk: MCP server `broken` starts in ")));
  // Besides the start notices, exactly two: the wait for MCP and broken's failure.
  EXPECT_EQ(notices.size(), 2u) << acp->err();
  // The failing server is done long before the slow one, unless the machine is slow.
  EXPECT_THAT(notices, ::testing::AnyOf(::testing::Contains("vesk: waiting for MCP: sleepy\n"),
                                        ::testing::Contains("vesk: waiting for MCP: sleepy, broken\n")));
  EXPECT_THAT(notices, ::testing::Contains(
                           "vesk: MCP server `broken` from plugin `acp` failed to initialize: the server closed its "
                           "connection before answering `initialize`; it exited with status 3; its standard error "
                           "ended with:\n  cannot open database\n"));
  // No escape byte reaches stderr either; the notice above shows the server's text without its
  // colour codes.
  EXPECT_THAT(acp->err(), Not(HasSubstr("\x1b"))) << acp->err();
  std::vector<std::string> asked;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) asked.push_back(request.body);
  }
  ASSERT_EQ(asked.size(), 1u);
  // The only chat request already lists sleepy's tool, so the turn waited for it.
  EXPECT_THAT(asked.front(), HasSubstr("\"acp__sleepy__echo\""));
}

// A server the editor sends may not take the name of a configured one, or
// the session would hold two under one name; a disabled one is out of the
// way, and under the client-only policy no configured server is installed.
TEST_F(AcpE2e, AClientServerNamedLikeAConfiguredOneIsRefused) {
  struct Case {
    std::string name;
    bool disabled;
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"merge", false, {}, true},
      {"merge with the configured one disabled", true, {}, false},
      {"client only", false, {"--mcp-policy", "client-only"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configured peer runs true; only its name matters here.
    ordered_json configured = {{"command", "true"}};
    if (c.disabled) configured["disabled"] = true;
    std::ofstream(home_ / ".mcp.json") << ordered_json{{"mcpServers", {{"peer", configured}}}}.dump();
    // Each case starts a new agent, which reads the .mcp.json just written.
    auto acp = start(c.args);
    initialize(*acp, 1);
    ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
    acp->request(1, "session/new",
                 {{"cwd", project_.string()},
                  {"mcpServers",
                   {{{"name", "peer"}, {"command", "true"}, {"args", ordered_json::array()}, {"env", ordered_json::array()}}}}});
    const ordered_json reply = acp->reply(1);
    if (c.refused) {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], -32603) << reply.dump();
      // The refusal names the clashing server and asks for one of the two to be renamed.
      EXPECT_EQ(reply["error"]["data"],
                "the client sent an MCP server named `peer`, but vesk already has one with that name configured; "
                "rename one of them");
    } else {
      EXPECT_TRUE(reply["result"].contains("sessionId")) << reply.dump() << acp->err();
    }
  }
}

TEST_F(AcpE2e, ABackgroundCommandRunsUntilTheEditorServerEnds) {
  configure("never");
  // Pid 4321 gives sleep 61.04321, a marker distinct from the end-of-input test's.
  const std::string marker = "61.0" + std::to_string(::getpid());
  ModelReply call;
  // The command starts two sleeps in one shell, one in the background and one in front, and waits;
  // both must be gone after the agent ends.
  call.parts = {tool_call("call_1", "bash",
                          {R"({"command":"sleep )" + marker + R"( & sleep )" + marker + R"(; wait","background":true})"})};
  call.stop = ReplyStop::tool_use;
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"Started."})));

  auto acp = start();
  initialize(*acp, 1);
  const std::string session = open(*acp);
  acp->request(1, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "start it"}}}}});
  EXPECT_EQ(acp->result(1)["stopReason"], "end_turn") << acp->err();
  std::string asked;
  // Joins every request body sent to the vendor, including the second chat request, which carries
  // the tool result.
  for (const auto& request : server_.requests()) asked += request.body;
  EXPECT_THAT(asked, HasSubstr("started command_1 in the background"));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Seen once is enough: a second look may fall in the moment the process
  // replaces its program, when the kernel shows no arguments.
  bool running = false;
  while (!(running = process_with_argument("sleep " + marker)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);

  // End of input ends the agent, which must take the command's whole group with it.
  acp->close_stdin();
  auto status = acp->wait_exit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << acp->err();
  const auto gone_by = std::chrono::steady_clock::now() + kWait;
  // The sleeps may take a moment to go after the agent exits, so this polls for up to kWait.
  while (process_with_argument("sleep " + marker) && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(process_with_argument("sleep " + marker));
}

TEST_F(AcpE2e, ASessionForAnotherProjectIsRootedThere) {
  configure("never");
  const auto other = dir_ / "other";
  // other gets a .git entry, as the project has.
  std::filesystem::create_directories(other / ".git");
  ModelReply call;
  call.parts = {tool_call("call_1", "write_file", {"{\"path\":\"made.txt\",\"content\":\"x\"}"})};
  call.stop = ReplyStop::tool_use;
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"made"})));

  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  // cwd names other, not the directory the agent was started in.
  acp->request(1, "session/new", {{"cwd", other.string()}, {"mcpServers", ordered_json::array()}});
  const std::string session = acp->result(1).value("sessionId", "");
  acp->request(2, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "make it"}}}}});
  EXPECT_EQ(acp->result(2)["stopReason"], "end_turn");
  // The relative made.txt is resolved against the session's cwd.
  EXPECT_TRUE(std::filesystem::exists(other / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(project_ / "made.txt"));
}

TEST_F(AcpE2e, AnApiKeyFromTheEditorIsStoredAndNeverLogged) {
  // env_key names the variable provider x takes its key from; with no key given, authenticate
  // reports none stored.
  std::ofstream(home_ / "config.toml", std::ios::app) << "env_key = \"VESK_TEST_KEY\"\n";
  // Built directly rather than through start to add trace logging, so a key written to any log
  // line would show in stderr.
  auto acp = std::make_unique<AcpChild>(
      VESK_BINARY, project_,
      std::vector<std::pair<std::string, std::string>>{{"HOME", (dir_ / "user").string()},
                                                       {"VESK_HOME", home_.string()},
                                                       {"VESK_CREDENTIAL_STORE", "file"},
                                                       {"VESK_LOG", "trace"}},
      e2e::kOwnVariables);
  initialize(*acp, 1);
  auto methods = acp->result(1000)["authMethods"];
  auto x = std::find_if(methods.begin(), methods.end(), [](const auto& m) { return m["id"] == "x"; });
  ASSERT_NE(x, methods.end()) << methods.dump();
  // _meta.signedIn reports whether a key is known for the method.
  EXPECT_EQ((*x)["_meta"]["signedIn"], false);
  acp->request(1, "authenticate", {{"methodId", "x"}});
  EXPECT_THAT(acp->reply(1)["error"].value("data", ""), HasSubstr("no VESK_TEST_KEY stored"));
  // The key travels in _meta.apiKey; 4711 is the part searched for in all output below.
  acp->request(2, "authenticate", {{"methodId", "x"}, {"_meta", {{"apiKey", "sk-very-secret-4711"}}}});
  EXPECT_EQ(acp->result(2), ordered_json::object());
  // A later initialize reports the stored key as signed in.
  acp->request(3, "initialize", {{"protocolVersion", 1}});
  methods = acp->result(3)["authMethods"];
  x = std::find_if(methods.begin(), methods.end(), [](const auto& m) { return m["id"] == "x"; });
  ASSERT_NE(x, methods.end());
  EXPECT_EQ((*x)["_meta"]["signedIn"], true);
  acp->close_stdin();
  ASSERT_TRUE(acp->wait_exit(kWait));
  // Neither stderr, written at trace level, nor any message may contain the key.
  EXPECT_THAT(acp->err(), Not(HasSubstr("4711")));
  for (const auto& m : acp->messages()) EXPECT_THAT(m.dump(), Not(HasSubstr("4711")));
}

TEST_F(AcpE2e, AuthenticatingARoutePersistsItUnlessAskedNotTo) {
  auto acp = start();
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  const std::string before = e2e::read_file(home_ / "config.toml");
  // With persist false the method is accepted and config.toml stays byte for byte the same.
  acp->request(1, "authenticate", {{"methodId", "x"}, {"_meta", {{"persist", false}}}});
  EXPECT_EQ(acp->result(1), ordered_json::object());
  EXPECT_EQ(e2e::read_file(home_ / "config.toml"), before);
  acp->request(2, "authenticate", {{"methodId", "nope"}});
  EXPECT_EQ(acp->reply(2)["error"]["data"], "unknown authentication method `nope`");
  // Authenticating ollama with persistence rewrites the provider line while keeping the x table.
  acp->request(3, "authenticate", {{"methodId", "ollama"}});
  EXPECT_EQ(acp->result(3), ordered_json::object());
  const std::string after = e2e::read_file(home_ / "config.toml");
  EXPECT_THAT(after, HasSubstr("provider = \"ollama\""));
  EXPECT_THAT(after, HasSubstr("[providers.x]"));
}

TEST_F(AcpE2e, ADirectoryOverrideDoesNotStopTheEditorServer) {
  // A directory override that names a provider not configured; initialize must still be answered.
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[[dir]]\nmatch = \"" << project_.string() << "\"\nprovider = \"nowhere\"\n";
  auto acp = start();
  initialize(*acp, 1);
  EXPECT_EQ(acp->result(1000)["protocolVersion"], 1);
}

TEST_F(AcpE2e, AFailedReadOfTheConnectionEndsWithItsReason) {
  // Standard input that cannot be read: a directory.
  support::ProcessSpec spec;
  // sh sends stdin from /, a directory, and then execs the agent; $0 is the binary, passed as the
  // word after the script.
  spec.argv = {"sh", "-c", "exec \"$0\" agent stdio < /", VESK_BINARY};
  spec.cwd = project_;
  spec.env_remove = e2e::kOwnVariables;
  spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto ran = support::run(std::move(spec), {}, limits);
  ASSERT_TRUE(ran.has_value());
  // Exit code 1 with the reason on stderr and nothing on stdout, since no message could be read.
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_THAT(ran->err.bytes, ::testing::HasSubstr("the ACP connection failed: "));
  EXPECT_EQ(ran->out.bytes, "");
}

// An editor that opens many sessions at once, while the vendor is slow to
// list its models: one listing serves them all, where each session used to
// hold a connection of its own until the answer came.
TEST_F(AcpE2e, SessionsOpenedTogetherShareOneListingOfTheModels) {
  // 40 sessions: one fetches the model list and the other 39 log that they wait for it.
  constexpr int kSessions = 40;
  // The vendor answers only once every session has asked: one has sent the
  // request, and each of the others says it waits for that listing.
  server_.enqueue_for("/v1/models", ScriptedResponse::status(200, R"({"object":"list","data":[{"id":"slow-model"}]})")
                                        .await_gate_before_head("all asked"));
  const std::filesystem::path loose = dir_ / "loose";
  std::filesystem::create_directories(loose);
  // env sets the log filter inside the wrapper, so each waiting session's debug line reaches
  // stderr.
  auto acp = start({}, {"env", "VESK_LOG=vesk_cli=debug"});
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1) << acp->err();
  for (int i = 0; i < kSessions; ++i) {
    acp->request(100 + i, "session/new", {{"cwd", loose.string()}, {"mcpServers", ordered_json::array()}});
  }
  const auto all_asked = [&] {
    const std::string said = acp->err();
    const std::string waiting = "waiting for the listing of models under way";
    int count = 0;
    for (auto at = said.find(waiting); at != std::string::npos; at = said.find(waiting, at + 1)) ++count;
    // Exactly kSessions - 1, here 39, waiting lines mean every other session joined the first
    // one's listing.
    return count == kSessions - 1;
  };
  EXPECT_TRUE(eventually(all_asked, std::chrono::minutes(3))) << acp->err();
  // Releases the held models response, which then answers every waiting session.
  server_.open("all asked");
  for (int i = 0; i < kSessions; ++i) {
    const ordered_json opened = acp->reply(100 + i);
    ASSERT_TRUE(opened.contains("result")) << "session " << i << ": " << opened.dump();
    EXPECT_THAT(opened["result"].dump(), HasSubstr("slow-model")) << "session " << i;
  }
  const auto requests = server_.requests();
  // Only one request reached /v1/models.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/v1/models"; }), 1);
}

// Sessions are never closed, so what an idle one holds is held for the life
// of the agent. Under a descriptor limit that allowed a few hundred sessions
// of old (1024, with room above it to raise to), every session opens and answers its prompt, and the idle ones hold
// no thread. The soft limit starts below what they need: the agent raises it.
TEST_F(AcpE2e, ManySessionsEachAnswerAPromptWithinADescriptorLimitAndHoldNoThreadWhileIdle) {
  constexpr int kSessions = 2000;
  // Prompts go out in a sliding window: prompt i is sent once prompt i - 25 is answered, so at
  // most 25 turns run together.
  constexpr int kAtOnce = 25;  // prompts in flight together
  const std::filesystem::path loose = dir_ / "loose";  // no repository: no git run per session
  std::filesystem::create_directories(loose);
  for (int i = 0; i < kSessions; ++i) server_.enqueue_for(kChatPath, chat_completions_stream(text_reply({"answered"})));

  // prlimit starts the agent with 1024 open files soft and 4096 hard; holding 2000 sessions needs
  // the agent to raise the soft limit.
  auto acp = start({}, {"prlimit", "--nofile=1024:4096", "--"});
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1) << acp->err();
  const int first_session = 10000;  // clear of initialize's id
  for (int i = 0; i < kSessions; ++i) {
    acp->request(first_session + i, "session/new", {{"cwd", loose.string()}, {"mcpServers", ordered_json::array()}});
  }
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    const ordered_json opened = acp->reply(first_session + i);
    ASSERT_TRUE(opened.contains("result")) << "session " << i << ": " << opened.dump();
    sessions.push_back(opened["result"].value("sessionId", ""));
  }

  auto answered = [&](int id) {
    return [id](const std::vector<ordered_json>& messages) {
      // Searches newest first, where a recent reply is likeliest to be.
      return std::any_of(messages.rbegin(), messages.rend(), [&](const ordered_json& m) {
        return m.contains("id") && m["id"] == id && !m.contains("method");
      });
    };
  };
  // Prompt ids follow the session ids: 12000 to 13999.
  const int first_prompt = first_session + kSessions;
  for (int i = 0; i < kSessions; ++i) {
    if (i >= kAtOnce) {
      ASSERT_TRUE(acp->wait_until(answered(first_prompt + i - kAtOnce))) << acp->err();
    }
    acp->request(first_prompt + i, "session/prompt",
                 {{"sessionId", sessions[i]}, {"prompt", {{{"type", "text"}, {"text", "ask"}}}}});
  }
  std::map<std::string, std::string> said;
  for (int i = 0; i < kSessions; ++i) {
    // A missing result gives an empty object and so an empty stopReason, failing with the reply
    // shown.
    EXPECT_EQ(acp->reply(first_prompt + i).value("result", ordered_json::object()).value("stopReason", ""), "end_turn")
        << "session " << i << ": " << acp->reply(first_prompt + i).dump();
  }
  for (const auto& m : acp->messages()) {
    // Joins each session's message chunks, keyed by the session id in params.
    if (update_of("agent_message_chunk")(m)) said[m["params"]["sessionId"]] += m["params"]["update"]["content"]["text"];
  }
  for (const auto& session : sessions) EXPECT_EQ(said[session], "answered") << session;

  // Every turn has ended; what still runs settles within the wait.
  std::size_t threads = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    // Counts the entries of /proc/<pid>/task, one per thread of the agent.
    threads = static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(acp->pid()) / "task"),
        std::filesystem::directory_iterator()));
    // Fewer than 10 threads for 2000 idle sessions shows none holds a thread; polling lets
    // finished turns wind down.
    if (threads < 10) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_LT(threads, 10u);
}

// A damaged plugin trust store does not stop an editor's sessions: they open
// with every plugin program withheld, the warning goes to standard error, and
// the file stays as it was.
TEST_F(AcpE2e, ADamagedPluginTrustStoreStillOpensSessions) {
  const std::filesystem::path store = home_ / "plugin-trust.json";
  // A JSON document cut off in the middle of a string.
  const std::string damaged = "{\"/w/.vesk/plugins/guard\": {\"name\": \"gua";
  std::ofstream(store) << damaged;
  auto acp = start();
  initialize(*acp, 1);
  // open has already used id 1001 for session/new, so the second request takes 1002.
  EXPECT_FALSE(open(*acp).empty());
  acp->request(1002, "session/new", {{"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
  const ordered_json second = acp->result(1002);
  EXPECT_TRUE(second.is_object() && !second.value("sessionId", "").empty()) << second.dump();
  const std::string warning = "vesk: the plugin trust store " + store.string() + " is damaged (";
  EXPECT_THAT(acp->err(), HasSubstr(warning));
  // find and rfind agree only when the warning appears once, although two sessions were opened.
  EXPECT_EQ(acp->err().find(warning), acp->err().rfind(warning)) << "warned more than once: " << acp->err();
  // The damaged store stays exactly as written.
  EXPECT_EQ(e2e::read_file(store), damaged);
}

// Six editor servers each store their own provider's key at the same moment,
// round after round: every key is kept.
TEST_F(AcpE2e, KeysStoredByManyEditorServersAtOnceAreAllKept) {
  constexpr int kServers = 6;
  constexpr int kRounds = 5;
  {
    std::ofstream config(home_ / "config.toml", std::ios::app);
    for (int i = 0; i < kServers; ++i) {
      // Providers p0 to p5, each taking its key from VESK_TEST_KEY_0 to VESK_TEST_KEY_5, all
      // served by server_.
      config << "\n[providers.p" << i << "]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
             << "wire = \"chat_completions\"\nenv_key = \"VESK_TEST_KEY_" << i << "\"\n";
    }
  }
  std::vector<std::unique_ptr<AcpChild>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(start());
    initialize(*servers.back(), 1);
  }
  for (auto& acp : servers) ASSERT_EQ(acp->result(1000)["protocolVersion"], 1);
  const std::filesystem::path file = home_ / "credentials.json";
  for (int round = 0; round < kRounds; ++round) {
    // Removed each round, so the file holds only this round's keys and a lost write leaves one
    // missing.
    std::filesystem::remove(file);
    const int id = 10 + round;
    for (int i = 0; i < kServers; ++i) {
      // All six requests go out before any reply is read, so the stores overlap; persist false
      // leaves config.toml alone while the key still goes to credentials.json.
      servers[i]->request(id, "authenticate",
                          {{"methodId", "p" + std::to_string(i)},
                           {"_meta", {{"apiKey", "sk-" + std::to_string(round) + "-" + std::to_string(i)}, {"persist", false}}}});
    }
    for (auto& acp : servers) EXPECT_EQ(acp->result(id), ordered_json::object());
    // Parsed without exceptions, so a torn file fails the ASSERT below instead of throwing.
    const auto stored = nlohmann::json::parse(e2e::read_file(file), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << e2e::read_file(file);
    for (int i = 0; i < kServers; ++i) {
      // In round 2, server 3's key must read sk-2-3 under VESK_TEST_KEY_3.
      EXPECT_EQ(stored.value("VESK_TEST_KEY_" + std::to_string(i), ""), "sk-" + std::to_string(round) + "-" + std::to_string(i))
          << "round " << round << ": " << stored.dump();
    }
  }
}


// A home whose plugins cannot be read still initializes, offering no sign-in
// methods: an editor may take a refused `initialize` for a dead agent. The
// cause reaches the editor when it opens a session.
TEST_F(AcpE2e, AHomeThatCannotBeComposedInitializesWithoutSignInsAndSaysWhyAtSessionNew) {
  const auto manifest = home_ / "plugins/broken/plugin.json";
  std::filesystem::create_directories(manifest.parent_path());
  // A manifest holding only an opening brace, which is not valid JSON.
  std::ofstream(manifest, std::ios::trunc) << "{";
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto acp = start();
    initialize(*acp, version);
    const auto answered = acp->result(1000);
    EXPECT_EQ(answered["protocolVersion"], version) << answered.dump();
    // No sign-in methods are offered, yet initialize succeeds under both versions.
    EXPECT_EQ(answered["authMethods"], ordered_json::array()) << answered.dump();

    acp->request(1001, "session/new", {{"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
    const auto refused = acp->reply(1001);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    const std::string says = refused["error"].value("data", "");
    // The session/new refusal names the plugins directory and the broken manifest.
    EXPECT_THAT(says, HasSubstr("reading plugins under " + (home_ / "plugins").string())) << refused.dump();
    EXPECT_THAT(says, HasSubstr(manifest.string() + " is not valid JSON")) << refused.dump();
    acp->close_stdin();
    EXPECT_TRUE(acp->wait_exit(kWait));
  }
}

// Hands `dir` and everything under it to the unprivileged user.
void give_to_nobody(const std::filesystem::path& dir) {
  // lchown changes a symbolic link itself, not its target, so links inside dir are not followed.
  ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

// A stored session whose log cannot be read is refused with why, as the
// interface's resume says it. Unprivileged: root reads any file.
TEST_F(AcpE2e, AStoredSessionWhoseLogCannotBeReadIsRefusedWithTheCause) {
  // Only root can hand the files to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the files to another user needs root";
  std::string session;
  ASSERT_NO_FATAL_FAILURE(session = a_stored_session());
  const auto stored = rollouts();
  ASSERT_EQ(stored.size(), 1u);
  give_to_nobody(dir_);
  // With no permissions on the rollout the unprivileged user cannot read it, while the rest of the
  // home stays usable.
  std::filesystem::permissions(stored.front(), std::filesystem::perms::none);

  // setpriv runs the agent under the same user and group ids give_to_nobody assigned, with no
  // supplementary groups.
  auto acp = start({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  initialize(*acp, 1);
  ASSERT_EQ(acp->result(1000)["protocolVersion"], 1) << acp->err();
  acp->request(1, "session/load", {{"sessionId", session}, {"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
  const auto refused = acp->reply(1);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string says = refused["error"].value("data", "");
  // The refusal names the session whose log could not be read and the OS error.
  EXPECT_THAT(says, HasSubstr("reading the log for session " + session)) << refused.dump();
  EXPECT_THAT(says, HasSubstr("Permission denied")) << refused.dump();
}

}  // namespace
}  // namespace vesk::acp_e2e
