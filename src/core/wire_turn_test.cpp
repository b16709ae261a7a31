// Whole turns through the real wire client against the scripted vendor server
// on loopback, recorded by the real rollout writer into a session directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include "core/history.hpp"
#include "core/resume.hpp"
#include "core/rollout.hpp"
#include "core/session_list.hpp"
#include "core/store.hpp"
#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"
#include "support/json_writer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "wire/wire_client.hpp"

namespace vesk::core {
namespace {

namespace ts = vesk::test_support;
using namespace testing;
using provider_api::WireFormat;

// Every request gets a bearer header built from "sk-test", which the first test checks as "Bearer
// sk-test"; refresh_after_unauthorized always answers false.
class KeyAuth final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "api-key"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders::bearer("sk-test");
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
};

// Writes each message as one JSON line, so two histories can be compared as plain strings and a
// mismatch shows as a text diff.
std::string shown(const std::vector<protocol::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    support::json::Writer w;
    protocol::write_json(w, m);
    out += w.take() + "\n";
  }
  return out;
}

// A provider that is nothing but the wire client pointed at the server.
class WireProvider final : public provider_api::ModelProvider {
 public:
  // The client_ field is declared before info_, so the client is built from base_url before info_
  // moves the string out; swapping the two fields would hand the client a moved-from string.
  WireProvider(std::string base_url, WireFormat wire)
      : client_(wire::WireClient::create(base_url, std::make_shared<KeyAuth>())),
        info_{"vendor", "Vendor", std::move(base_url), {}, {}, {}, wire} {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest request,
                                                                    support::CancelToken cancel) override {
    // The wire format fixed in the constructor decides which request and stream shape the client
    // uses for every turn.
    return client_.stream(info_.wire, std::move(request), std::move(cancel));
  }
  std::expected<std::vector<provider_api::ModelInfo>, ProviderError> list_models(support::CancelToken) override {
    // Answers with an empty list without contacting the server, so the scripted server sees only
    // turn requests and the request counts below stay exact.
    return std::vector<provider_api::ModelInfo>{};
  }

 private:
  wire::WireClient client_;
  provider_api::ProviderInfo info_;
};

// The model calls `tool` with {"path":"a.txt"} (arguments in two fragments),
// then answers "Done." once it has the result.
void script_tool_then_answer(ts::ScriptedServer& server, WireFormat wire, const std::string& tool) {
  ts::ModelReply calls;
  // The arguments arrive as the two fragments {"path": and "a.txt"}, so the client has to join
  // them before the tool can read them.
  calls.parts = {ts::text({"Writing."}), ts::tool_call("call_1", tool, {"{\"path\":", "\"a.txt\"}"})};
  calls.usage = ts::WireTokens{.input = 120, .output = 14, .cached = 100};
  // A tool_use stop makes the session run the tool and send a second request, which the second
  // enqueued reply answers.
  calls.stop = ts::ReplyStop::tool_use;
  ts::ModelReply answer;
  // "Do" and "ne." arrive as separate text deltas, so the final "Done." checks that text fragments
  // are joined.
  answer.parts = {ts::text({"Do", "ne."})};
  answer.usage = ts::WireTokens{.input = 150, .output = 3, .cached = 120};
  // The two replies are served in the order they were enqueued, encoded for the given format.
  server.enqueue(ts::stream_in(provider_api::word(wire), calls));
  server.enqueue(ts::stream_in(provider_api::word(wire), answer));
}

// A home and a workspace beside it, a session stored under the home.
struct StoredSession {
  // Fields are initialised in declaration order, so base exists before home and work are built
  // under its path.
  TempDir base;
  paths::AbsPath home;
  paths::AbsPath work;
  std::shared_ptr<FakeTool> tool;
  // The session gets this same clock, so tests can watch and advance its sleeps from outside.
  std::shared_ptr<support::FakeClock> clock = fixed_clock();

  StoredSession(tool::ToolKind kind, std::string tool_name)
      : home(made_dir(base.path() / "home")),
        work(made_dir(base.path() / "work")),
        tool(std::make_shared<FakeTool>(std::move(tool_name), kind)) {
    // Gives the tool an existing file with known contents before the turn runs.
    std::ofstream(base.path() / "work" / "a.txt") << "old\n";
  }

  // Creates the directory and its parents first, then wraps its path as an AbsPath.
  static paths::AbsPath made_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return *paths::AbsPath::from_bytes(path.string());
  }

  std::expected<std::unique_ptr<Session>, CoreError> build(std::shared_ptr<provider_api::ModelProvider> provider,
                                                           bool checkpoints, std::optional<Resumed> resumed = {}) {
    auto config = test_config();
    config.home = home;
    config.workspace = work;
    config.checkpoints_enabled = checkpoints;
    // With approval never, the tool call runs without waiting for an answer from a person.
    config.approval_policy = ApprovalPolicy::never;
    auto contributor = std::make_shared<Tools>();
    contributor->list = {tool};
    plugin_api::ExtensionRegistryBuilder extensions;
    extensions.add_tool_contributor(contributor);
    SessionBuilder b;
    b.config = config;
    b.provider = std::move(provider);
    b.extensions = std::move(extensions).build();
    b.clock = clock;
    b.resumed = std::move(resumed);
    // An empty success, so no instruction files are read from disk.
    b.prompt_sources.instructions = [](const paths::AbsPath&, const paths::AbsPath&) {
      return std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>{};
    };
    b.prompt_sources.environment = [](const paths::AbsPath&, const paths::AbsPath&) {
      // A fixed environment text keeps the prompt, and so the requests and golden files, the same
      // on every machine.
      return std::string("Environment:\n  platform: linux");
    };
    return std::move(b).build();
  }

  // The session's directory under home, where rollout.jsonl and meta.json are written.
  std::filesystem::path dir(const protocol::SessionId& id) const {
    return std::filesystem::path(session_dir(home, work, id).str());
  }
};

TEST(WireTurn, TheModelCallsAToolThenAnswersInEachWireFormat) {
  // Each format gets its own server and session, so request counts and tool runs start from zero;
  // label names the format in every failure message.
  for (WireFormat wire : {WireFormat::ChatCompletions, WireFormat::Messages, WireFormat::Responses}) {
    const std::string label(word(wire));
    ts::ScriptedServer server;
    script_tool_then_answer(server, wire, "read_file");
    StoredSession stored(tool::ToolKind::Read, "read_file");
    auto built = stored.build(std::make_shared<WireProvider>(server.base_url(), wire), false);
    ASSERT_TRUE(built) << label << ": " << built.error().message();
    auto session = std::move(*built);
    auto outcome = session->run_turn(user("write the file"));
    ASSERT_TRUE(outcome) << label << ": " << outcome.error().message();
    EXPECT_EQ(outcome->message.text(), "Done.") << label;
    EXPECT_EQ(outcome->stop_reason, protocol::StopReason::EndTurn) << label;
    // Exactly one run: the tool was called once, and the second reply did not call it again.
    EXPECT_EQ(*stored.tool->runs, 1) << label;

    // The second request carries the call and its result back to the vendor.
    auto requests = server.requests();
    // One request produced the call; the second carried the result and got the answer.
    ASSERT_EQ(requests.size(), 2u) << label;
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test") << label;
    EXPECT_NE(requests[1].body.find("call_1"), std::string::npos) << label;
    // The fake tool's output text must be sent back in the second request.
    EXPECT_NE(requests[1].body.find("ran read_file"), std::string::npos) << label;
    EXPECT_NE(requests[1].body.find("a.txt"), std::string::npos) << label;  // the call's arguments

    // The stored transcript reads back as the history the session holds.
    const auto id = session->id();
    const auto history = session->history();
    // Destroying the session before the log is read means the rollout is read only after the
    // session that writes it is gone.
    session.reset();
    auto events = read_log_from(stored.dir(id) / "rollout.jsonl", 0);
    ASSERT_TRUE(events) << label;
    std::vector<protocol::SessionEvent> recorded;
    for (auto& e : *events) recorded.push_back(std::move(e.event));
    // Replaying the recorded events must rebuild the same history, compared as serialised text.
    EXPECT_EQ(shown(history_from_log(recorded)), shown(history)) << label;
  }
}

// The wait in progress is exactly `length`: not over a millisecond early, over at it.
void expect_wait_ms(support::FakeClock& clock, std::chrono::milliseconds length) {
  using namespace std::chrono_literals;
  // Blocks until the turn is asleep on the fake clock; the ASSERT returns from this helper only,
  // not from the calling test.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // For 2s this advances 1999ms, after which the sleeper must still be waiting; the final 1ms must
  // then wake it.
  clock.advance(length - 1ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "woke before " << length.count() << "ms";
  clock.advance(1ms);
}

TEST(WireTurn, A429WithRetryAfterAndThenA503AreWaitedOutBeforeTheReply) {
  using namespace std::chrono_literals;
  ts::ScriptedServer server;
  // The Retry-After of "2" sets the first wait to 2s instead of the default back-off.
  server.enqueue(ts::ScriptedResponse::status(429, R"({"error":{"message":"slow down"}})").retry_after("2"));
  server.enqueue(ts::ScriptedResponse::status(503, R"({"error":{"message":"overloaded"}})"));
  ts::ModelReply answer;
  answer.parts = {ts::text({"hi"})};
  server.enqueue(ts::chat_completions_stream(answer));
  StoredSession stored(tool::ToolKind::Read, "read_file");
  auto built = stored.build(std::make_shared<WireProvider>(server.base_url(), WireFormat::ChatCompletions), false);
  ASSERT_TRUE(built) << built.error().message();
  auto& session = *built;
  // The turn runs on another thread because it blocks on the fake clock, which only this thread
  // advances; session is captured by reference and outlives the get() below.
  auto outcome = std::async(std::launch::async, [&] { return session->run_turn(user("hello")); });
  expect_wait_ms(*stored.clock, 2s);   // the server's Retry-After
  // 10s is the back-off that follows one earlier wait, matching the 5s-then-10s sequence in the
  // in-stream error test.
  expect_wait_ms(*stored.clock, 10s);  // the back-off, doubled after the first wait
  auto result = outcome.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->message.text(), "hi");
  // Two failed attempts and the successful third.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(WireTurn, An529sRetryAfterIsWaitedOutLikeA429s) {
  using namespace std::chrono_literals;
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::status(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
                     .retry_after("2"));
  ts::ModelReply answer;
  answer.parts = {ts::text({"hi"})};
  server.enqueue(ts::messages_stream(answer));
  StoredSession stored(tool::ToolKind::Read, "read_file");
  auto built = stored.build(std::make_shared<WireProvider>(server.base_url(), WireFormat::Messages), false);
  ASSERT_TRUE(built) << built.error().message();
  auto& session = *built;
  auto outcome = std::async(std::launch::async, [&] { return session->run_turn(user("hello")); });
  expect_wait_ms(*stored.clock, 2s);  // the server's Retry-After, not the 5 s back-off
  // This is a real-time limit; if the turn is still blocked, advancing the clock an hour releases
  // it, so get() cannot hang the test run.
  if (outcome.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after the server's Retry-After";
    stored.clock->advance(1h);
  }
  auto result = outcome.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->message.text(), "hi");
  EXPECT_EQ(server.request_count(), 2u);
}

// A Chat Completions server that fails in the stream before any output: read
// again twice, and the turn then ends with the vendor's own words.
TEST(WireTurn, AChatCompletionsInStreamErrorIsRetriedAndThenReportedAsTheVendorsOwn) {
  using namespace std::chrono_literals;
  ts::ScriptedServer server;
  for (int i = 0; i < 3; ++i) {
    // Each stream carries only an error event and the end marker, so the failure comes before any
    // output; three identical streams cover the first attempt and both retries.
    server.enqueue(ts::ScriptedResponse::sse(
        {ts::sse_event(R"({"error":{"message":"The engine is currently overloaded","type":"server_error"}})"),
         "data: [DONE]\n\n"}));
  }
  StoredSession stored(tool::ToolKind::Read, "read_file");
  auto built = stored.build(std::make_shared<WireProvider>(server.base_url(), WireFormat::ChatCompletions), false);
  ASSERT_TRUE(built) << built.error().message();
  auto& session = *built;
  auto outcome = std::async(std::launch::async, [&] { return session->run_turn(user("hello")); });
  // Without a Retry-After the waits are the back-off itself: 5s, then 10s.
  expect_wait_ms(*stored.clock, 5s);
  expect_wait_ms(*stored.clock, 10s);
  auto result = outcome.get();
  ASSERT_FALSE(result);
  // After the third failure the turn reports the vendor's message under the "transient provider
  // failure: " prefix.
  EXPECT_EQ(result.error().message(), "transient provider failure: The engine is currently overloaded");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(WireTurn, AStoredSessionFoundByAShortPrefixContinuesWithItsHistory) {
  ts::ScriptedServer server;
  script_tool_then_answer(server, WireFormat::ChatCompletions, "read_file");
  StoredSession stored(tool::ToolKind::Read, "read_file");
  auto provider = std::make_shared<WireProvider>(server.base_url(), WireFormat::ChatCompletions);
  protocol::SessionId id;
  std::vector<protocol::Message> original;
  {
    auto built = stored.build(provider, false);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE((*built)->run_turn(user("write the file")));
    id = (*built)->id();
    original = (*built)->history();
  }
  // Four messages: the user prompt, the reply with the call, the tool result and the final answer.
  ASSERT_EQ(original.size(), 4u);  // prompt, call, result, answer

  // Found by the first eight characters, as a person would type them.
  auto lookup = find_session(stored.home, id.to_string().substr(0, 8));
  ASSERT_TRUE(lookup);
  // A null result means the lookup ended as some other alternative than Found.
  auto* found = std::get_if<SessionLookup::Found>(&lookup->value);
  ASSERT_NE(found, nullptr);
  // The summary is the first user prompt of the session.
  EXPECT_EQ(found->session.summary, "write the file");
  auto loaded = load_session(stored.home, found->session.id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(shown(loaded->history), shown(original));

  // Continued under the same id: the vendor sees the whole conversation, and
  // the next load rebuilds the longer history.
  ts::ModelReply reply;
  reply.parts = {ts::text({"Still here."})};
  server.enqueue(ts::chat_completions_stream(reply));
  std::vector<protocol::Message> continued;
  {
    // Passing the loaded id and history makes the new session continue the stored one instead of
    // starting a new id.
    auto built = stored.build(provider, false, Resumed{loaded->id, loaded->history, {}, std::nullopt});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ((*built)->id(), id);
    ASSERT_TRUE((*built)->run_turn(user("and now?")));
    continued = (*built)->history();
  }
  // Six is the four earlier messages plus the new prompt and its answer.
  ASSERT_EQ(continued.size(), 6u);
  // The earlier history must stay unchanged at the front.
  EXPECT_TRUE(std::equal(original.begin(), original.end(), continued.begin()));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("ran read_file"), std::string::npos);
  // The third request holds both the earlier tool result and the new prompt, so the vendor sees
  // the whole conversation.
  EXPECT_NE(requests[2].body.find("and now?"), std::string::npos);
  auto again = load_session(stored.home, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->history, continued);
}

// Ids, snapshot ids and the temporary paths of a stored session, made
// stable for comparison with a golden file.
std::string normalised(std::string text, const StoredSession& stored, const protocol::SessionId& id) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so a replacement is never scanned again and one
    // that contains its own pattern cannot loop.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace_all(stored.work.str(), "<work>");
  replace_all(id.to_string(), "<session>");
  // Turn ids are 36-character hex-and-dash strings inside a "turn" field; other 40-hex quoted
  // strings become snapshot placeholders.
  text = std::regex_replace(text, std::regex(R"("turn":"[0-9a-f-]{36}")"), R"("turn":"<turn>")");
  text = std::regex_replace(text, std::regex(R"("[0-9a-f]{40}")"), R"("<snapshot>")");
  return text;
}

std::string golden(std::string_view name, const std::string& actual) {
  const auto path = std::filesystem::path(VESK_TESTDATA_DIR) / name;
  // With VESK_UPDATE_GOLDEN set, the actual text is written first and then read back, so the
  // comparison passes and the file is refreshed; binary mode keeps line endings as written.
  if (std::getenv("VESK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  return slurp(path);
}

TEST(WireTurn, ATwoStepTurnWithAToolCallIsRecordedAsTheGoldenRollout) {
  ts::ScriptedServer server;
  script_tool_then_answer(server, WireFormat::ChatCompletions, "write_file");
  StoredSession stored(tool::ToolKind::Edit, "write_file");
  // Checkpoints are on and the tool is an edit, so the turn should record a checkpoint entry.
  auto built = stored.build(std::make_shared<WireProvider>(server.base_url(), WireFormat::ChatCompletions), true);
  ASSERT_TRUE(built) << built.error().message();
  auto session = std::move(*built);
  ASSERT_TRUE(session->run_turn(user("write the file")));
  const auto id = session->id();
  // The rollout path is optional, so it is checked before being dereferenced.
  ASSERT_TRUE(session->rollout_path());
  const auto log = *session->rollout_path();
  EXPECT_EQ(log, stored.dir(id) / "rollout.jsonl");
  session.reset();
  const std::string rollout = slurp(log);
  ASSERT_NE(rollout.find(R"("kind":"checkpoint")"), std::string::npos) << "the edit recorded no checkpoint";
  // Placeholders replace the temporary paths, ids and hashes, which change on every run.
  EXPECT_EQ(normalised(rollout, stored, id), golden("wire_turn.rollout.jsonl", normalised(rollout, stored, id)));

  // meta.json, folded while the turn was recorded. Its offsets depend on the
  // length of the temporary path, so they are checked against the file itself.
  std::string meta = slurp(log.parent_path() / "meta.json");
  std::smatch offsets;
  // Captures both offsets as digits from the single meta line.
  ASSERT_TRUE(std::regex_search(meta, offsets, std::regex(R"("baseline":(\d+),"bytes_scanned":(\d+))")));
  const auto request_line = rollout.find(R"("kind":"model_request")");
  ASSERT_NE(request_line, std::string::npos);
  // Baseline must be the start of the line holding the first model_request; if no newline comes
  // before it, rfind gives npos and adding one wraps to 0, the start of the file.
  EXPECT_EQ(std::stoull(offsets[1]), rollout.rfind('\n', request_line) + 1);
  // bytes_scanned must cover the whole rollout, so every recorded line was scanned.
  EXPECT_EQ(std::stoull(offsets[2]), rollout.size());
  // The offsets become string placeholders, so the golden file stays the same for any temporary
  // path length.
  meta = std::regex_replace(meta, std::regex(R"("baseline":\d+,"bytes_scanned":\d+)"),
                            R"("baseline":"<offset>","bytes_scanned":"<size>")");
  EXPECT_EQ(normalised(meta, stored, id), golden("wire_turn.meta.json", normalised(meta, stored, id)));
}

}  // namespace
}  // namespace vesk::core
