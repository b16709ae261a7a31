/*
 * Drives the hook runner end to end with real shell hooks. The rig builds hooks whose commands
 * write into a temporary plugin directory, and each test calls on_turn_start, on_tool_start, gate
 * and on_tool_finish in the order the core would. The tests then check the gate's verdicts, which
 * hooks ran, the exact bytes each hook read on standard input, and what install_with registers. A
 * verdict is only found when on_tool_start ran first for the same session, thread and call id, and
 * on_tool_finish removes it.
 */
#include "hooks/hook_runner.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/plugin_test_dir.hpp"
#include "tests/support/log_capture.hpp"
#include "tool/error.hpp"

namespace vesk::hooks {
namespace {

using plugin::HookEvent;
using plugin::testing::PluginTestDir;

// Every hook belongs to one plugin, "demo", rooted at a fresh test directory. Hooks write files
// there by relative name, and the tests read them back.
struct RunnerRig {
  PluginTestDir dir;
  std::vector<plugin::ResolvedHook> hooks;

  void add(HookEvent::Kind event, std::string matcher, std::string command) {
    // Hooks keep the order of the add calls. The runner follows that list order, and the
    // first-refusal test depends on it.
    hooks.push_back(plugin::ResolvedHook{"demo", HookEvent::of(event), std::move(command), std::move(matcher),
                                         paths::AbsPath::from_bytes(dir.path().string()).value(), std::nullopt});
  }
  // Each call builds a new runner over a copy of the current hooks, with a 60000 ms default
  // timeout and an empty environment. Hooks added after this call never reach the runner it
  // returned.
  std::shared_ptr<Hooks> runner() const { return std::make_shared<Hooks>(hooks, 60000, HookEnvironment{}); }
  std::string file(const char* name) const {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Fresh v7 ids on every call, so two contexts never share a session or thread.
plugin_api::ExtensionContext new_context() {
  return plugin_api::ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

// The arguments keep their written key order ("z" before "a"). The payload test expects tool_input
// echoed in that order, not sorted.
protocol::ToolCall call(std::string name, std::string id = "call-1") {
  return protocol::ToolCall{protocol::ToolCallId(std::move(id)), std::move(name),
                            nlohmann::ordered_json::parse(R"({"z":1,"a":"x"})")};
}

// With no hooks, every lifecycle call must pass quietly, and the gate must allow even though no
// verdict was stored.
TEST(HookRunner, NoHooksNeverRefusesAndStartsNothing) {
  RunnerRig rig;
  auto runner = rig.runner();
  auto ctx = new_context();
  runner->on_turn_start(ctx, protocol::TurnId::new_v7());
  runner->on_tool_start(ctx, call("bash"));
  EXPECT_FALSE(runner->gate(ctx, call("bash")));
  runner->on_tool_finish(ctx, call("bash"), nullptr);
}

// Trace for bash: the first hook exits 0 and allows. The matcher " edit | bash " still matches
// despite its spaces. The second hook exits 2, and its output "not today\n" becomes the refusal
// without the newline. The third hook therefore never starts, so the file "third" is never
// created.
TEST(HookRunner, FirstRefusalWinsAndLaterHooksDoNotStart) {
  RunnerRig rig;
  rig.add(HookEvent::Kind::PreToolUse, "bash", "echo ignored; exit 0");
  rig.add(HookEvent::Kind::PreToolUse, " edit | bash ", "printf 'not today\\n'; exit 2");
  rig.add(HookEvent::Kind::PreToolUse, "bash", "touch third");
  rig.add(HookEvent::Kind::PreToolUse, "read_file", "exit 1");
  auto runner = rig.runner();
  auto ctx = new_context();
  runner->on_tool_start(ctx, call("bash"));
  EXPECT_EQ(runner->gate(ctx, call("bash")), "not today");
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "third"));
  // For a PreToolUse hook, exit 1 also refuses, but with a fixed text naming the plugin rather
  // than the hook's own output.
  runner->on_tool_start(ctx, call("read_file", "call-2"));
  EXPECT_EQ(runner->gate(ctx, call("read_file", "call-2")), "denied by a PreToolUse hook from plugin demo");
  // No applicable hook: the gate does not look for a verdict.
  EXPECT_FALSE(runner->gate(ctx, call("list_dir", "never-started")));
  // An applicable hook whose start never came.
  EXPECT_EQ(runner->gate(ctx, call("bash", "never-started")), "denied: PreToolUse hooks for bash did not run");
  // The verdict lasts until the call's finish.
  runner->on_tool_finish(ctx, call("bash"), nullptr);
  // Once the call finishes its verdict is gone, so a late gate refuses as though its hooks never
  // ran.
  EXPECT_EQ(runner->gate(ctx, call("bash")), "denied: PreToolUse hooks for bash did not run");
}

// A call id comes from the model's server, so another session can use the
// same one at the same time; its verdict must not replace ours.
TEST(HookRunner, SessionsSharingACallIdKeepTheirOwnVerdicts) {
  // The grep reads the payload on standard input, which carries session_id. Only the run for the
  // denied session exits 2.
  RunnerRig rig;
  auto denied = new_context();
  auto allowed = new_context();
  rig.add(HookEvent::Kind::PreToolUse, "bash",
          "grep -q '" + denied.session_id.to_string() + "' && { echo 'denied for this session'; exit 2; }; exit 0");
  auto runner = rig.runner();
  runner->on_tool_start(denied, call("bash", "shared"));
  runner->on_tool_start(allowed, call("bash", "shared"));
  EXPECT_EQ(runner->gate(denied, call("bash", "shared")), "denied for this session");
  EXPECT_FALSE(runner->gate(allowed, call("bash", "shared")));
  runner->on_tool_finish(allowed, call("bash", "shared"), nullptr);
  EXPECT_EQ(runner->gate(denied, call("bash", "shared")), "denied for this session");
  runner->on_tool_finish(denied, call("bash", "shared"), nullptr);

  // The same, with both sessions deciding at once on their own threads.
  for (int round = 0; round < 5; ++round) {
    std::optional<std::string> seen_denied;
    // Starting at "unset" means the expected nullopt proves the gate really wrote an allow.
    std::optional<std::string> seen_allowed = "unset";
    // Both sessions start and gate the same call id at the same time, and each must see only its
    // own verdict.
    std::thread first([&] {
      runner->on_tool_start(denied, call("bash", "shared"));
      seen_denied = runner->gate(denied, call("bash", "shared"));
    });
    std::thread second([&] {
      runner->on_tool_start(allowed, call("bash", "shared"));
      seen_allowed = runner->gate(allowed, call("bash", "shared"));
    });
    first.join();
    second.join();
    EXPECT_EQ(seen_denied, "denied for this session");
    EXPECT_EQ(seen_allowed, std::nullopt);
    // Finishing both calls clears both verdicts, so every round starts with none stored.
    runner->on_tool_finish(denied, call("bash", "shared"), nullptr);
    runner->on_tool_finish(allowed, call("bash", "shared"), nullptr);
  }
}

TEST(HookRunner, PayloadsAndObservingEvents) {
  RunnerRig rig;
  // The matcher "ignored" does not stop this hook, since it still runs and writes its file.
  rig.add(HookEvent::Kind::SessionStart, "ignored", "cat >> session_start");
  // Exit 1 cannot deny here; it is only logged, and the check at the end counts two such warnings.
  rig.add(HookEvent::Kind::UserPromptSubmit, "", "cat >> prompts; echo >> prompts; exit 1");
  rig.add(HookEvent::Kind::Stop, "", "cat > stop");
  rig.add(HookEvent::Kind::PostToolUse, "bash", "cat >> post; echo >> post");
  rig.add(HookEvent::Kind::PreToolUse, "bash", "cat > pre");
  auto runner = rig.runner();
  auto ctx = new_context();
  const auto turn = protocol::TurnId::new_v7();
  support::logging::LogCapture logs("warn");
  // Two turn starts: SessionStart runs once (its file holds a single payload), while
  // UserPromptSubmit runs for each turn, so "prompts" holds two.
  runner->on_turn_start(ctx, turn);
  runner->on_turn_start(ctx, turn);
  runner->on_tool_start(ctx, call("bash"));
  EXPECT_FALSE(runner->gate(ctx, call("bash")));
  runner->on_tool_finish(ctx, call("bash"), nullptr);
  const tool::ToolError refusal = tool::ToolError::denied("nope");
  // An error on finish makes the payload "success":false and adds the error's message.
  runner->on_tool_finish(ctx, call("bash", "call-2"), &refusal);
  // No PostToolUse hook matches read_file, so "post" holds only the two bash lines.
  runner->on_tool_finish(ctx, call("read_file"), nullptr);
  // The Stop hook receives the stop reason as its debug form, escaped again inside the JSON
  // string.
  runner->on_turn_end(ctx, turn, protocol::StopReason::refusal("say \"no\"\n"));

  const std::string ids = "\"session_id\":\"" + ctx.session_id.to_string() + "\",\"thread_id\":\"" +
                          ctx.thread_id.to_string() + "\"";
  const std::string turn_part = "\"turn_id\":\"" + turn.to_string() + "\"";
  // No trailing newline here, because this hook's command appends none.
  EXPECT_EQ(rig.file("session_start"), "{\"hook_event_name\":\"SessionStart\"," + ids + "," + turn_part + "}");
  const std::string prompt = "{\"hook_event_name\":\"UserPromptSubmit\"," + ids + "," + turn_part + "}\n";
  EXPECT_EQ(rig.file("prompts"), prompt + prompt);
  EXPECT_EQ(rig.file("pre"), "{\"hook_event_name\":\"PreToolUse\"," + ids +
                                 ",\"tool_call_id\":\"call-1\",\"tool_name\":\"bash\",\"tool_input\":{\"z\":1,\"a\":\"x\"}}");
  const std::string post = "{\"hook_event_name\":\"PostToolUse\"," + ids + ",\"tool_call_id\":\"call-1\",\"tool_name\":"
                           "\"bash\",\"tool_input\":{\"z\":1,\"a\":\"x\"},\"success\":true}\n" +
                           "{\"hook_event_name\":\"PostToolUse\"," + ids + ",\"tool_call_id\":\"call-2\",\"tool_name\":"
                           "\"bash\",\"tool_input\":{\"z\":1,\"a\":\"x\"},\"success\":false,\"error\":\"" +
                           refusal.message() + "\"}\n";
  EXPECT_EQ(rig.file("post"), post);
  EXPECT_EQ(rig.file("stop"), "{\"hook_event_name\":\"Stop\"," + ids + "," + turn_part +
                                  ",\"stop_reason\":\"Refusal { message: \\\"say \\\\\\\"no\\\\\\\"\\\\n\\\" }\"}");
  EXPECT_EQ(logs.matching("hook exited non-zero; this event cannot deny, so the turn continues").size(), 2u);
}

// A Notification hook is left out, so the runner ends up with no hooks. It is still registered
// once in each of the three lists.
TEST(HookRunner, InstallRegistersThreeTimesAndLeavesUnsupportedEventsOut) {
  PluginTestDir dir;
  plugin::PluginSet set;
  set.plugins.push_back(plugin::ResolvedPlugin{.name = "p", .version = {}, .description = {},
                                               .root = paths::AbsPath::from_bytes(dir.path().string()).value(),
                                               .skills = {}, .commands = {}, .hooks = {}, .mcp_servers = {},
                                               .unimplemented = {}, .scope = plugin::PluginScope::User, .native = true});
  set.plugins[0].hooks.push_back(plugin::ResolvedHook{"p", HookEvent::parse("Notification"), "exit 1", "",
                                                      set.plugins[0].root, std::nullopt});
  plugin_api::ExtensionRegistryBuilder builder;
  auto runner = install_with(builder, set, config_types::PluginLimits{}, {});
  auto registry = std::move(builder).build();
  EXPECT_TRUE(runner->hooks().empty());
  EXPECT_EQ(registry.turn_lifecycle().size(), 1u);
  EXPECT_EQ(registry.tool_lifecycle().size(), 1u);
  EXPECT_EQ(registry.gates().size(), 1u);
}

}  // namespace
}  // namespace vesk::hooks
