// What a killed vesk leaves running. A SIGKILL gives vesk no moment to end
// its children, and a child in a process group of its own gets no signal from
// the kill either: a shell command outside the sandbox and an MCP server that
// ignores the end of its input must still end with vesk.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::leftover_e2e {
namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using nlohmann::json;

// The ids of the running (not zombie) processes whose arguments hold `word`.
std::vector<pid_t> running_with_argument(const std::string& word) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    if (process_ended(pid)) continue;
    std::string cmdline = command_line_of("/proc/" + std::to_string(pid));
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(word) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The id of the process whose parent is `parent` and whose arguments hold
// `word`, or -1.
pid_t child_with_argument(pid_t parent, const std::string& word) {
  for (pid_t pid : running_with_argument(word)) {
    const auto stat = process_stat(pid);
    if (stat && stat->parent == parent) return pid;
  }
  return -1;
}

class LeftoverE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }
  void TearDown() override {
    server_.stop();
  }

  support::ProcessSpec exec(const std::string& prompt) const {
    support::ProcessSpec spec;
    spec.argv = {VESK_BINARY, "exec", "--approval", "never", prompt};
    spec.cwd = project_;
    spec.env_remove = e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    spec.stdout_mode = support::Stdio::null;
    spec.stderr_mode = support::Stdio::null;
    return spec;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-leftover"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
};

// Each child is found by an argument no other process has: a sleep of a
// length made from this test's own process id.
TEST_F(LeftoverE2e, ChildrenOutsideTheSandboxEndWithAKilledVesk) {
  struct Case {
    std::string name;
    std::function<void(const std::string& marker)> prepare;
  };
  const std::vector<Case> cases = {
      {"shell command",
       [&](const std::string& marker) {
         ModelReply call;
         call.parts = {tool_call("call_1", "bash", {json{{"command", "sleep " + marker}}.dump()})};
         call.stop = ReplyStop::tool_use;
         server_.enqueue(chat_completions_stream(call));
       }},
      {"MCP server that ignores the end of its input",
       [&](const std::string& marker) {
         std::ofstream(home_ / ".mcp.json")
             << json{{"mcpServers", {{"idle", {{"command", "sleep"}, {"args", {marker}}}}}}}.dump();
         server_.enqueue(ScriptedResponse::sse({}).stall());
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::to_string(45 + round++) + "." + std::to_string(::getpid());
    c.prepare(marker);
    auto vesk = support::ChildProcess::spawn(exec("go"));
    ASSERT_TRUE(vesk) << vesk.error().message;
    // The kill comes as soon as the child is seen: the moment its start is
    // least likely to be known to what ends it.
    const bool started = eventually([&] { return !running_with_argument(marker).empty(); }, 30s, 1ms);
    EXPECT_TRUE(started) << "the child never started";
    ::kill(vesk->pid(), SIGKILL);
    (void)vesk->wait();
    if (started) {
      EXPECT_TRUE(eventually([&] { return running_with_argument(marker).empty(); }, 10s))
          << "the child outlived vesk";
    }
    for (pid_t left : running_with_argument(marker)) ::kill(left, SIGKILL);
    std::filesystem::remove(home_ / ".mcp.json");
  }
}

// The processes whose parent is `parent`, running or ended and not yet
// reaped, with the name each runs under ("sh", "sleep").
std::map<pid_t, std::string> children_of(pid_t parent) {
  std::map<pid_t, std::string> found;
  for (const pid_t pid : process_ids()) {
    const auto stat = process_stat(pid);
    if (stat && stat->parent == parent) found.emplace(pid, process_name(pid));
  }
  return found;
}

// While it lives, this process takes in the orphans of the processes it
// starts (a child subreaper), so that what a vesk still had running when it
// ended becomes this process's child, whenever that vesk started it.
class Adopter {
 public:
  Adopter() : own_(children_of(::getpid())) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Adopter() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    (void)adopted();
  }

  // The names of the children this process did not have at the start but
  // for `started` (a vesk ended but kept unreaped by its ChildProcess), each
  // ended and reaped.
  std::vector<std::string> adopted(pid_t started = -1) {
    std::vector<std::string> names;
    for (const auto& [pid, name] : children_of(::getpid())) {
      if (own_.contains(pid) || pid == started) continue;
      names.push_back(name);
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    return names;
  }

 private:
  std::map<pid_t, std::string> own_;
};

// A one-shot run leaves the reaper to the first command that needs it: a
// text-only turn starts none, before its request or while it waits. A reaper
// lives as long as the vesk that started it, so vesk's children at its end
// show every reaper it started during the run; they are taken in by this
// process and counted. A turn that runs a command outside the sandbox shows
// that a reaper is seen so.
TEST_F(LeftoverE2e, ATextOnlyRunStartsNoReaper) {
  ModelReply command;
  command.parts = {tool_call("call_1", "bash", {json{{"command", "true"}}.dump()})};
  command.stop = ReplyStop::tool_use;
  ModelReply answer;
  answer.parts = {text({"done"})};
  struct Case {
    std::string name;
    std::vector<ModelReply> replies;
    bool reaper;
  };
  const std::vector<Case> cases = {{"a text-only turn", {answer}, false},
                                   {"a turn with a command outside the sandbox", {command, answer}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Adopter adopter;
    std::atomic<pid_t> vesk_pid{-1};
    std::atomic<pid_t> reaper_at_request{0};
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      server_.enqueue([&, i, reply = c.replies[i]](const RecordedRequest&) {
        eventually([&] { return vesk_pid.load() > 0; }, 30s);
        if (i == 0) reaper_at_request = child_with_argument(vesk_pid, "groups=");
        return chat_completions_stream(reply);
      });
    }
    const std::size_t requests_before = server_.request_count();
    auto vesk = support::ChildProcess::spawn(exec("hi"));
    ASSERT_TRUE(vesk) << vesk.error().message;
    vesk_pid = vesk->pid();
    auto status = vesk->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(server_.request_count() - requests_before, c.replies.size());
    EXPECT_EQ(reaper_at_request.load(), -1) << "a reaper ran before the first request";
    const std::vector<std::string> left = adopter.adopted(vesk->pid());
    if (c.reaper) {
      EXPECT_EQ(left, std::vector<std::string>{"sh"}) << "the reaper of the command was not seen at vesk's end";
    } else {
      EXPECT_TRUE(left.empty()) << "vesk ended with children running (a reaper is \"sh\"): " << left.front();
    }
  }
}

// What ends the children is a process of its own; one that was killed is
// replaced at once, not only when the next child starts, and its successor
// ends every child. The reaper is stopped before it is killed, so that the
// second command's watch is surely written into the pipe of a reaper that
// never reads it: only the list vesk keeps can tell the next one of it.
TEST_F(LeftoverE2e, AKilledReaperIsReplacedAndStillEndsEveryChild) {
  const std::string first_marker = "47." + std::to_string(::getpid());
  const std::string second_marker = "48." + std::to_string(::getpid());
  auto bash = [](const std::string& id, json args) {
    ModelReply call;
    call.parts = {tool_call(id, "bash", {args.dump()})};
    call.stop = ReplyStop::tool_use;
    return call;
  };
  server_.enqueue(chat_completions_stream(bash("call_1", {{"command", "sleep " + first_marker}, {"background", true}})));
  // The second command starts only once the reaper the first started is stopped.
  std::atomic<bool> reaper_stopped{false};
  server_.enqueue([&, second = bash("call_2", {{"command", "sleep " + second_marker}})](const RecordedRequest&) {
    eventually([&] { return reaper_stopped.load(); }, 30s);
    return chat_completions_stream(second);
  });
  auto vesk = support::ChildProcess::spawn(exec("go"));
  ASSERT_TRUE(vesk) << vesk.error().message;
  ASSERT_TRUE(eventually([&] { return !running_with_argument(first_marker).empty(); }, 30s));
  pid_t reaper = -1;
  ASSERT_TRUE(eventually([&] { return (reaper = child_with_argument(vesk->pid(), "groups=")) > 0; }, 10s));
  ::kill(reaper, SIGSTOP);
  reaper_stopped = true;
  const bool started = eventually([&] { return !running_with_argument(second_marker).empty(); }, 30s);
  EXPECT_TRUE(started) << "the second command never started";
  ::kill(reaper, SIGKILL);
  // No child starts after this one: the replacement comes of the reaper's end.
  pid_t replacement = -1;
  EXPECT_TRUE(eventually(
      [&] {
        replacement = child_with_argument(vesk->pid(), "groups=");
        return replacement > 0 && replacement != reaper;
      },
      30s))
      << "no new reaper";
  ::kill(vesk->pid(), SIGKILL);
  (void)vesk->wait();
  for (const auto& marker : {first_marker, second_marker}) {
    EXPECT_TRUE(eventually([&] { return running_with_argument(marker).empty(); }, 10s)) << marker << " outlived vesk";
    for (pid_t left : running_with_argument(marker)) ::kill(left, SIGKILL);
  }
}

}  // namespace
}  // namespace vesk::leftover_e2e
