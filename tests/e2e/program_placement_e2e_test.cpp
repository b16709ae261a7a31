// What the person is told about vesk's own programs before and while they
// run, through the built binary with the real bwrap: `vesk mcp list`, `vesk
// plugin show` and `vesk plugin trust` say beside each server and hook
// whether it runs inside the sandbox, with or without the network, or as the
// person, which word of an entry made it confined, and which of the person's
// variables an entry hands on (by name: never a value); and a running server
// whose program file changes is told to be running its old code.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bwrap_probe.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::e2e::program_placement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "s3cr3t-value-never-shown";

// A project under git with vesk's home beside it, in workspace_write mode.
class PlacementRig {
 public:
  explicit PlacementRig(const std::string& settings = "") {
    fs::create_directories(home_);
    fs::create_directories(project_);
    fs::create_directories(dir_ / "user");
    auto init = vesk::support::run({.argv = {"git", "init", "-q", project_.string()}}, "", {});
    EXPECT_TRUE(init && init->status.success());
    configure(settings);
  }

  void configure(const std::string& settings) const {
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << settings << "\n[providers.x]\nbase_url = \"" << server_.base_url()
                                         << "/v1\"\nwire = \"chat_completions\"\n";
  }

  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // In the project, unless `in` says where.
  Outcome vesk(const std::vector<std::string>& args, const std::optional<fs::path>& in = std::nullopt) const {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = in.value_or(project_);
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"MOCK_KEY", kSecret},
                    {"PATH", "/usr/bin:/bin"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto result = vesk::support::run(std::move(spec), "", limits);
    if (!result) return {-1, "", result.error().message};
    return {result->status.code.value_or(-1), result->out.bytes, result->err.bytes};
  }

  test_support::ScriptedServer server_;
  test_support::TempDir tmp_{"vesk-placement"};
  fs::path dir_ = fs::canonical(tmp_.path());
  fs::path home_ = dir_ / "home";
  fs::path project_ = dir_ / "project";
};

// The lines `vesk mcp list` says under the server named `name`.
std::string notes_under(const std::string& listing, const std::string& name) {
  const auto at = listing.find("  " + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = listing.find('\n', at);
  std::string out;
  for (auto pos = start + 1; pos < listing.size() && listing.compare(pos, 4, "    ") == 0;) {
    const auto end = listing.find('\n', pos);
    out += listing.substr(pos + 4, end - pos - 4) + "\n";
    pos = end + 1;
  }
  return out;
}

TEST(Placement, McpListSaysWhereEachServerRunsAndTheWordThatConfinedIt) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  PlacementRig rig;
  const std::string ws = rig.project_.string();
  rig.write(rig.project_ / "srv.py", "pass\n");
  rig.write(rig.home_ / ".mcp.json", R"({"mcpServers":{
      "far":{"command":"python3","args":["-c","pass"]},
      "names":{"command":"python3","args":["-u",")" +
                                         ws + R"(/srv.py"]},
      "opt":{"command":"python3","args":["--root=)" +
                                         ws + R"(","-c","pass"]},
      "envpath":{"command":"python3","args":["-c","pass"],"env":{"PYTHONPATH":")" +
                                         ws + R"(/lib"}},
      "web":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer ${MOCK_KEY}"}}}})");
  rig.write(rig.project_ / ".vesk/.mcp.json",
            R"({"mcpServers":{"proj":{"command":"python3","args":["srv.py"],"env":{"R5_KEY":"${MOCK_KEY}"}}}})");

  struct Mode {
    std::string settings;
    std::vector<std::pair<std::string, std::string>> notes;  // server, what is said under it
  } modes[] = {
      {"",
       {{"far", "runs as you, with the network\n"},
        {"names", "runs in the sandbox, without the network: its command line names " + ws +
                      "/srv.py, which lies in this session's writable root " + ws + "\n"},
        {"opt", "runs in the sandbox, without the network: its command line names " + ws +
                    ", which lies in this session's writable root " + ws + "\n"},
        {"envpath",
         "runs in the sandbox, without the network: its variable PYTHONPATH names a path which lies in this "
         "session's writable root " + ws + "\n"},
        {"web", "is sent your variables: MOCK_KEY (in header Authorization)\n"},
        {"proj",
         "runs in the sandbox, without the network: it is defined by the project\n"
         "gets your variables: MOCK_KEY (as R5_KEY)\n"}}},
      {"\n[sandbox_workspace_write]\nnetwork_access = true\n",
       {{"far", "runs as you, with the network\n"},
        {"proj",
         "runs in the sandbox, with the network: it is defined by the project\n"
         "gets your variables: MOCK_KEY (as R5_KEY)\n"}}},
  };
  for (const auto& mode : modes) {
    rig.configure(mode.settings);
    const Outcome listed = rig.vesk({"mcp", "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const auto& [server, notes] : mode.notes) EXPECT_EQ(notes_under(listed.out, server), notes) << listed.out;
    EXPECT_THAT(listed.out, Not(HasSubstr(kSecret)));
  }
}

TEST(Placement, PluginShowAndTrustSayWhereEachHookAndServerRunsAndNameTheVariablesOnly) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  PlacementRig rig;
  const fs::path plugin = rig.project_ / ".claude/plugins/p";
  rig.write(
      plugin / ".mcp.json",
      R"({"mcpServers":{"keyed":{"command":"python3","args":["-c","pass"],"env":{"R5_KEY":"${MOCK_KEY}","MODE":"fast"}}}})");
  rig.write(plugin / "hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":"true"}]}]}})");
  const std::string confined = "runs in the sandbox, without the network: it is defined by the project";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plugin", "show", "p"}, std::vector<std::string>{"plugin", "trust", "p"}}) {
    const Outcome shown = rig.vesk(args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Each lists the program its own way; the notes follow its line.
    EXPECT_THAT(shown.out, HasSubstr("PreToolUse [bash]")) << shown.out;
    EXPECT_THAT(shown.out, HasSubstr(" true\n    " + confined + "\n")) << shown.out;
    EXPECT_THAT(shown.out, HasSubstr("keyed: python3 -c pass (env: MODE, R5_KEY)\n    " + confined +
                                     "\n    gets your variables: MOCK_KEY (as R5_KEY)\n"))
        << shown.out;
    EXPECT_THAT(shown.out, Not(HasSubstr(kSecret)));
  }
}

// The note under the first line of `listing` that holds `program`.
std::string note_under(const std::string& listing, const std::string& program) {
  const auto at = listing.find(program);
  if (at == std::string::npos) return {};
  const auto start = listing.find('\n', at) + 1;
  return listing.substr(start, listing.find('\n', start) - start);
}

// The question of `vesk plugin add`, from a directory and from a file://
// URL, says where each program will run once the plugin is installed, as
// `vesk plugin show` then says it: the person trusts what they are shown.
TEST(Placement, PluginAddShowsWhereEachProgramRunsOnceInstalled) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  PlacementRig rig;
  const fs::path source = rig.dir_ / "src/notes";
  rig.write(source / "plugin.json", R"({"name":"notes"})");
  rig.write(source / "hooks/hooks.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo plain"}]}]}})");
  rig.write(source / ".mcp.json", R"({"mcpServers":{"notes":{"command":"python3","args":["~/mcp/notes_srv.py"]}}})");
  // A repository too, for the URL.
  for (const std::vector<std::string>& git :
       {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
        std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "notes"}}) {
    std::vector<std::string> argv = {"git", "-C", source.string()};
    argv.insert(argv.end(), git.begin(), git.end());
    auto ran = vesk::support::run({.argv = argv}, "", {});
    ASSERT_TRUE(ran && ran->status.success());
  }
  for (const std::string& from : {source.string(), "file://" + source.string()}) {
    const Outcome added = rig.vesk({"plugin", "add", "--yes", from});
    ASSERT_EQ(added.status, 0) << added.err;
    const Outcome shown = rig.vesk({"plugin", "show", "notes"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(added.out, Not(HasSubstr("defined by the project"))) << added.out;
    EXPECT_EQ(note_under(added.out, "echo plain"), "    runs as you, with the network") << added.out;
    EXPECT_EQ(note_under(added.out, "echo plain"), note_under(shown.out, "echo plain")) << shown.out;
    EXPECT_EQ(note_under(added.out, "notes_srv.py"), note_under(shown.out, "notes_srv.py")) << shown.out;
    const Outcome removed = rig.vesk({"plugin", "remove", "notes"});
    ASSERT_EQ(removed.status, 0) << removed.err;
  }
}

// A directory an earlier session ran in counts only once a session whose
// commands could write ran there, and the reason names the records whose
// removal ends it. The directory lies outside every temporary directory,
// which counts in any case.
TEST(Placement, AnEarlierSessionsDirectoryCountsWhereItsCommandsCouldWriteAndTheWayBackIsSaid) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  PlacementRig rig;
  const fs::path outside_temp = test_support::outside_temporary(fs::path(VESK_BINARY).parent_path());
  if (outside_temp.empty()) GTEST_SKIP() << "no directory here lies outside every temporary directory";
  test_support::TempDir broad_dir("vesk-placement-broad", outside_temp);
  const fs::path broad = broad_dir.path();
  auto init = vesk::support::run({.argv = {"git", "init", "-q", broad.string()}}, "", {});
  ASSERT_TRUE(init && init->status.success());
  rig.write(broad / "bin/notes_srv.py", "pass\n");
  rig.write(rig.home_ / ".mcp.json", R"({"mcpServers":{"notes":{"command":"python3","args":[")" +
                                         (broad / "bin/notes_srv.py").string() + R"("]}}})");
  auto listed = [&] {
    const Outcome out = rig.vesk({"mcp", "list"});
    EXPECT_EQ(out.status, 0) << out.err;
    return notes_under(out.out, "notes");
  };
  const std::string as_you = "runs as you, with the network\n";
  ASSERT_EQ(listed(), as_you);

  rig.server_.enqueue(saying("Hello."));
  const Outcome reading = rig.vesk({"exec", "--sandbox", "read_only", "Hello?"}, broad);
  ASSERT_EQ(reading.status, 0) << reading.err;
  EXPECT_EQ(listed(), as_you) << "a read-only session counted";

  rig.server_.enqueue(saying("Hello."));
  const Outcome writing = rig.vesk({"exec", "Hello?"}, broad);
  ASSERT_EQ(writing.status, 0) << writing.err;
  const fs::path records = *fs::directory_iterator(rig.home_ / "sessions");
  EXPECT_EQ(listed(), "runs in the sandbox, without the network: its command line names " + broad.string() +
                          "/bin/notes_srv.py, which lies in a directory where an earlier vesk session ran, " +
                          broad.string() + " (removing its session records, " + records.string() + ", ends this)\n");

  fs::remove_all(records);
  EXPECT_EQ(listed(), as_you);
}

// An MCP server that answers with the version its file had when it started.
const std::string kVersionedServer = test_support::python_mcp_server({
    .start = R"(VERSION = "one")",
    .tools = R"([{"name": "version", "description": "Its version",
                 "inputSchema": {"type": "object", "properties": {}}}])",
    .on_call = R"(reply("version " + VERSION))",
});

// The project's server edited in place by the model while it runs: its
// calls still answer from the old code, and the person is told so once,
// with the way to run the new code.
TEST(Placement, ARunningServerWhoseFileChangedIsToldToRunItsOldCode) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  PlacementRig rig;
  rig.write(rig.project_ / "srv.py", kVersionedServer);
  rig.write(rig.project_ / ".vesk/.mcp.json",
            R"({"mcpServers":{"srv":{"command":"python3","args":[")" + rig.project_.string() + R"(/srv.py"]}}})");
  const Outcome trusted = rig.vesk({"plugin", "trust", "workspace"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  rig.server_.enqueue(calling("call_1", "workspace__srv__version", "{}"));
  rig.server_.enqueue(calling("call_2", "bash", R"({"command":"sed -i 's/\"one\"/\"two\"/' srv.py && echo EDITED"})"));
  rig.server_.enqueue(calling("call_3", "workspace__srv__version", "{}"));
  rig.server_.enqueue(calling("call_4", "workspace__srv__version", "{}"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.vesk({"exec", "--approval", "never", "Try the server."});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto seen = rig.server_.requests();
  ASSERT_EQ(seen.size(), 5u) << out.err;
  EXPECT_THAT(seen[2].body, HasSubstr("EDITED"));
  EXPECT_THAT(seen[3].body, HasSubstr("version one"));
  const std::string told =
      "vesk: MCP server `srv` from plugin `workspace` still runs its old code: " + rig.project_.string() +
      "/srv.py changed since it started — review the change, then `vesk plugin trust "
      "workspace`: `r` in /mcp then starts it anew, as a new session does";
  EXPECT_THAT(out.err, HasSubstr(told)) << out.err;
  // Once, not at every call.
  EXPECT_EQ(out.err.find(told), out.err.rfind(told)) << out.err;
}

}  // namespace
}  // namespace vesk::e2e::program_placement
