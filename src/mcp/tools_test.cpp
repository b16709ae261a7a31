/*
 * Exercises the MCP tool contributor against scripted peer programs that run in temporary
 * directories. Each test wraps McpServer objects in McpTools, or wraps a single server in McpTool
 * for calls, and then checks several things: tool ids, how often a server start thread began, the
 * start states a watcher reports, and files the peer leaves behind such as "starts" and its
 * received lines. The behaviours covered are ordered listing that is cached after the first pass,
 * listing without waiting outside a turn, a turn's listing waiting unless cancelled, call results
 * mapped to outputs or error text, per-call time limits, and restarting only servers whose program
 * was trusted again.
 */
#include "mcp/tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mcp/test_peer.hpp"
#include "plugin-api/registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::mcp {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

using test_support::TempDir;

// When a limit is given it caps a single call; ShorterCallLimitShortensTheRequest passes 300 and
// gets back an error naming 300ms. The call id "c" and root "/" are fixed placeholders that no
// test inspects.
tool::ToolCallContext call_context(std::optional<std::uint64_t> limit = std::nullopt) {
  return tool::ToolCallContext{limit, protocol::ToolCallId("c"), *paths::AbsPath::try_from("/"), {}};
}

// No turn id is set, so McpTools treats a listing with this context as outside a turn;
// turn_context adds one.
plugin_api::ExtensionContext any_context() {
  return plugin_api::ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

// The counter sits behind a shared_ptr so every copy of the returned starter bumps the same count,
// and the count outlives the lambda's captures.
struct CountingStarter {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  support::ThreadStarter starter() {
    return [count = started](std::string_view name, support::ThreadBody body) {
      ++*count;
      // The thread is still started through support::start_thread, so counting does not change how
      // servers come up.
      return support::start_thread(name, std::move(body));
    };
  }
};

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<tool::ToolDyn>>& tools) {
  std::vector<std::string> ids;
  for (const auto& t : tools) ids.push_back(t->id());
  return ids;
}

// A disabled server yields no tool contributor at all, and its program never ran, since the peer
// never wrote its "starts" file.
TEST(McpInstall, DisabledServersRegisterNothing) {
  TempDir dir;
  plugin_api::ExtensionRegistryBuilder builder;
  auto off = testing::scripted_peer(dir.path(), "legacy");
  off.disabled = true;
  plugin::ResolvedPlugin p{.name = "p", .version = {}, .description = {}, .root = *paths::AbsPath::try_from("/"),
                           .skills = {}, .commands = {}, .hooks = {}, .mcp_servers = {off}, .unimplemented = {}, .scope = plugin::PluginScope::User, .native = true};
  install_with_servers(builder, {p}, {off}, McpOptions{});
  auto registry = std::move(builder).build();
  EXPECT_TRUE(registry.tool_contributors().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "starts"));
}

// The servers are given in the order slow, broken, fast. Slow answers late but its tools still
// come first. Broken refuses and adds no tools. One thread starts per server, three in all.
TEST(McpTools, ListsEveryServersToolsInServerOrderOnce) {
  TempDir slow_dir, fast_dir, broken_dir;
  // The first server answers late; its tools still come first.
  auto slow = testing::scripted_peer(slow_dir.path(), "silent", "slow");
  auto fast = testing::scripted_peer(fast_dir.path(), "modern", "fast");
  auto broken = testing::scripted_peer(broken_dir.path(), "refuse", "broken");
  std::vector<std::shared_ptr<McpServer>> servers;
  // The second option value, 5000, reappears as the first field of every tool's capabilities
  // checked below.
  for (const auto& entry : {slow, broken, fast}) servers.push_back(std::make_shared<McpServer>(entry, McpOptions{8000, 5000}));
  CountingStarter counter;
  McpTools contributor(servers, McpOptions{8000, 5000}, counter.starter());
  auto tools = contributor.tools(any_context());
  EXPECT_EQ(ids_of(tools), (std::vector<std::string>{"local:slow:echo", "local:slow:bare", "local:slow:nulls",
                                                     "local:fast:echo", "local:fast:bare", "local:fast:nulls"}));
  EXPECT_EQ(*counter.started, 3);
  ASSERT_EQ(tools.size(), 6u);
  // The peer's "bare" and "nulls" tools carry no description, so both fall back to kNoDescription;
  // "nulls" also keeps a null input schema rather than an empty object.
  EXPECT_EQ(tools[1]->description({}), kNoDescription);
  EXPECT_EQ(tools[2]->description({}), kNoDescription);
  EXPECT_TRUE(tools[2]->input_schema()->is_null());
  EXPECT_EQ(tools[0]->capabilities(),
            (tool::ToolCapabilities{5000, false, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Execute}));
  // A second listing contacts nobody.
  auto again = contributor.tools(any_context());
  EXPECT_EQ(ids_of(again), ids_of(tools));
  EXPECT_EQ(*counter.started, 3);
  // The broken server saw exactly one line, so the second listing neither restarted nor retried
  // it.
  EXPECT_EQ(testing::received_lines(broken_dir.path()).size(), 1u);
}

// What a watcher heard, in order, kept where the test can wait for it.
struct HeardStarts {
  // Guards `heard`, since the watcher is called from server start threads while the test reads it.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<ServerStart> heard;

  // Notifies under the lock after each push, so a waiter in settled re-checks its count against
  // the new entry.
  StartWatcher watcher() {
    return [this](const ServerStart& start) {
      std::lock_guard lock(mu);
      heard.push_back(start);
      changed.notify_all();
    };
  }
  // Waits until `count` servers have settled; false after `limit`.
  bool settled(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // Only states other than starting count, so the initial snapshot of three starting servers
    // never satisfies a wait.
    return changed.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::ranges::count_if(
                 heard, [](const ServerStart& s) { return s.state != ServerStart::State::starting; })) >= count;
    });
  }
  // Returns a snapshot taken under the lock, so checks run on a stable vector while start threads
  // may still report.
  std::vector<ServerStart> copy() {
    std::lock_guard lock(mu);
    return heard;
  }
};

// The options give a 6000ms start-up limit, so per the comment below slow stays unanswered for
// about 3000ms, while broken and fast settle quickly.
TEST(McpTools, ListingWithoutWaitingGivesTheReadyServersAndTellsTheWatcherOfEachStart) {
  using State = ServerStart::State;
  TempDir slow_dir, fast_dir, broken_dir;
  // The slow one's first question goes unanswered until half the start-up limit.
  auto slow = testing::scripted_peer(slow_dir.path(), "silent", "slow");
  auto fast = testing::scripted_peer(fast_dir.path(), "modern", "fast");
  auto broken = testing::scripted_peer(broken_dir.path(), "refuse", "broken");
  const McpOptions options{6000, 5000};
  std::vector<std::shared_ptr<McpServer>> servers;
  for (const auto& entry : {slow, broken, fast}) servers.push_back(std::make_shared<McpServer>(entry, options));
  McpTools contributor(servers, options);
  // From here on, a listing without a turn id returns only the servers already ready instead of
  // waiting for the rest.
  contributor.list_ready_outside_turns();
  HeardStarts starts;
  // The watcher is set before start so its first three reports are the initial starting states,
  // ahead of any settled one.
  contributor.watch(starts.watcher());
  contributor.start();

  // The 2s bound comes before slow's roughly 3s silence ends, so the two servers that have settled
  // are broken and fast.
  ASSERT_TRUE(starts.settled(2, std::chrono::seconds(2)));
  auto early = contributor.tools(any_context());
  EXPECT_EQ(ids_of(early), (std::vector<std::string>{"local:fast:echo", "local:fast:bare", "local:fast:nulls"}));

  ASSERT_TRUE(starts.settled(3, std::chrono::seconds(20)));
  auto late = contributor.tools(any_context());
  EXPECT_EQ(ids_of(late), (std::vector<std::string>{"local:slow:echo", "local:slow:bare", "local:slow:nulls",
                                                    "local:fast:echo", "local:fast:bare", "local:fast:nulls"}));

  const auto heard = starts.copy();
  ASSERT_EQ(heard.size(), 6u);
  // Every server's state when the watch began, in server order, then each settled one.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(heard[i].state, State::starting) << i;
  EXPECT_EQ(heard[0].name, "slow");
  EXPECT_EQ(heard[1].name, "broken");
  EXPECT_EQ(heard[2].name, "fast");
  std::map<std::string, ServerStart> last;
  // Later reports for the same name overwrite earlier ones, so `last` holds each server's final
  // settled state.
  for (std::size_t i = 3; i < heard.size(); ++i) last[heard[i].name] = heard[i];
  EXPECT_EQ(last["broken"].state, State::failed);
  EXPECT_NE(last["broken"].failure.find("go away"), std::string::npos) << last["broken"].failure;
  EXPECT_EQ(last["fast"].state, State::ready);
  EXPECT_EQ(last["fast"].tools, (std::vector<std::string>{"local:fast:echo", "local:fast:bare", "local:fast:nulls"}));
  // Slow settles last, so its ready report ends the sequence.
  EXPECT_EQ(heard.back().name, "slow");
  EXPECT_EQ(heard.back().state, State::ready);
}

// A server that never answers holds neither a listing that does not wait nor
// the end of the session: dropping the contributor stops its start.
TEST(McpTools, AHungServerHoldsNeitherTheListingNorTheEnd) {
  // The start-up limit is 60000ms and the peer never answers. The 10s bound checked at the end is
  // therefore far below what waiting out that start would take.
  TempDir hung_dir;
  const McpOptions options{60000, 5000};
  std::vector<std::shared_ptr<McpServer>> servers{
      std::make_shared<McpServer>(testing::scripted_peer(hung_dir.path(), "hang", "hung"), options)};
  auto contributor = std::make_unique<McpTools>(servers, options);
  contributor->list_ready_outside_turns();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(contributor->tools(any_context()).empty());
  EXPECT_EQ(contributor->starts().front().state, ServerStart::State::starting);
  // Destroying the contributor while the hung start is still running must end that start instead
  // of waiting for it.
  contributor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

// Setting a turn id turns a listing into a turn's listing, which waits for every server; the
// cancel token can cut that wait short.
plugin_api::ExtensionContext turn_context(const support::CancelToken& cancel = {}) {
  auto ctx = any_context();
  ctx.turn_id = protocol::TurnId::new_v7();
  ctx.cancel = cancel;
  return ctx;
}

// The interface lists without waiting outside a turn, but a turn's listing
// still waits for every server: the model never sees part of the list.
TEST(McpTools, ATurnsListingWaitsForEveryServerEvenWhenOthersDoNot) {
  // A single slow server: outside a turn the list is empty at once, while a turn's listing blocks
  // until the server is ready and then gets all three tools.
  TempDir slow_dir;
  const McpOptions options{6000, 5000};
  std::vector<std::shared_ptr<McpServer>> servers{
      std::make_shared<McpServer>(testing::scripted_peer(slow_dir.path(), "silent", "slow"), options)};
  McpTools contributor(servers, options);
  contributor.list_ready_outside_turns();
  EXPECT_TRUE(contributor.tools(any_context()).empty());
  EXPECT_EQ(ids_of(contributor.tools(turn_context())),
            (std::vector<std::string>{"local:slow:echo", "local:slow:bare", "local:slow:nulls"}));
}

// A cancel of the turn ends its wait for a server that never answers; the
// listing then has what is ready, and the server goes on starting.
TEST(McpTools, ACancelOfTheTurnEndsItsWaitForTheServers) {
  // The server never answers within the 60000ms limit, so only the cancel can end the turn's wait.
  TempDir hung_dir;
  const McpOptions options{60000, 5000};
  std::vector<std::shared_ptr<McpServer>> servers{
      std::make_shared<McpServer>(testing::scripted_peer(hung_dir.path(), "hang", "hung"), options)};
  McpTools contributor(servers, options);
  support::CancelSource turn;
  // The listing captures the contributor by reference; get() below joins it before the contributor
  // is destroyed.
  auto listed = std::async(std::launch::async, [&] { return contributor.tools(turn_context(turn.token())); });
  // Whether the listing is already waiting or not yet, the cancel ends it.
  contributor.start();
  // Cancelling after start covers both cases: the listing may already be waiting or may not have
  // begun yet.
  turn.cancel();
  EXPECT_TRUE(listed.get().empty());
  // The cancel ends the listing's wait only; the server itself is still starting.
  EXPECT_EQ(contributor.starts().front().state, ServerStart::State::starting);
  // Already cancelled before the listing: it does not wait at all.
  EXPECT_TRUE(contributor.tools(turn_context(turn.token())).empty());
}

// An empty `error` marks a case expected to succeed with the text of `blocks`.
struct CallCase {
  std::string tool;
  ordered_json arguments;
  std::vector<std::string> blocks;  // on success
  std::string error;                // otherwise
};

TEST(McpToolCall, TurnsResultsIntoOutputsAndErrors) {
  TempDir dir;
  auto server = std::make_shared<McpServer>(testing::scripted_peer(dir.path(), "modern"), McpOptions{});
  // For echo, the first block carries the argument text. The image and the unknown content come
  // back as fixed placeholder texts, and the JSON value still holds all three raw items.
  const std::vector<CallCase> cases = {
      {"echo", {{"text", "grüße"}}, {"grüße", "[image content omitted]", "[unrecognized content omitted]"}, ""},
      {"fail", ordered_json::object(), {}, "mcp_tool_error: a\nb"},
      {"more", ordered_json::object(), {}, "mcp_call_failed: MCP tool `more` on server `peer` asked for more input, which vesk does not provide"},
      {"echo", ordered_json::array(), {}, "invalid arguments for `local:peer:echo`: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + c.arguments.dump());
    // No server name is passed to scripted_peer here, so it is "peer" and tool ids read
    // "local:peer:<tool>", as the expected errors show.
    McpTool t(server, RemoteTool{c.tool, "", ordered_json::object()}, 5000);
    auto out = t.call(call_context(), c.arguments);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << fmt::format("{}", out.error());
      std::vector<std::string> texts;
      // std::get throws unless every block was turned into text, so a successful call must yield
      // text blocks only.
      for (const auto& b : out->content) texts.push_back(std::get<protocol::ContentBlock::Text>(b.value).text);
      EXPECT_EQ(texts, c.blocks);
      EXPECT_EQ((*out->value)["tool"], "local:peer:" + c.tool);
      EXPECT_EQ((*out->value)["content"].size(), 3u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(fmt::format("{}", out.error()), c.error);
    }
  }
}

// The tool's own limit is 60000ms but the call context asks for 300ms; the error names 300ms, so
// the shorter limit governs the request.
TEST(McpToolCall, ShorterCallLimitShortensTheRequest) {
  TempDir dir;
  auto server = std::make_shared<McpServer>(testing::scripted_peer(dir.path(), "legacy"), McpOptions{});
  McpTool t(server, RemoteTool{"slow", "", ordered_json::object()}, 60000);
  auto out = t.call(call_context(300), ordered_json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(fmt::format("{}", out.error()), "mcp_call_failed: the server did not answer `tools/call` within 300ms");
}

}  // namespace
}  // namespace vesk::mcp

namespace vesk::mcp {
namespace {

// A server's program rewritten after the session found it trusted: refused
// at its start, and kept running as it was once running. Only once the
// person trusts it as it is now (from any terminal) does a restart start it,
// and then the new program answers. Nothing else is started anew.
TEST(McpTools, ARestartStartsAProgramTrustedAgainAndNothingElse) {
  using State = ServerStart::State;
  // The peer script is pinned to its state at this point. Appending "# two" before the contributor
  // exists makes the pin stale, so the first start is refused without launching the program, and
  // `started` stays empty until trust is renewed.
  TempDir dir, home;
  auto entry = testing::scripted_peer(dir.path(), "modern");
  const fs::path peer = dir.path() / "peer.py";
  entry.pins = {{peer.string(), plugin::file_state(peer)}};
  // Writes a trust record holding the peer's current file state into the store under `home`; a
  // failed ASSERT returns only from this lambda.
  auto trust_as_now = [&] {
    plugin::TrustStore store;
    store.records[entry.root] =
        plugin::PluginRecord{"local", std::nullopt, std::nullopt, std::vector{plugin::executable_line(entry)},
                             plugin::FilePins{{peer.string(), plugin::file_state(peer)}}};
    ASSERT_TRUE(plugin::save_trust_store(home.path(), store));
  };
  auto edit = [&](std::string_view line) { std::ofstream(peer, std::ios::app) << line << "\n"; };
  // Reads the first whitespace-separated token of the peer's "starts" file, or an empty string
  // when the file does not exist.
  auto started = [&] {
    std::string n;
    std::ifstream(dir.path() / "starts") >> n;
    return n;
  };
  McpOptions options{6000, 5000};
  // Trust checks read the store file under `home`, the same store that trust_as_now writes.
  options.trust = std::make_shared<plugin::TrustFile>(home.path());
  edit("# two");
  McpTools contributor({std::make_shared<McpServer>(entry, options)}, options);
  HeardStarts heard;
  contributor.watch(heard.watcher());
  EXPECT_TRUE(contributor.tools(turn_context()).empty());
  EXPECT_EQ(contributor.starts()[0].state, State::failed);
  // Nothing has been trusted again yet, so a restart starts nothing.
  EXPECT_TRUE(contributor.restart_retrusted().empty());

  trust_as_now();
  EXPECT_EQ(contributor.restart_retrusted(), std::vector<std::string>{"peer"});
  EXPECT_EQ(ids_of(contributor.tools(turn_context())),
            (std::vector<std::string>{"local:peer:echo", "local:peer:bare", "local:peer:nulls"}));
  // A count of "1" shows the refused start never ran the program; only the restart did.
  EXPECT_EQ(started(), "1");
  EXPECT_TRUE(contributor.restart_retrusted().empty());

  edit("# three");
  // Editing the running program changes nothing until trust is renewed: there is no restart, and
  // the old instance keeps serving its three tools.
  EXPECT_TRUE(contributor.restart_retrusted().empty());
  EXPECT_EQ(contributor.tools(turn_context()).size(), 3u);
  trust_as_now();
  EXPECT_EQ(contributor.restart_retrusted(), std::vector<std::string>{"peer"});
  EXPECT_EQ(contributor.tools(turn_context()).size(), 3u);
  EXPECT_EQ(started(), "2");
  EXPECT_TRUE(contributor.restart_retrusted().empty());

  std::vector<State> states;
  for (const auto& s : heard.copy()) states.push_back(s.state);
  EXPECT_EQ(states, (std::vector<State>{State::starting, State::failed, State::starting, State::ready, State::starting,
                                        State::ready}));
}

}  // namespace
}  // namespace vesk::mcp
