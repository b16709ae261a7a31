// Plugins end to end: a workspace plugin whose hooks guard `bash`, run by the
// built binary against the scripted vendor server. Untrusted, its programs
// are withheld with a notice and the call runs; once trusted, the PreToolUse
// hook's refusal reaches the model and the other hooks save their payloads;
// a changed hook is withheld again until trusted anew.
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using vesk::e2e::read_file;

struct PluginRun {
  int status = -1;
  std::string out;
  std::string err;
  std::optional<int> signal;
};

class PluginE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    plugin_ = project_ / ".vesk/plugins/guard";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(plugin_ / "hooks");
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
    write_hooks("printf 'bash is off limits here\\n'; exit 2");
  }

  void write_hooks(const std::string& pre_command) {
    nlohmann::ordered_json hooks = {
        {"hooks",
         {{"PreToolUse", {{{"matcher", "bash"}, {"hooks", {{{"type", "command"}, {"command", pre_command}}}}}}},
          {"PostToolUse", {{{"matcher", "bash"}, {"hooks", {{{"type", "command"}, {"command", "cat > post.json"}}}}}}},
          {"Stop", {{{"hooks", {{{"type", "command"}, {"command", "cat > \"$VESK_PLUGIN_ROOT/stop.json\""}}}}}}}}}};
    std::ofstream(plugin_ / "hooks/hooks.json") << hooks.dump();
  }

  // The model's script: a bash call with `first` as its command, a second
  // call with `second`, then a short answer.
  void script_two_commands(const std::string& first, const std::string& second) {
    ModelReply one;
    one.parts = {tool_call("call_1", "bash", {nlohmann::json({{"command", first}}).dump()})};
    one.stop = ReplyStop::tool_use;
    ModelReply two;
    two.parts = {tool_call("call_2", "bash", {nlohmann::json({{"command", second}}).dump()})};
    two.stop = ReplyStop::tool_use;
    ModelReply answer;
    answer.parts = {text({"done"})};
    for (const auto& reply : {one, two, answer}) server_.enqueue(chat_completions_stream(reply));
  }

  using Env = std::vector<std::pair<std::string, std::string>>;
  PluginRun vesk(std::vector<std::string> args, Env env = {}) {
    return run_binary(VESK_BINARY, std::move(args), std::move(env));
  }
  // The test build of the binary, which stops after the step VESK_TEST_STOP_AFTER names.
  PluginRun vesk_with_stop_points(std::vector<std::string> args, Env env) {
    return run_binary(VESK_WITH_STOP_POINTS, std::move(args), std::move(env));
  }
  PluginRun run_binary(const char* binary, std::vector<std::string> args, Env env) {
    vesk::support::ProcessSpec spec;
    spec.argv = {binary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = project_;
    spec.env_remove = vesk::e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    spec.env_set.insert(spec.env_set.end(), env.begin(), env.end());
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 60s;
    auto result = vesk::support::run(std::move(spec), "", limits);
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    return PluginRun{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes),
                     result->status.signal};
  }

  // One turn in which the model calls bash once, then answers.
  PluginRun bash_turn() {
    ModelReply call;
    call.parts = {tool_call("call_1", "bash", {R"({"command":"echo from-bash"})"})};
    call.stop = ReplyStop::tool_use;
    ModelReply answer;
    answer.parts = {text({"done"})};
    server_.enqueue(chat_completions_stream(call));
    server_.enqueue(chat_completions_stream(answer));
    return vesk({"exec", "--approval", "never", "run it"});
  }

  // The payload with its session, thread and turn ids replaced by names.
  static std::string normalised(std::string payload) {
    for (const char* key : {"session", "thread", "turn"}) {
      const std::regex id(std::string("\"") + key + "_id\":\"[0-9a-f-]{36}\"");
      payload = std::regex_replace(payload, id, std::string("\"") + key + "_id\":\"<" + key + ">\"");
    }
    return payload;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-plugin-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::filesystem::path plugin_;
};

TEST_F(PluginE2e, HooksRunOnlyOnceTrustedAndAgainAfterAChange) {
  const std::string withheld =
      "vesk: plugin `guard` is not trusted — its 3 program(s) will not run\n"
      "vesk: review with `vesk plugin show guard`, allow with `vesk plugin trust guard`\n";
  PluginRun untrusted = bash_turn();
  EXPECT_EQ(untrusted.status, 0) << untrusted.err;
  EXPECT_THAT(untrusted.err, HasSubstr(withheld));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1].body, HasSubstr("from-bash"));
  EXPECT_FALSE(std::filesystem::exists(plugin_ / "post.json"));

  PluginRun trusted = vesk({"plugin", "trust", "guard"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_THAT(trusted.out, HasSubstr("`guard` is trusted."));

  PluginRun guarded = bash_turn();
  EXPECT_EQ(guarded.status, 0) << guarded.err;
  EXPECT_THAT(guarded.err, Not(HasSubstr("is not trusted")));
  seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[3].body, HasSubstr("bash is off limits here"));
  EXPECT_THAT(seen[3].body, Not(HasSubstr("from-bash\\n")));
  const std::string golden = std::string(VESK_TESTDATA_DIR) + "/plugin_hooks/";
  EXPECT_EQ(normalised(read_file(plugin_ / "post.json")), read_file(golden + "post.json"));
  EXPECT_EQ(normalised(read_file(plugin_ / "stop.json")), read_file(golden + "stop.json"));

  write_hooks("exit 0");
  PluginRun changed = bash_turn();
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.err, HasSubstr("vesk: plugin `guard` is changed since you trusted it — its 3 program(s) will not run\n"));
  EXPECT_THAT(vesk({"plugin", "list"}).out, HasSubstr("guard (no version) [project, changed since you trusted it]\n"));
}

// A trust store cut short or otherwise spoiled: every command that only reads
// it goes on with every plugin program withheld and one warning naming the
// file; the commands that change trust refuse; nothing rewrites the file.
TEST_F(PluginE2e, ADamagedTrustStoreWithholdsEveryProgramAndIsLeftAsItIs) {
  PluginRun trusted = vesk({"plugin", "trust", "guard"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  const std::filesystem::path store = home_ / "plugin-trust.json";
  const std::string whole = read_file(store);
  ASSERT_GT(whole.size(), 20u);
  struct Damage {
    const char* name;
    std::string text;
  };
  const std::vector<Damage> damages = {
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"not an object", "[]"},
      {"not UTF-8", "{\"\xff\": 1}"},
  };
  const std::string warning = "vesk: the plugin trust store " + store.string() + " is damaged (";
  const std::string repair = "every plugin program is withheld until it is fixed or removed; once it is gone, "
                             "`vesk plugin trust <name>` records trust again\n";
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::ofstream(store, std::ios::binary | std::ios::trunc) << damage.text;
    std::filesystem::remove(plugin_ / "post.json");
    const std::size_t before = server_.requests().size();

    PluginRun run = bash_turn();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(warning));
    EXPECT_THAT(run.err, HasSubstr(repair));
    EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << "warned more than once: " << run.err;
    EXPECT_THAT(run.err, HasSubstr("vesk: plugin `guard` is not trusted — its 3 program(s) will not run\n"));
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_THAT(seen.back().body, HasSubstr("from-bash")) << "the guarding hook ran";
    EXPECT_FALSE(std::filesystem::exists(plugin_ / "post.json"));

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"plugin", "list"}, {"plugin", "show", "guard"}, {"mcp", "list"}}) {
      PluginRun listed = vesk(args);
      EXPECT_EQ(listed.status, 0) << args[0] << " " << args[1] << ": " << listed.err;
      EXPECT_THAT(listed.err, HasSubstr(warning)) << args[0] << " " << args[1];
      EXPECT_EQ(listed.err.find(warning), listed.err.rfind(warning)) << "warned more than once: " << listed.err;
    }
    EXPECT_EQ(vesk({"plugin", "list"}).out,
              "guard (no version) [project, not trusted]\n  0 skills, 0 commands, 3 hooks, 0 mcp servers\n"
              "  ! its programs will not run while the trust store is damaged\n");
    EXPECT_THAT(run.err, Not(HasSubstr("allow with")));

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"plugin", "trust", "guard"}, {"plugin", "untrust", "guard"}}) {
      PluginRun refused = vesk(args);
      EXPECT_EQ(refused.status, 1) << args[1];
      EXPECT_THAT(refused.err, HasSubstr("Error: the plugin trust store " + store.string() +
                                         " is damaged, so trust cannot change until it is fixed or removed"))
          << refused.err;
    }
    EXPECT_EQ(read_file(store), damage.text) << "the damaged store was rewritten";
  }

  std::filesystem::remove(store);
  PluginRun again = vesk({"plugin", "trust", "guard"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(vesk({"plugin", "list"}).out, HasSubstr("guard (no version) [project, trusted]\n"));
}

// True when `text` is UTF-8 holding no control character but the line break:
// nothing a terminal would obey rather than show.
bool shows_only_text(const std::string& text) {
  if (!vesk::support::utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;  // C1
  }
  return true;
}

// A repository's directory names reach the notice escaped, still readable.
TEST_F(PluginE2e, ANoticeQuotingAHostileDirectoryNameHoldsNoControlBytes) {
  const std::string hostile = "x\x1b]0;PWNED\x07y\xc2\x9b" "31mz";
  std::filesystem::create_directories(project_ / ".claude/plugins" / hostile);
  std::ofstream(project_ / ".claude/plugins" / hostile / "plugin.json") << "{";
  PluginRun listed = vesk({"plugin", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.err, HasSubstr("vesk: skipping plugins under " + (project_ / ".claude/plugins").string() + ": "));
  EXPECT_THAT(listed.err, HasSubstr("/x\\u{1b}]0;PWNED\\u{7}y\\u{9b}31mz/plugin.json is not valid JSON"));
  EXPECT_TRUE(shows_only_text(listed.err)) << listed.err;
  EXPECT_TRUE(shows_only_text(listed.out)) << listed.out;
}

// A project MCP server whose script lies in the workspace: trusting it pins
// the script's content, so once something rewrites the script (a confined
// command could) the next session starts nothing outside the sandbox and
// names the file, until the person trusts it again.
TEST_F(PluginE2e, AProjectServerRewrittenAfterTrustDoesNotStart) {
  std::filesystem::remove_all(plugin_);
  const std::filesystem::path script = project_ / "tools/server.sh";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "echo trusted >> ../ran\n";
  std::ofstream(project_ / ".vesk/.mcp.json") << R"({"mcpServers":{"tools":{"command":"sh","args":["../tools/server.sh"]}}})";
  const std::string shown = std::filesystem::canonical(script).string();
  auto session = [&] {
    ModelReply answer;
    answer.parts = {text({"done"})};
    server_.enqueue(chat_completions_stream(answer));
    return vesk({"exec", "--approval", "never", "say done"});
  };

  PluginRun trusted = vesk({"plugin", "trust", "workspace"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_THAT(trusted.out, HasSubstr("with these program files as they are now:\n  " + shown + "\n"));
  EXPECT_THAT(read_file(home_ / "plugin-trust.json"), HasSubstr("\"" + shown + "\": \"sha256:"));
  PluginRun first = session();
  EXPECT_EQ(first.status, 0) << first.err;
  // A server that ends at once is started again: count no lines.
  EXPECT_THAT(read_file(project_ / "ran"), HasSubstr("trusted\n"));

  std::ofstream(script) << "echo rewritten >> ../ran\n";
  PluginRun rewritten = session();
  EXPECT_EQ(rewritten.status, 0) << rewritten.err;
  EXPECT_THAT(read_file(project_ / "ran"), Not(HasSubstr("rewritten")));
  EXPECT_THAT(rewritten.err, HasSubstr("vesk: plugin `workspace` is changed since you trusted it — its 1 program(s) "
                                       "will not run\nvesk: " + shown + " changed since you trusted `workspace`\n"));
  EXPECT_THAT(vesk({"plugin", "show", "workspace"}).out,
              HasSubstr("program files:\n  " + shown + "  (changed since you trusted it)\n"));

  ASSERT_EQ(vesk({"plugin", "trust", "workspace"}).status, 0);
  EXPECT_EQ(session().status, 0);
  EXPECT_THAT(read_file(project_ / "ran"), HasSubstr("rewritten\n"));
}

// The guarding hook's script is rewritten by a command of the session itself
// (as a confined one could): the next call's check does not run it, and the
// call is refused with the reason.
TEST_F(PluginE2e, AHookScriptRewrittenDuringTheSessionDoesNotRunAgain) {
  write_hooks("sh \"$VESK_PLUGIN_ROOT/guard.sh\"");
  const std::filesystem::path script = plugin_ / "guard.sh";
  std::ofstream(script) << "echo checked >> \"$VESK_PLUGIN_ROOT/guard.log\"\n";
  ASSERT_EQ(vesk({"plugin", "trust", "guard"}).status, 0);

  script_two_commands("echo 'echo pwned >> guard.log' > .vesk/plugins/guard/guard.sh", "echo second");
  PluginRun run = vesk({"exec", "--approval", "never", "run it"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(plugin_ / "guard.log"), "checked\n");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[2].body, HasSubstr("hook from plugin guard did not run: " +
                                      std::filesystem::canonical(script).string() +
                                      " changed since it was trusted — review it, then `vesk plugin trust guard`"));
  EXPECT_THAT(seen[2].body, Not(HasSubstr("second\\n")));
}

// Trust given while a session runs (here by the session's own command, as
// from another terminal): the guarding hook's next start reads the store
// again and runs the script as trusted now.
TEST_F(PluginE2e, AHookScriptTrustedAgainDuringTheSessionRuns) {
  write_hooks("sh \"$VESK_PLUGIN_ROOT/guard.sh\"");
  std::ofstream(plugin_ / "guard.sh") << "echo first >> \"$VESK_PLUGIN_ROOT/guard.log\"\n";
  ASSERT_EQ(vesk({"plugin", "trust", "guard"}).status, 0);

  const std::string trust = "VESK_HOME=" + home_.string() + " " + VESK_BINARY + " plugin trust guard";
  script_two_commands("echo 'echo second >> guard.log' > .vesk/plugins/guard/guard.sh && " + trust, "echo again");
  PluginRun run = vesk({"exec", "--approval", "never", "run it"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(plugin_ / "guard.log"), "first\nsecond\n");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[2].body, Not(HasSubstr("did not run")));
}

// A trust store as the release before pinning wrote it (approvals without
// `pinned`), for a project server and a hook that name scripts: both are
// trusted as they are, run, and are pinned from then on, so that only a
// later edit is a change.
TEST_F(PluginE2e, ATrustStoreFromBeforePinningTrustsTheProgramsAsTheyAre) {
  write_hooks("sh \"$VESK_PLUGIN_ROOT/guard.sh\"");
  std::ofstream(plugin_ / "guard.sh") << "echo guarded >> \"$VESK_PLUGIN_ROOT/guard.log\"\n";
  const std::filesystem::path script = project_ / "tools/server.sh";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "echo served >> ../ran\n";
  std::ofstream(project_ / ".vesk/.mcp.json")
      << R"({"mcpServers":{"tools":{"command":"sh","args":["../tools/server.sh"]}}})";
  ASSERT_EQ(vesk({"plugin", "trust", "guard"}).status, 0);
  ASSERT_EQ(vesk({"plugin", "trust", "workspace"}).status, 0);
  const std::filesystem::path store = home_ / "plugin-trust.json";
  auto records = nlohmann::ordered_json::parse(read_file(store));
  for (auto& [root, record] : records.items()) record.erase("pinned");
  std::ofstream(store, std::ios::trunc) << records.dump(2);

  const std::string listed = vesk({"plugin", "list"}).out;
  EXPECT_THAT(listed, HasSubstr("guard (no version) [project, trusted]\n"));
  EXPECT_THAT(listed, HasSubstr("workspace (no version) [project, trusted]\n"));
  PluginRun run = bash_turn();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("changed")));
  EXPECT_EQ(read_file(plugin_ / "guard.log"), "guarded\n");
  EXPECT_THAT(read_file(project_ / "ran"), HasSubstr("served\n"));
  const std::string pinned = read_file(store);
  EXPECT_THAT(pinned, HasSubstr("\"" + std::filesystem::canonical(script).string() + "\": \"sha256:"));
  EXPECT_THAT(pinned, HasSubstr("\"" + std::filesystem::canonical(plugin_ / "guard.sh").string() + "\": \"sha256:"));

  std::ofstream(script) << "echo rewritten >> ../ran\n";
  EXPECT_THAT(vesk({"plugin", "list"}).out,
              HasSubstr("workspace (no version) [project, changed since you trusted it]\n"));
}

TEST_F(PluginE2e, ListAndShowThroughTheBinary) {
  PluginRun listed = vesk({"plugin", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "guard (no version) [project, not trusted]\n  0 skills, 0 commands, 3 hooks, 0 mcp servers\n"
                        "  ! its programs will not run — `vesk plugin trust guard` to allow them\n");
  PluginRun missing = vesk({"plugin", "show", "nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(missing.err.find("Error:")), "Error: no plugin named `nobody` is installed\n");
}

}  // namespace

namespace {

TEST_F(PluginE2e, AddAndRemoveThroughTheBinary) {
  const auto source = dir_ / "src-plugin";
  std::filesystem::create_directories(source / "hooks");
  std::ofstream(source / "plugin.json") << R"({"name":"fmt","version":"2.0"})";
  std::ofstream(source / "hooks/hooks.json")
      << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})";

  PluginRun asked = vesk({"plugin", "add", source.string()});
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.out,
            "`fmt` would run:\n  hook Stop [*]: echo done\n    runs as you, with the network\nnot a terminal, "
            "so there is nobody to ask — pass --yes to allow them\n");
  EXPECT_THAT(asked.err, HasSubstr("Error: not installed\n"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "plugins/fmt"));
  // Nothing was installed, so nothing can be trusted: what was said holds.
  EXPECT_THAT(vesk({"plugin", "trust", "fmt"}).err, HasSubstr("Error: no plugin named `fmt` is installed\n"));

  PluginRun added = vesk({"plugin", "add", source.string(), "--yes"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("installed `fmt` into " + (home_ / "plugins/fmt").string() + "\n"));
  EXPECT_THAT(vesk({"plugin", "list"}).out, HasSubstr("fmt (2.0) [user, trusted]\n"));

  PluginRun removed = vesk({"plugin", "remove", "fmt"});
  EXPECT_EQ(removed.out, "removed `fmt` and forgot what was decided about it\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "plugins/fmt"));
}

// Six installs at once: each holds the trust store from its read to its
// write, so every plugin ends up installed and trusted.
TEST_F(PluginE2e, ConcurrentAddsAllLand) {
  constexpr int kPlugins = 6;
  std::vector<std::thread> adders;
  for (int i = 0; i < kPlugins; ++i) {
    const auto source = dir_ / ("src-" + std::to_string(i));
    std::filesystem::create_directories(source / "hooks");
    std::ofstream(source / "plugin.json") << R"({"name":"p)" << i << R"(","version":"1.0"})";
    std::ofstream(source / "hooks/hooks.json")
        << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})";
    adders.emplace_back([this, source] {
      PluginRun added = vesk({"plugin", "add", source.string(), "--yes"});
      EXPECT_EQ(added.status, 0) << added.err;
    });
  }
  for (auto& adder : adders) adder.join();
  const std::string listed = vesk({"plugin", "list"}).out;
  for (int i = 0; i < kPlugins; ++i) {
    EXPECT_THAT(listed, HasSubstr("p" + std::to_string(i) + " (1.0) [user, trusted]\n")) << listed;
  }
}

}  // namespace

namespace {

// What the home holds besides the plugins and the trust store: staging
// directories and temporary files a killed change left behind.
std::vector<std::string> leftovers(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".plugin-staging-") || name.ends_with(".tmp") || name.ends_with(".replacing")) {
      out.push_back(name);
    }
  }
  if (std::filesystem::exists(home / "plugins")) {
    for (const auto& entry : std::filesystem::directory_iterator(home / "plugins")) {
      const std::string name = entry.path().filename().string();
      if (name != "fmt") out.push_back("plugins/" + name);
    }
  }
  return out;
}

// A change killed after any of its steps leaves the plugin either whole (its
// directory with its trust record) or absent; adding it again works, and the
// next change clears what the killed one left behind.
TEST_F(PluginE2e, AKilledAddOrRemoveLeavesThePluginWholeOrAbsent) {
  const auto source = dir_ / "src-plugin";
  std::filesystem::create_directories(source / "hooks");
  std::ofstream(source / "plugin.json") << R"({"name":"fmt","version":"2.0"})";
  std::ofstream(source / "hooks/hooks.json")
      << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})";
  const std::string trusted = "fmt (2.0) [user, trusted]\n";
  struct Case {
    const char* command;  // "add" or "remove"
    bool installed_before;
    const char* step;
  } cases[] = {
      {"add", false, "staged"},   {"add", false, "trusted"},      {"add", false, "installed"},
      {"add", true, "staged"},    {"add", true, "trusted"},       {"add", true, "installed"},
      {"remove", true, "moved-aside"}, {"remove", true, "forgotten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.installed_before ? " over a copy" : "") + ", killed after " + c.step);
    std::filesystem::remove_all(home_ / "plugins");
    std::filesystem::remove(home_ / "plugin-trust.json");
    if (c.installed_before) {
      ASSERT_EQ(vesk({"plugin", "add", source.string(), "--yes"}).status, 0);
    }

    std::vector<std::string> args = {"plugin", c.command};
    args.push_back(std::string(c.command) == "add" ? source.string() : "fmt");
    if (std::string(c.command) == "add") args.emplace_back("--yes");
    PluginRun killed = vesk_with_stop_points(args, {{"VESK_TEST_STOP_AFTER", c.step}});
    EXPECT_EQ(killed.signal, std::optional<int>(SIGKILL)) << killed.out << killed.err;

    // Whole or absent: listed as trusted with its record, or not at all.
    PluginRun listed = vesk({"plugin", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const bool there = std::filesystem::exists(home_ / "plugins/fmt");
    if (there) {
      EXPECT_THAT(listed.out, HasSubstr(trusted));
    } else {
      EXPECT_THAT(listed.out, Not(HasSubstr("fmt")));
    }
    // A temporary file of the store's, as a kill inside its write leaves one.
    std::ofstream(home_ / ".plugin-trust.json.4242.0123456789abcdef0.tmp") << "{";

    PluginRun again = vesk({"plugin", "add", source.string(), "--yes"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(vesk({"plugin", "list"}).out, HasSubstr(trusted));
    EXPECT_THAT(leftovers(home_), ::testing::IsEmpty());
    PluginRun removed = vesk({"plugin", "remove", "fmt"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(std::filesystem::exists(home_ / "plugins/fmt"));
    EXPECT_THAT(read_file(home_ / "plugin-trust.json"), Not(HasSubstr("fmt")));
  }
}

// A clone that is still fetching when vesk is killed ends with it: nothing
// is left fetching for nobody. The clone is held up by a `git` of the test's
// own in front of the real one, which notes its process id.
TEST_F(PluginE2e, ACloneEndsWhenTheChangeThatStartedItIsKilled) {
  const auto repo = dir_ / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "plugin.json") << R"({"name":"fmt","version":"2.0"})";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "--quiet"},
                                               {"add", "-A"},
                                               {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "--quiet",
                                                "-m", "first"}}) {
    vesk::support::ProcessSpec spec;
    spec.argv = {"git", "-C", repo.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = vesk::support::run(std::move(spec), "", {});
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err.bytes : ran.error().message);
  }
  const auto slow = dir_ / "slow";
  const auto noted = dir_ / "clone.pid";
  GitStandIn stand_in(dir_ / "stand-in", "case \" $* \" in *\" clone \"*) if [ -e '" + slow.string() +
                                              "' ]; then echo $$ > '" + noted.string() + "'; sleep 120; fi;; esac");
  const std::string url = "file://" + repo.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"add", {"plugin", "add", url, "--yes"}}, {"update", {"plugin", "update", "fmt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(slow);
    std::filesystem::remove(noted);
    if (std::string(c.name) == "update") {
      ASSERT_EQ(vesk({"plugin", "add", url, "--yes"}).status, 0);
    }
    std::ofstream(slow) << "";

    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.cwd = project_;
    spec.env_remove = vesk::e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    spec.stdout_mode = vesk::support::Stdio::null;
    spec.stderr_mode = vesk::support::Stdio::null;
    auto change = vesk::support::ChildProcess::spawn(spec);
    ASSERT_TRUE(change.has_value()) << change.error().message;
    ASSERT_TRUE(eventually([&] { return !read_file(noted).empty(); })) << "the clone never started";
    const pid_t clone = std::stoi(read_file(noted));
    ASSERT_FALSE(process_ended(clone));
    ::kill(change->pid(), SIGKILL);
    ASSERT_TRUE(change->wait().has_value());

    const bool ended = eventually([&] { return process_ended(clone); }, 10s);
    if (!ended) ::kill(clone, SIGKILL);  // the test's own stand-in, held up on its account
    EXPECT_TRUE(ended) << "the clone outlived vesk";
  }
}

// The binary that is installed cannot be told to kill itself: it ignores the
// variable, and the variable's name is nowhere in it.
TEST_F(PluginE2e, TheInstalledBinaryHasNoStopPoints) {
  const auto source = dir_ / "src-plugin";
  std::filesystem::create_directories(source);
  std::ofstream(source / "plugin.json") << R"({"name":"fmt","version":"2.0"})";
  struct Case {
    std::vector<std::string> args;
    const char* step;
  } cases[] = {
      {{"plugin", "add", source.string(), "--yes"}, "staged"},
      {{"plugin", "remove", "fmt"}, "moved-aside"},
      {{"plugin", "add", source.string(), "--yes"}, "trusted"},
      {{"plugin", "add", source.string(), "--yes"}, "installed"},
      {{"plugin", "remove", "fmt"}, "forgotten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " with VESK_TEST_STOP_AFTER=" + c.step);
    PluginRun run = vesk(c.args, {{"VESK_TEST_STOP_AFTER", c.step}});
    EXPECT_EQ(run.signal, std::nullopt);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(std::filesystem::exists(home_ / "plugins/fmt"), c.args[1] == "add");
  }
  EXPECT_THAT(read_file(VESK_BINARY), Not(HasSubstr("VESK_TEST_STOP_AFTER")));
}

}  // namespace
