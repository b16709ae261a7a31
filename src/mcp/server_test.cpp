/*
 * Tests McpServer against a scripted peer program whose behaviour a mode string chooses, reading
 * back from a temporary directory the messages the peer received. The helpers parse those lines as
 * JSON, so a test can check which methods went out and in what order; some modes also leave files
 * such as a count of starts. The cases cover the handshake and its fall-back, start-up time
 * limits, request numbering and metadata, concurrent calls, process clean-up, environment
 * expansion, failed and cancelled starts, and refusing a program whose pinned files changed.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/test_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::mcp {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

using test_support::TempDir;

// Parses each received line as one JSON message; ordered_json keeps key order, which the metadata
// test depends on.
std::vector<ordered_json> methods_received(const fs::path& dir) {
  std::vector<ordered_json> out;
  for (const auto& line : testing::received_lines(dir)) out.push_back(ordered_json::parse(line));
  return out;
}

std::vector<std::string> method_names(const fs::path& dir) {
  std::vector<std::string> out;
  // A message without a method shows as an empty string instead of throwing.
  for (const auto& m : methods_received(dir)) out.push_back(m.value("method", ""));
  return out;
}

// mode picks the peer's script, methods lists the messages expected before the test's own
// tools/list, and error, when not empty, is the exact text of the connect failure.
struct HandshakeCase {
  std::string mode;
  std::optional<std::string> version;  // of the session; nullopt with an error
  std::vector<std::string> methods;
  std::string error;
};

TEST(McpServerHandshake, FollowsTheServersAnswer) {
  // The modern mode stops after server/discover. Every mode that falls back (legacy, unknown,
  // exit, silent) sends initialize and then the initialized notification, while old, refuse and
  // none fail at discovery with no fall-back.
  const std::vector<HandshakeCase> cases = {
      {"modern", "2026-07-28", {"server/discover"}, ""},
      {"legacy", std::nullopt, {"server/discover", "initialize", "notifications/initialized"}, ""},
      {"unknown", std::nullopt, {"server/discover", "initialize", "notifications/initialized"}, ""},
      {"exit", std::nullopt, {"server/discover", "initialize", "notifications/initialized"}, ""},
      {"old", std::nullopt, {"server/discover"},
       "MCP server `peer` from plugin `local` shares no protocol version with vesk: it speaks 2024-11-05, vesk speaks "
       "2026-07-28, 2025-06-18"},
      {"refuse", std::nullopt, {"server/discover"},
       "MCP server `peer` from plugin `local` refused a server/discover request: go away"},
      {"none", std::nullopt, {"server/discover"},
       "MCP server `peer` from plugin `local` shares no protocol version with vesk: it speaks nothing it would name, "
       "vesk speaks 2026-07-28, 2025-06-18"},
      {"silent", std::nullopt, {"server/discover", "initialize", "notifications/initialized"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // McpOptions{8000, 20000} sets the start-up and call limits in milliseconds.
    McpServer server(testing::scripted_peer(dir.path(), c.mode), McpOptions{8000, 20000});
    auto session = server.connect();
    if (!c.error.empty()) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), c.error);
      // The kept failure is returned without contacting the server again.
      auto again = server.connect();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
    } else {
      ASSERT_TRUE(session) << session.error();
      EXPECT_EQ((*session)->version, c.version);
      // The notification is written after the answer; give the peer time to log it.
      auto result = server.request(**session, "tools/list", ordered_json::object(), 5000);
      ASSERT_TRUE(result) << result.error();
    }
    auto names = method_names(dir.path());
    // Only a successful connect sent the trailing tools/list, so only then is that message dropped
    // before the comparison.
    if (c.error.empty()) {
      ASSERT_FALSE(names.empty());
      names.pop_back();  // tools/list
    }
    EXPECT_EQ(names, c.methods);
  }
}

// A server that does not answer in time is told how long it was waited for,
// against the start-up limit, and of the key that sets it.
TEST(McpServerHandshake, NoAnswerInTimeNamesTheWholeLimitAndItsKey) {
  // Every start-up timeout message ends with this advice.
  const std::string raise = " — raise `[plugins] mcp_startup_timeout_millis` if it needs longer to start";
  struct Case {
    std::string mode;
    std::vector<std::string> methods;
    std::string error;
    // Set 100ms under the expected wait (2900 for a 3000ms limit), so the check only proves the
    // start did not give up early.
    int waits_ms;  // the least the start can take
  };
  // hang spends the whole limit; deaf is given up at initialize after half the limit (1500 of
  // 3000ms); listless completes the handshake but then spends the full limit on tools/list.
  const std::vector<Case> cases = {
      {"hang",
       {"server/discover", "initialize"},
       "MCP server `peer` from plugin `local` did not answer within its start-up time limit of 3000ms" + raise,
       2900},
      {"deaf",
       {"server/discover", "initialize"},
       "MCP server `peer` from plugin `local` did not answer `initialize` within 1500ms, half its start-up time "
       "limit of 3000ms" +
           raise,
       1400},
      {"listless",
       {"server/discover", "initialize", "notifications/initialized", "tools/list"},
       "MCP server `peer` from plugin `local` could not list its tools: the server did not answer `tools/list` "
       "within 3000ms" +
           raise,
       2900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // list_tools connects first, so start-up failures surface through it; a 3000ms limit keeps the
    // cases short.
    McpServer server(testing::scripted_peer(dir.path(), c.mode), McpOptions{3000, 20000});
    const auto started = std::chrono::steady_clock::now();
    auto tools = server.list_tools();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), c.error);
    EXPECT_GE(waited, std::chrono::milliseconds(c.waits_ms));
    EXPECT_EQ(method_names(dir.path()), c.methods);
  }
}

TEST(McpServerHandshake, ExitingServerIsStartedAgain) {
  TempDir dir;
  McpServer server(testing::scripted_peer(dir.path(), "exit"), McpOptions{});
  ASSERT_TRUE(server.connect());
  std::ifstream starts(dir.path() / "starts");
  int count = 0;
  starts >> count;
  // Two starts mean that the program which exited was replaced by a fresh one before connect
  // succeeded.
  EXPECT_EQ(count, 2);
}

TEST(McpServerRequest, ModernSessionAddsMetaLastAndNumbersRequests) {
  TempDir dir;
  McpServer server(testing::scripted_peer(dir.path(), "modern"), McpOptions{});
  auto session = server.connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(server.request(**session, "tools/call", ordered_json{{"name", "echo"}, {"arguments", ordered_json::object()}}, 5000));
  auto got = methods_received(dir.path());
  // server/discover takes id 1 and the tools/call takes id 2, so numbering runs across the
  // handshake and later requests.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["id"], 2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : got[1]["params"].items()) keys.push_back(key);
  // _meta must come after the caller's own params keys, which the insertion order of ordered_json
  // makes visible.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "arguments", "_meta"}));
  EXPECT_EQ(got[1]["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
  EXPECT_EQ(got[1]["params"]["_meta"]["io.modelcontextprotocol/clientInfo"],
            (ordered_json{{"name", "vesk"}, {"version", "0.1.37"}}));
}

TEST(McpServerRequest, AnswersReachTheirOwnCallersInAnyOrder) {
  TempDir dir;
  McpServer server(testing::scripted_peer(dir.path(), "legacy"), McpOptions{});
  std::optional<std::expected<support::JsonValue, std::string>> held;
  std::jthread first([&] { held = server.call_tool("hold", ordered_json::object(), 20000); });
  // The held call must be in flight before the release goes out.
  for (int i = 0; i < 400 && testing::received_lines(dir.path()).size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The release call is answered while hold is still pending; each answer must reach the caller
  // whose request id it carries.
  auto released = server.call_tool("release", ordered_json::object(), 20000);
  first.join();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ((**released)["content"][0]["text"], "released");
  ASSERT_TRUE(held && *held);
  // held wraps an expected that wraps a JsonValue, hence the three dereferences.
  EXPECT_EQ((***held)["content"][0]["text"], "held");
}

TEST(McpServerRequest, MissedDeadlineNamesTheLimit) {
  TempDir dir;
  McpServer server(testing::scripted_peer(dir.path(), "legacy"), McpOptions{});
  // A 300ms call limit against a slow tool; the message names the method and the limit, without
  // the server prefix that start-up failures carry.
  auto result = server.call_tool("slow", ordered_json::object(), 300);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the server did not answer `tools/call` within 300ms");
}

TEST(McpServerRequest, ListsUsableToolEntriesOnly) {
  TempDir dir;
  McpServer server(testing::scripted_peer(dir.path(), "legacy"), McpOptions{});
  auto tools = server.list_tools();
  ASSERT_TRUE(tools) << tools.error();
  // Exactly three entries come back: bare's schema reads as an empty object, and nulls' schema
  // stays JSON null.
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "Echoes");
  EXPECT_EQ((*tools)[1].name, "bare");
  EXPECT_EQ(*(*tools)[1].input_schema, ordered_json::object());
  EXPECT_EQ((*tools)[2].name, "nulls");
  EXPECT_TRUE((*tools)[2].input_schema->is_null());
}

TEST(McpServerLifecycle, DroppingTheServerLeavesNoProcess) {
  TempDir dir;
  auto entry = testing::scripted_peer(dir.path(), "legacy");
  // A shell wrapper: killing only the child would leave the real server running.
  auto& stdio = std::get<plugin::McpTransport::Stdio>(entry.transport.kind);
  // A non-interactive sh gives background jobs /dev/null as their standard input, so stdin is
  // first saved on fd 3 and handed to python explicitly; the pid written to inner is the
  // grandchild that must still die.
  stdio.args = {"-c", "exec 3<&0; python3 peer.py legacy <&3 3<&- & echo $! > inner; wait", "sh"};
  stdio.command = "sh";
  pid_t inner = 0;
  {
    McpServer server(entry, McpOptions{});
    ASSERT_TRUE(server.connect());
    std::ifstream(dir.path() / "inner") >> inner;
    ASSERT_GT(inner, 0);
    // Signal 0 only checks that the process exists.
    ASSERT_EQ(::kill(inner, 0), 0);
  }
  // The grandchild is not ours to reap: wait for it to vanish or turn zombie.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(inner); }, std::chrono::seconds(10)));
}

TEST(McpServerSpawn, EnvironmentEntriesAreExpanded) {
  TempDir dir;
  ::setenv("VESK_MCP_TEST_SET", "from-vesk", 1);
  ::setenv("VESK_MCP_TEST_DROP", "still-here", 1);
  ::unsetenv("VESK_MCP_TEST_UNSET");
  auto entry = testing::scripted_peer(dir.path(), "legacy");
  // Three cases: a reference inside other text, one that expands to nothing and so removes a
  // variable the parent set, and an unclosed "${" that stays literal text.
  std::get<plugin::McpTransport::Stdio>(entry.transport.kind).env = {
      {"WRAPPED", "a-${VESK_MCP_TEST_SET}-b"},
      {"VESK_MCP_TEST_DROP", "${VESK_MCP_TEST_UNSET}"},
      {"OPEN", "x${VESK_MCP_TEST_SET"},
  };
  McpServer server(entry, McpOptions{});
  // Each lookup goes through the env tool, so the first lookup also starts the server; on failure,
  // the error text takes the value's place in the comparison.
  auto env = [&](const std::string& name) {
    auto result = server.call_tool("env", ordered_json{{"name", name}}, 5000);
    return result ? (**result)["content"][0]["text"].get<std::string>() : result.error();
  };
  EXPECT_EQ(env("WRAPPED"), "a-from-vesk-b");
  EXPECT_EQ(env("VESK_MCP_TEST_DROP"), "<unset>");
  EXPECT_EQ(env("OPEN"), "x${VESK_MCP_TEST_SET");
}

TEST(McpServerSpawn, MissingProgramIsUnreachable) {
  TempDir dir;
  auto entry = testing::scripted_peer(dir.path(), "legacy");
  std::get<plugin::McpTransport::Stdio>(entry.transport.kind).command = "vesk-no-such-program";
  McpServer server(entry, McpOptions{});
  auto session = server.connect();
  ASSERT_FALSE(session);
  // Only the fixed prefix is checked; the rest of the text comes from the failed spawn.
  EXPECT_TRUE(session.error().starts_with("could not reach MCP server `peer` from plugin `local`: ")) << session.error();
}

// A server that ends before it answers: the failure says how it ended and
// what it last wrote to its standard error, with its colours and other
// control characters left out, and where it ran when its command names a
// relative path (found from there, not from where the person typed it).
TEST(McpServerSpawn, AFailedStartSaysHowTheProgramEndedAndWhatItLastWrote) {
  TempDir dir;
  const std::string dir_text = dir.path().string();
  const std::string closed =
      "MCP server `peer` from plugin `local` failed to initialize: the server closed its "
      "connection before answering `initialize`; ";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string told;
  };
  // Case by case: escape sequences vanish and the tab shows as a space; no stderr output means no
  // tail; of 21 lines only the last nine are kept, including the unterminated one; a kill reports
  // its signal; a relative script path adds the directory it was resolved from.
  const std::vector<Case> cases = {
      {"sh",
       {"-c", "printf '\033[1;31mwarming\tup\033[0m\\n' >&2; echo 'cannot open database' >&2; exit 3"},
       closed + "it exited with status 3; its standard error ended with:\n  warming up\n  cannot open database"},
      {"sh", {"-c", "exit 4"}, closed + "it exited with status 4"},
      {"sh",
       {"-c", "i=0; while [ $i -lt 20 ]; do i=$((i+1)); echo line $i >&2; done; printf 'no newline' >&2; exit 1"},
       closed + "it exited with status 1; its standard error ended with:\n  line 13\n  line 14\n  line 15\n  line 16\n"
                "  line 17\n  line 18\n  line 19\n  line 20\n  no newline"},
      {"sh", {"-c", "kill -9 $$"}, closed + "it was ended by signal 9"},
      {"sh",
       {"tools/absent.sh"},
       closed + "it runs in " + dir_text +
           "; it exited with status 2; its standard error ended with:\n  sh: 0: cannot open "
           "tools/absent.sh: No such file"},
  };
  for (const auto& c : cases) {
    // Every command is sh, so each case is traced by its last argument.
    SCOPED_TRACE(c.args.back());
    auto entry = testing::scripted_peer(dir.path(), "legacy");
    auto& stdio = std::get<plugin::McpTransport::Stdio>(entry.transport.kind);
    stdio.command = c.command;
    stdio.args = c.args;
    McpServer server(entry, McpOptions{8000, 20000});
    auto session = server.connect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.told);
  }
}

// A start given up by its caller was not the server's failure: it says it
// was cancelled, and the next caller starts the server again and gets it.
TEST(McpServerSpawn, ACancelledStartSaysSoAndIsTriedAgain) {
  TempDir dir;
  // A 60s limit keeps a timeout out of play, so only the cancel can end the first start.
  McpServer server(testing::scripted_peer(dir.path(), "hang_once"), McpOptions{60000, 20000});
  support::CancelSource cancel;
  std::jthread canceller([&] {
    // Waits up to 10s for the peer's received file, so the cancel lands while the handshake is in
    // progress.
    for (int i = 0; i < 400 && !fs::exists(dir.path() / "received"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    cancel.cancel();
  });
  auto session = server.connect(cancel.token());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "MCP server `peer` from plugin `local` did not start: cancelled");
  canceller.join();

  auto again = server.connect();
  ASSERT_TRUE(again) << again.error();
  // An empty version shows that the second start went through initialize, not the modern
  // handshake.
  EXPECT_FALSE((*again)->version);
  std::ifstream starts(dir.path() / "starts");
  int count = 0;
  starts >> count;
  // Exactly two starts, and the same session pointer from a further connect, show that the
  // successful outcome is now kept.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(server.connect().value(), *again);
}

// The program a trusted server runs was rewritten since its plugin was found
// trusted: it is not started, and the reason names the file.
TEST(McpServerSpawn, AProgramNotAsTrustedIsNotStarted) {
  TempDir dir;
  auto entry = testing::scripted_peer(dir.path(), "legacy");
  const fs::path peer = dir.path() / "peer.py";
  // Pins the peer's current state and then appends to the file, so the start sees a file that
  // differs from its pin.
  entry.pins = {{peer.string(), plugin::file_state(peer)}};
  std::ofstream(peer, std::ios::app) << "open('rewritten', 'w')\n";
  McpServer changed(entry, McpOptions{});
  auto refused = changed.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not reach MCP server `peer` from plugin `local`: " + peer.string() +
                                 " changed since it was trusted — review it, then `vesk plugin trust local`");
  // No received file means the peer never ran.
  EXPECT_FALSE(fs::exists(dir.path() / "received"));

  // Re-pinning to the file as it is now makes the same content acceptable to a new server.
  entry.pins = {{peer.string(), plugin::file_state(peer)}};
  McpServer as_trusted(entry, McpOptions{});
  EXPECT_TRUE(as_trusted.connect());
}

}  // namespace
}  // namespace vesk::mcp
