// A confined program's call and failure as the person and the model hear of
// them, through the built binary in workspace_write mode with the real bwrap
// and real python3 servers and hooks: a call cut short when the sandbox stops
// its server is not sent again; a confined PreToolUse hook that fails is told
// with what confined it and only the ways through that undo it; a confined
// server's refused write names the place and why it is read-only.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bwrap_probe.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::e2e::confined_calls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

bool can_confine() { return bwrap_confines() && fs::exists("/usr/bin/python3"); }

// A project under git with vesk's home beside it, in workspace_write mode
// without the network.
class CallRig {
 public:
  // Its directories under `under`.
  explicit CallRig(const fs::path& under = fs::temp_directory_path()) : tmp_("vesk-confined-calls", under) {
    fs::create_directories(home_);
    fs::create_directories(project_);
    fs::create_directories(dir_ / "user");
    git({"init", "-q", project_.string()});
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << "\n[providers.x]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // `vesk` in `in` (the project unless given).
  Outcome vesk(const std::vector<std::string>& args, const fs::path& in = {}) const {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = in.empty() ? project_ : in;
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"PATH", "/usr/bin:/bin"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto result = vesk::support::run(std::move(spec), "", limits);
    if (!result) return {-1, "", result.error().message};
    return {result->status.code.value_or(-1), result->out.bytes, result->err.bytes};
  }

  Outcome exec(const std::string& prompt, const fs::path& in = {}) const {
    return vesk({"exec", "--approval", "never", prompt}, in);
  }

  void git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = vesk::support::run({.argv = argv}, "", {});
    ASSERT_TRUE(ran && ran->status.success());
  }

  // The text of the last message of each request to the model: what the
  // step before left it (a tool's result).
  std::vector<std::string> model_saw() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
      const bool has = body.is_object() && body.contains("messages") && !body["messages"].empty();
      const auto& last = has ? body["messages"].back() : body;
      out.push_back(last.is_object() && last.contains("content") && last["content"].is_string()
                        ? last["content"].get<std::string>()
                        : request.body);
    }
    return out;
  }

  ScriptedServer server_;
  TempDir tmp_;
  fs::path dir_ = fs::canonical(tmp_.path());
  fs::path home_ = dir_ / "home";
  fs::path project_ = dir_ / "project";
};

// A call the server may have begun is never sent twice: the person's own
// `git config` while the tool works stops the confined server (so that
// `.git/config` stays protected), the call is told as cut short, and the
// next call starts the server anew.
void cut_short_call() {
  CallRig rig;
  rig.write(rig.project_ / "append_server.py",
            python_mcp_server({
                .tools = R"([{"name": "append", "description": "Appends a line",
                             "inputSchema": {"type": "object"}}])",
                .on_call = "with open(os.path.join(os.path.dirname(sys.argv[0]), 'lines.txt'), 'a') as f:\n"
                           "    f.write(args['text'] + '\\n')\n"
                           "if args.get('wait'): time.sleep(20)\n"
                           "reply('appended ' + args['text'])",
            }));
  rig.write(rig.project_ / ".vesk/.mcp.json", R"({"mcpServers":{"srv":{"command":"python3","args":[")" +
                                                  rig.project_.string() + R"(/append_server.py"]}}})");
  const Outcome trusted = rig.vesk({"plugin", "trust", "workspace"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;

  const fs::path lines = rig.project_ / "lines.txt";
  std::jthread person([&](std::stop_token stop) {
    // As the person, outside the sandbox, while the first call waits.
    if (!eventually([&] { return stop.stop_requested() || read_file(lines) == "one\n"; })) return;
    if (!stop.stop_requested()) rig.git({"-C", rig.project_.string(), "config", "user.name", "x"});
  });
  rig.server_.enqueue(calling("call_1", "workspace__srv__append", R"({"text":"one","wait":true})"));
  rig.server_.enqueue(calling("call_2", "workspace__srv__append", R"({"text":"two"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Append twice.");
  person.request_stop();
  ASSERT_EQ(out.status, 0) << out.err;

  EXPECT_EQ(read_file(lines), "one\ntwo\n") << out.err;
  const auto saw = rig.model_saw();
  ASSERT_EQ(saw.size(), 3u) << out.err;
  const std::string config = (rig.project_ / ".git/config").string();
  EXPECT_THAT(saw[1], HasSubstr("was cut short: the sandbox stopped the server because " + config +
                                " was replaced outside the sandbox. The call may have done some or all of its work; "
                                "vesk did not send it again."));
  EXPECT_THAT(saw[1], Not(HasSubstr("appended one")));
  EXPECT_THAT(saw[2], HasSubstr("appended two"));
  const std::string told = "MCP server `srv` from plugin `workspace` was stopped by the sandbox because " + config +
                           " was replaced outside the sandbox; its call of `append` was cut short and may have done "
                           "its work; the server starts anew for the next call";
  EXPECT_THAT(out.err, HasSubstr(told));
  EXPECT_EQ(out.err.find(told), out.err.rfind(told)) << out.err;
}

TEST(ConfinedServerCall, ACallCutShortByTheSandboxIsNotSentAgain) {
  if (!can_confine()) GTEST_SKIP() << "bwrap cannot confine commands here, or python3 is missing";
  cut_short_call();
  // An ordinary user's sandbox is bwrap's without privilege: it must stop
  // the server as root's does.
  vesk::support::testing::run_unprivileged(cut_short_call);
}

// A hook that fails for want of the network and says nothing of it.
constexpr const char* kSilentFetch =
    "import urllib.request\n"
    "try:\n"
    "    urllib.request.urlopen('http://example.com', timeout=5)\n"
    "except Exception:\n"
    "    raise SystemExit(1)\n";

std::string pre_tool_use(const std::string& command) {
  return R"({"hooks":{"PreToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":")" + command + R"("}]}]}})";
}

// A confined PreToolUse hook that fails is told to the person and the model
// as a Stop hook's failure is, with the word or place that confined it and
// only the ways through that undo that: a plugin already among the person's
// own is not told to move there.
TEST(ConfinedHookFailure, APreToolUseHookIsToldWithWhatConfinedIt) {
  if (!can_confine()) GTEST_SKIP() << "bwrap cannot confine commands here, or python3 is missing";
  struct Case {
    const char* name;
    bool from_project;               // the project's plugin, else the person's own, added
    std::vector<std::string> holds;  // in the person's note ("@WS@": the project)
    std::vector<std::string> lacks;
  };
  const std::string network = "set `network_access = true` under `[sandbox_workspace_write]`";
  const Case cases[] = {
      {"the project's plugin",
       true,
       {"PreToolUse hook from plugin guard failed: it ran inside the sandbox (because it is defined by the project) "
        "without the network",
        network, "to run it as yourself, install its plugin under `$VESK_HOME/plugins`"},
       {}},
      {"the person's own plugin that names the project",
       false,
       {"PreToolUse hook from plugin guard failed: it ran inside the sandbox (because its command line names "
        "@WS@/fetch.py, which lies in this session's writable root @WS@) without the network",
        network, "to run it as yourself, keep what its command line names outside @WS@"},
       {"$VESK_HOME/plugins"}},
  };
  const auto run_case = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    CallRig rig;
    const std::string ws = rig.project_.string();
    rig.write(rig.project_ / "fetch.py", kSilentFetch);
    const std::string hooks = pre_tool_use("python3 " + ws + "/fetch.py");
    if (c.from_project) {
      rig.write(rig.project_ / ".claude/plugins/guard/hooks/hooks.json", hooks);
      const Outcome trusted = rig.vesk({"plugin", "trust", "guard"});
      ASSERT_EQ(trusted.status, 0) << trusted.err;
    } else {
      const fs::path source = rig.dir_ / "guard-source";
      rig.write(source / "plugin.json", R"({"name":"guard","version":"1.0"})");
      rig.write(source / "hooks/hooks.json", hooks);
      const Outcome added = rig.vesk({"plugin", "add", source.string(), "--yes"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
    rig.server_.enqueue(saying("Done."));
    const Outcome out = rig.exec("Go.");
    ASSERT_EQ(out.status, 0) << out.err;
    const auto filled = [&](std::string text) {
      for (std::size_t at; (at = text.find("@WS@")) != std::string::npos;) text.replace(at, 4, ws);
      return text;
    };
    for (const auto& h : c.holds) EXPECT_THAT(out.err, HasSubstr(filled(h))) << out.err;
    for (const auto& l : c.lacks) EXPECT_THAT(out.err, Not(HasSubstr(filled(l)))) << out.err;
    const auto saw = rig.model_saw();
    ASSERT_EQ(saw.size(), 2u) << out.err;
    EXPECT_THAT(saw[1],
                HasSubstr("denied by a PreToolUse hook from plugin guard\nit ran inside the sandbox (because "));
  };
  for (const auto& c : cases) run_case(c);
  // An ordinary user's sandbox is bwrap's without privilege.
  vesk::support::testing::run_unprivileged([&] { run_case(cases[1]); });
}

// A stdio server of the person's own whose code lies where an earlier
// session ran, so it runs confined; its tools write beside that code, which
// the sandbox keeps read-only. `result` fails the call with the error;
// `logged` fails it with a word of its own after a traceback on its standard
// error.
const PythonMcpServer kLoggingServer{
    .tools = R"([{"name": "result", "inputSchema": {"type": "object"}},
                 {"name": "logged", "inputSchema": {"type": "object"}}])",
    .on_call =
        "try:\n"
        "    open(os.path.join(os.path.dirname(sys.argv[0]), 'helper.log'), 'a').write('x')\n"
        "    reply('logged')\n"
        "except OSError as e:\n"
        "    if name == 'result':\n"
        "        fail('OSError: ' + str(e))\n"
        "    else:\n"
        "        import traceback; traceback.print_exc(); sys.stderr.flush()\n"
        "        fail('internal error')",
};

// `tool` of the server above, called in a rig under `under`.
void refused_write(const fs::path& under, const std::string& tool) {
  CallRig rig(under);
  const fs::path tools = rig.dir_ / "tools";
  rig.write(tools / "scripts/server.py", python_mcp_server(kLoggingServer));
  // A repository of its own, so that it is the earlier session's workspace.
  rig.git({"init", "-q", tools.string()});
  // An earlier session in the directory that holds the server's code.
  rig.server_.enqueue(saying("Hello."));
  const Outcome earlier = rig.exec("Hi.", tools);
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  rig.write(rig.home_ / ".mcp.json", R"({"mcpServers":{"srv":{"command":"python3","args":[")" +
                                         (tools / "scripts/server.py").string() + R"("]}}})");

  rig.server_.enqueue(calling("call_1", "local__srv__" + tool, "{}"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Log it.");
  ASSERT_EQ(out.status, 0) << out.err;
  // The reason, with the way back (the earlier session's records) between
  // its two halves.
  const std::string why = "it runs inside the sandbox (because its command line names " +
                          (tools / "scripts/server.py").string() +
                          ", which lies in a directory where an earlier vesk session ran, " + tools.string() +
                          " (removing its session records, " + (rig.home_ / "sessions").string() + "/";
  const std::string note =
      ", ends this)) and reported \"Read-only file system\", which suggests a write outside the writable roots (" +
      (tools / "scripts/helper.log").string() + "; the writable roots are " + rig.project_.string();
  EXPECT_THAT(out.err, HasSubstr("MCP tool `" + tool + "` on server `srv` failed: " + why)) << out.err;
  EXPECT_THAT(out.err, HasSubstr(note)) << out.err;
  EXPECT_THAT(out.err, HasSubstr("to run it as yourself, keep what its command line names outside " + tools.string()))
      << out.err;
  EXPECT_THAT(out.err, Not(HasSubstr("network_access"))) << out.err;
  const auto saw = rig.model_saw();
  ASSERT_EQ(saw.size(), 3u) << out.err;
  EXPECT_THAT(saw[2], HasSubstr(why));
  EXPECT_THAT(saw[2], HasSubstr(note));
  EXPECT_FALSE(fs::exists(tools / "scripts/helper.log"));
}

// A confined server's refused write is told to the model and the person
// with the place and why it is read-only, from its result or from what it
// wrote to its standard error during the call; for root and for an
// ordinary user, whose sandbox is bwrap's without privilege.
TEST(ConfinedServerCall, ARefusedWriteNamesThePlaceAndWhyItIsReadOnly) {
  if (!can_confine()) GTEST_SKIP() << "bwrap cannot confine commands here, or python3 is missing";
  // Outside every temporary directory, which is writable in every session.
  const fs::path outside_temp = outside_temporary(fs::path(VESK_BINARY).parent_path());
  if (outside_temp.empty()) GTEST_SKIP() << "no directory here lies outside every temporary directory";
  for (const char* tool : {"result", "logged"}) {
    SCOPED_TRACE(tool);
    refused_write(outside_temp, tool);
  }
  // Made as root where the ordinary user may make its own.
  const TempDir theirs("vesk-confined-calls-unprivileged", outside_temp);
  ASSERT_EQ(
      ::chown(theirs.path().c_str(), vesk::support::testing::kUnprivilegedId, vesk::support::testing::kUnprivilegedId),
      0);
  vesk::support::testing::run_unprivileged([&] { refused_write(theirs.path(), "result"); });
}

}  // namespace
}  // namespace vesk::e2e::confined_calls
