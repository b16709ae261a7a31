// The built binary as an ordinary user runs it (as nobody, when the tests
// run as root, with a login's limit on open files), in a directory of
// checkouts that is no repository itself: a confined command, the project's
// trusted server and its hook all run in the sandbox there, beside more
// nested repositories than bwrap makes the mounts for itself.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bwrap_probe.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::e2e::confined_as_a_user {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Used both as user and group id, by hand_over's chown and by the setpriv words in vesk, so the
// files and the process belong to the same account.
constexpr uid_t kNobody = 65534;

// A stdio MCP server that answers the handshake and lists one tool.
const std::string kAnsweringServer = vesk::test_support::python_mcp_server({
    .tools = R"([{"name": "echo", "description": "Says-" + "it-back",
                  "inputSchema": {"type": "object", "properties": {}}}])",
});

// std::system runs the command through the shell; only a zero status counts as success.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// The server and the hook are both python3 programs, so the test also needs python3 on the path.
bool bwrap_works() { return bwrap_confines() && sh("command -v python3 >/dev/null"); }

// Lays out a temporary tree: home is VESK_HOME with the config, user is HOME, and src is the
// working directory holding the repositories while not being one itself.
class Checkouts {
 public:
  explicit Checkouts(int count) {
    fs::create_directories(home_);
    fs::create_directories(user_);
    for (int i = 1; i <= count; ++i) {
      const fs::path repo = src_ / fmt::format("repo{}", i);
      fs::create_directories(repo);
      // Each repository gets one empty commit, so it has a HEAD as a real checkout would.
      EXPECT_TRUE(
          sh(fmt::format("cd '{}' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                         "--allow-empty -m init",
                         repo.string())));
    }
    // Points provider x at the scripted server's /v1 with the chat completions wire, matching the
    // replies that chat_replies.hpp builds.
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << "\n[providers.x]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  void write(const std::string& path, const std::string& text) const {
    fs::create_directories((src_ / path).parent_path());
    // Paths are relative to src_; missing parent directories are created first.
    std::ofstream(src_ / path) << text;
  }

  // Everything the user's own from here on, as it would be.
  void hand_over() const {
    // Only root needs to hand the tree over; otherwise the current user already owns it and runs
    // vesk as itself.
    if (::geteuid() == 0) {
      EXPECT_TRUE(sh(fmt::format("chown -R {0}:{0} '{1}'", kNobody, dir_.string())));
    }
  }

  Outcome vesk(const std::vector<std::string>& args) const {
    support::ProcessSpec spec;
    if (::geteuid() == 0) spec.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The shell lowers the soft open-file limit to 1024, then execs the binary passed as $0 with
    // the remaining words as its arguments.
    spec.argv.insert(spec.argv.end(), {"sh", "-c", "ulimit -Sn 1024 && exec \"$0\" \"$@\"", VESK_BINARY});
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = src_;
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", user_.string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"PATH", "/usr/bin:/bin"}};
    support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto result = support::run(std::move(spec), "", limits);
    // A process that cannot be started comes back as status -1 with the reason in err, which the
    // callers' status assertions then report.
    if (!result) return {-1, "", result.error().message};
    return {result->status.code.value_or(-1), result->out.bytes, result->err.bytes};
  }

  test_support::ScriptedServer server_;
  test_support::TempDir tmp_{"vesk-checkouts"};
  fs::path dir_ = tmp_.path();
  fs::path home_ = dir_ / "home";
  fs::path user_ = dir_ / "user";
  fs::path src_ = dir_ / "src";
};

TEST(ConfinedAsAUser, ACommandTheProjectsServerAndItsHookRunBesideSixteenRepositories) {
  if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot confine commands here, or python3 is missing";
  Checkouts c(16);
  c.write("srv.py", kAnsweringServer);
  // Three levels of brace doubling leave one level of JSON braces once fmt has formatted it.
  c.write(".vesk/.mcp.json", fmt::format(R"({{"mcpServers":{{"srv":{{"command":"python3","args":["{}"]}}}}}})",
                                         (c.src_ / "srv.py").string()));
  c.write(".claude/plugins/p/hooks/hooks.json",
          fmt::format(R"({{"hooks":{{"PreToolUse":[{{"matcher":"bash","hooks":[{{"type":"command","command":)"
                      R"("python3 -c 'open(\"{}\", \"w\").write(\"ran\")'"}}]}}]}}}})",
                      (c.src_ / "hook-ran").string()));
  // Ownership moves only after every file is written, so the user can also write what the run
  // creates, such as hook-ran.
  c.hand_over();
  // Both the project workspace and plugin p must be trusted first, or the project's server and
  // hook would not run.
  for (const char* name : {"workspace", "p"}) {
    const Outcome trusted = c.vesk({"plugin", "trust", name});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
  }
  // The shell expands $((1+1)), so "confined-2" in the file proves a shell inside the sandbox ran
  // the command and could write into repo16.
  c.server_.enqueue(calling("call_1", "bash", R"({"command":"echo confined-$((1+1)) > repo16/notes.txt"})"));
  c.server_.enqueue(saying("Done."));
  const Outcome out = c.vesk({"exec", "--approval", "never", "Go."});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto seen = c.server_.requests();
  ASSERT_EQ(seen.size(), 2u) << out.err;
  // The tool description is split into two string pieces in the server source, so it shows up
  // joined in the first request only if the server actually ran and answered.
  EXPECT_THAT(seen[0].body, HasSubstr("Says-it-back")) << out.err;
  EXPECT_EQ(read_file(c.src_ / "hook-ran"), "ran") << out.err;
  EXPECT_EQ(read_file(c.src_ / "repo16/notes.txt"), "confined-2\n") << out.err;
  EXPECT_THAT(out.err, ::testing::Not(HasSubstr("sandbox launcher"))) << out.err;
}

}  // namespace
}  // namespace vesk::e2e::confined_as_a_user
