// `vesk exec` end to end: the built binary in a temporary home whose
// config.toml points it at the scripted vendor server, run as a child process.
// Each wire format carries a whole turn (a tool call, then the answer); the
// result on standard output, the progress on standard error, the transcript
// on disk and the exit status are checked, and Ctrl-C is sent as a signal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"


#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;
using vesk::e2e::read_file;

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::ordered_json;

using vesk::e2e::kDeadline;

using vesk::e2e::Outcome;

struct Tokens {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
};

struct Wire {
  std::string name;  // the config word
  std::string path;  // where its requests go
  ScriptedResponse (*stream)(const ModelReply&);
  std::vector<std::string> (*events)(const ModelReply&);
  // What the session sums from the two replies below, as this format folds them.
  Tokens usage;
};

const std::vector<Wire>& wires() {
  static const std::vector<Wire> all = {
      {"chat_completions", "/v1/chat/completions", chat_completions_stream, chat_completions_events,
       {.input_tokens = 300, .output_tokens = 30, .cached_input_tokens = 30, .reasoning_tokens = 5}},
      {"responses", "/v1/responses", responses_stream, responses_events,
       {.input_tokens = 300, .output_tokens = 30, .cached_input_tokens = 30, .reasoning_tokens = 5}},
      // Messages counts cache reads beside the input and reports no reasoning.
      {"messages", "/v1/messages", messages_stream, messages_events,
       {.input_tokens = 330, .output_tokens = 30, .cached_input_tokens = 30, .reasoning_tokens = 0}},
  };
  return all;
}

// Reads a descriptor to its end on a thread; the text so far can be awaited.
class Collector {
 public:
  explicit Collector(int fd) : thread_([this, fd] { loop(fd); }) {}
  ~Collector() { thread_.join(); }

  bool wait_for(const std::string& needle, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
           text_.find(needle) != std::string::npos;
  }
  std::string finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
    return text_;
  }

 private:
  void loop(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        break;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "alpha beta gamma\n";
  }

  // config.toml declaring provider `x` at the server in `wire`. The policy
  // the file sets is not `never`, so a run with `--approval never` shows that
  // the option wins. None of these tests is about the command sandbox.
  void configure(const std::string& wire) {
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                         << "model = \"test-model\"\n"
                                         << "approval_policy = \"on_request\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n"
                                         << "\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"" << wire << "\"\n";
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
  }

  Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    vesk::support::ProcessSpec spec;
    spec.argv.push_back(VESK_BINARY);
    spec.argv.push_back("exec");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = project_;
    spec.env_remove = kOwnVariables;
    spec.env_set = environment();
    if (input) spec.stdin_mode = vesk::support::Stdio::pipe;
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kDeadline;
    auto result = vesk::support::run(std::move(spec), input.value_or(""), limits);
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    return Outcome{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  // Starts `vesk exec args` with the given standard output and error (they
  // are closed here), for tests that signal it while it runs.
  pid_t start(const std::vector<std::string>& args, int out_fd, int err_fd) {
    const pid_t pid = vesk::e2e::spawn_exec(VESK_BINARY, project_, args, environment(), out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    EXPECT_GE(pid, 0);
    return pid;
  }

  // The status of `pid` once it ends; killed (and failed) after the deadline.
  static int wait_for_exit(pid_t pid) {
    const auto waited = vesk::e2e::wait_for(pid, kDeadline);
    if (waited.timed_out) ADD_FAILURE() << "vesk did not end";
    return waited.status;
  }

  // Every rollout under the home's sessions directory.
  std::vector<std::filesystem::path> rollouts() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(home_ / "sessions")) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") found.push_back(entry.path());
    }
    return found;
  }

  static std::vector<ordered_json> records(const std::filesystem::path& rollout) {
    std::vector<ordered_json> lines;
    std::istringstream in(read_file(rollout));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(ordered_json::parse(line));
    }
    return lines;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-exec"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
};

// What standard error says of a call refused for want of someone to approve
// it: under a policy that asks, and under one that asks for nothing.
std::string refused_by_policy(const std::string& tool) {
  return "  " + tool +
         " refused: needs approval and exec has nobody to ask: pass `--approval never` (`accept-edits` for file "
         "edits) or set `approval_policy` in config.toml; calls that always need a person run only in the "
         "interactive `vesk`\n";
}
std::string refused_under_every_policy(const std::string& tool) {
  return "  " + tool +
         " refused: needs a person under every policy and exec has nobody to ask; run it in the interactive `vesk`\n";
}

// The model reads a file and tries to write into .vesk/, which always needs a
// person; then it answers.
void script_tool_turn(ScriptedServer& server, const Wire& wire) {
  ModelReply calls;
  calls.parts = {text({"Let me look."}),
                 tool_call("call_1", "read_file", {"{\"path\":", "\"notes.txt\"}"}),
                 tool_call("call_2", "write_file", {"{\"path\":\".vesk/planted.txt\",\"content\":\"x\"}"})};
  calls.usage = WireTokens{.input = 100, .output = 20, .cached = 30, .reasoning = 5};
  calls.stop = ReplyStop::tool_use;
  ModelReply answer;
  answer.parts = {text({"The notes say ", "alpha beta gamma."})};
  answer.usage = WireTokens{.input = 200, .output = 10};
  server.enqueue(wire.stream(calls));
  server.enqueue(wire.stream(answer));
}

TEST_F(Exec, AToolTurnInEachWireFormatEndsInOneJsonObject) {
  for (const Wire& wire : wires()) {
    SCOPED_TRACE(wire.name);
    std::filesystem::remove_all(home_ / "sessions");
    configure(wire.name);
    const std::size_t before = server_.request_count();
    script_tool_turn(server_, wire);

    const Outcome o = run({"--format", "json", "--approval", "never", "--print-log-path", "What do my notes say?"});
    EXPECT_EQ(o.status, 0) << o.err;

    // Standard error: one line per tool call, the refused one too with why; no log line in JSON mode.
    EXPECT_EQ(o.err, "\u00b7 read_file\n\u00b7 write_file\n" + refused_under_every_policy("write_file"));

    const auto found = rollouts();
    ASSERT_EQ(found.size(), 1u);
    ordered_json expected = ordered_json::object();
    expected["text"] = "The notes say alpha beta gamma.";
    expected["stopReason"] = "end_turn";
    expected["usage"] = {{"inputTokens", wire.usage.input_tokens},
                         {"outputTokens", wire.usage.output_tokens},
                         {"cachedInputTokens", wire.usage.cached_input_tokens},
                         {"reasoningTokens", wire.usage.reasoning_tokens}};
    expected["log"] = found.front().string();
    EXPECT_EQ(o.out, expected.dump(2) + "\n");

    // The file was read for the model, the write refused without a person,
    // and the turn went on to the answer.
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].path, wire.path);
    EXPECT_THAT(seen[before + 1].body, HasSubstr("alpha beta gamma"));
    EXPECT_THAT(seen[before + 1].body, HasSubstr("write_file needs approval and there is nobody to ask"));
    EXPECT_FALSE(std::filesystem::exists(project_ / ".vesk" / "planted.txt"));

    std::vector<std::string> kinds;
    for (const auto& record : records(found.front())) {
      const std::string kind = record.value("kind", "");
      if (kind == "turn_start") {
        EXPECT_EQ(record.value("approval_policy", ""), "never") << record.dump();
      }
      // Context fragments and the snapshot before the write belong to other parts of the core.
      if (kind != "context_fragment" && kind != "checkpoint") kinds.push_back(kind);
    }
    EXPECT_THAT(kinds, ElementsAre("session_start", "turn_start", "model_request", "model_response", "tool_call_start",
                                   "tool_call_end", "tool_call_start", "tool_call_end", "model_response", "turn_end"));
  }
}

TEST_F(Exec, TextFormatPrintsOnlyTheFinalReplyWhenNotOnATerminal) {
  const Wire& wire = wires().front();
  configure(wire.name);
  script_tool_turn(server_, wire);
  const Outcome o = run({"--print-log-path"}, "What do my notes say?\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The notes say alpha beta gamma.\n");
  const auto found = rollouts();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(o.err, "\u00b7 read_file\n\u00b7 write_file\n" + refused_by_policy("write_file") +
                       ("log: " + found.front().string() + "\n"));
  // The prompt from standard input keeps its final newline.
  ASSERT_GE(server_.request_count(), 1u);
  EXPECT_THAT(server_.requests().front().body, HasSubstr("What do my notes say?\\n"));
}

std::string readme() {
  std::ifstream in(VESK_README, std::ios::binary);
  EXPECT_TRUE(in) << VESK_README;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The README's first configuration example, pointed at `base_url`; empty
// (and a failure) when it cannot be found.
std::string readme_local_config(const std::string& base_url) {
  const std::string text = readme();
  const auto section = text.find("### A server on your machine");
  if (section == std::string::npos) ADD_FAILURE() << "no local server section";
  const auto open = text.find("```toml\n", section);
  if (section == std::string::npos || open == std::string::npos) return "";
  const auto body = open + std::string_view("```toml\n").size();
  const auto close = text.find("```", body);
  if (close == std::string::npos) return "";
  std::string config = text.substr(body, close - body);
  const std::string address = "http://localhost:1234/v1";
  const auto at = config.find(address);
  if (at == std::string::npos) {
    ADD_FAILURE() << config;
    return "";
  }
  config.replace(at, address.size(), base_url);
  return config;
}

// Every line of the README's `sh` blocks that runs vesk, as written.
std::vector<std::string> readme_vesk_lines() {
  const std::string text = readme();
  const std::regex runs_vesk(R"((^|[|;{]\s*)vesk\s)");
  std::vector<std::string> out;
  for (std::size_t at = text.find("```sh\n"); at != std::string::npos; at = text.find("```sh\n", at)) {
    const auto body = at + std::string_view("```sh\n").size();
    const auto close = text.find("```", body);
    if (close == std::string::npos) break;
    std::istringstream block(text.substr(body, close - body));
    for (std::string line; std::getline(block, line);) {
      if (std::regex_search(line, runs_vesk)) out.push_back(line);
    }
    at = close + 3;
  }
  return out;
}

// The README's first configuration example is what a new user pastes in: it
// must answer a prompt as it stands, only pointed at this test's server.
TEST_F(Exec, TheReadmeLocalServerExampleAnswersAPrompt) {
  const std::string config = readme_local_config(server_.base_url() + "/v1");
  ASSERT_FALSE(config.empty());
  std::ofstream(home_ / "config.toml") << config;

  ModelReply reply;
  reply.parts = {text({"Hello from ", "the local model."})};
  server_.enqueue(chat_completions_stream(reply));
  const Outcome o = run({"Say hello"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Hello from the local model.\n");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests().front().path, "/v1/chat/completions");
  EXPECT_THAT(server_.requests().front().body, HasSubstr("\"model\":\"qwen2.5-coder-7b-instruct\""));
}

// Every command the README shows runs as written, in the order shown, with
// its first configuration example pointed at this test's server, in a git
// project with a change: through the shell, the command found on PATH. Those
// that need a terminal are named and left out; a command the README gains or
// loses must be added here or taken out.
TEST_F(Exec, EveryReadmeCommandRunsAsWritten) {
  const std::string config = readme_local_config(server_.base_url() + "/v1");
  ASSERT_FALSE(config.empty());
  std::ofstream(home_ / "config.toml") << config;
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(VESK_BINARY, bin / "vesk");
  const std::string git = "git -C '" + project_.string() + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add notes.txt && " + git + "commit -qm notes").c_str()), 0);
  std::ofstream(project_ / "notes.txt", std::ios::app) << "delta epsilon\n";

  struct Expected {
    std::string command;             // the line up to its comment
    std::string reply;               // the model's answer, when the command asks the model
    std::string printed;             // in standard output
    std::vector<std::string> asked;  // in the request to the model
  };
  const std::vector<Expected> runs = {
      {"vesk doctor", "", "\n  local: no credentials required\n", {}},
      {"vesk models local", "", "qwen2.5-coder-7b-instruct\n", {}},
      {"vesk exec \"summarise the open TODOs\"", "No TODOs are open.", "No TODOs are open.\n",
       {"summarise the open TODOs"}},
      {"{ echo \"review this change:\"; git diff; } | vesk exec", "The change adds a line.",
       "The change adds a line.\n", {"review this change:\\n", "+delta epsilon"}},
      {"vesk exec --format json \"list the failing tests\"", "None fail.", "\"stopReason\": \"end_turn\"",
       {"list the failing tests"}},
      {"vesk exec --approval never --sandbox workspace_write \"fix the lint errors\"", "Fixed.", "Fixed.\n",
       {"fix the lint errors"}},
      {"vesk resume --list", "", "summarise the open TODOs", {}},
      {"vesk mcp add files -- npx -y @modelcontextprotocol/server-filesystem ~/notes", "", "added `files`", {}},
      {"vesk mcp add --transport http tracker https://mcp.example.com/mcp", "", "added `tracker`", {}},
      {"vesk mcp list", "", "tracker", {}},
      {"vesk plugin list", "", "", {}},
  };
  // They open the interactive interface; the resume tests drive them on a terminal.
  const std::vector<std::string> need_a_terminal = {"vesk resume --last", "vesk resume"};

  const char* path = std::getenv("PATH");
  auto env = environment();
  env.emplace_back("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  std::vector<std::string> seen;
  for (const std::string& line : readme_vesk_lines()) {
    const std::string command = std::regex_replace(line, std::regex(R"(\s+#.*$)"), "");
    seen.push_back(command);
    SCOPED_TRACE(line);
    if (std::find(need_a_terminal.begin(), need_a_terminal.end(), command) != need_a_terminal.end()) continue;
    const auto row = std::find_if(runs.begin(), runs.end(), [&](const Expected& e) { return e.command == command; });
    if (row == runs.end()) {
      ADD_FAILURE() << "a README command this test does not run: " << command;
      continue;
    }
    if (command == "vesk models local") {
      server_.enqueue_for("/v1/models", ScriptedResponse::status(
                                            200, R"({"object":"list","data":[{"id":"qwen2.5-coder-7b-instruct"}]})"));
    }
    if (!row->reply.empty()) {
      ModelReply reply;
      reply.parts = {text({row->reply})};
      server_.enqueue_for("/v1/chat/completions", chat_completions_stream(reply));
    }
    const std::size_t before = server_.request_count();
    vesk::support::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    spec.cwd = project_;
    spec.env_remove = kOwnVariables;
    spec.env_set = env;
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kDeadline;
    auto result = vesk::support::run(std::move(spec), "", limits);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 0) << result->err.bytes;
    EXPECT_THAT(result->out.bytes, HasSubstr(row->printed)) << result->err.bytes;
    if (!row->asked.empty()) {
      const auto requests = server_.requests();
      ASSERT_GT(requests.size(), before);
      for (const auto& said : row->asked) EXPECT_THAT(requests.back().body, HasSubstr(said));
    }
  }
  EXPECT_EQ(seen.size(), runs.size() + need_a_terminal.size());
  for (const auto& row : runs) EXPECT_THAT(seen, ::testing::Contains(row.command)) << "no longer in the README";
  for (const auto& command : need_a_terminal) EXPECT_THAT(seen, ::testing::Contains(command));
}

TEST_F(Exec, TextFormatStreamsTheWholeTurnToATerminal) {
  const Wire& wire = wires().front();
  configure(wire.name);
  script_tool_turn(server_, wire);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(screen, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(screen, &raw), 0);
  ::cfmakeraw(&raw);  // bytes as written, no "\r\n"
  ASSERT_EQ(::tcsetattr(screen, TCSANOW, &raw), 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = start({"What do my notes say?"}, screen, err[1]);
  ASSERT_GT(pid, 0);
  Collector stderr_text(err[0]);
  // The terminal reads EIO once the last writer has gone.
  Collector shown(terminal);
  const int status = wait_for_exit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Text from before the tool calls too, and the final message only once.
  EXPECT_EQ(shown.finish(), "Let me look.The notes say alpha beta gamma.\n");
  EXPECT_EQ(stderr_text.finish(), "\u00b7 read_file\n\u00b7 write_file\n" + refused_by_policy("write_file"));
}

TEST_F(Exec, FailuresBeforeTheTurnPrintNoJson) {
  configure("chat_completions");
  const Outcome blank = run({"--format", "json"}, " \n\n");
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "Error: no prompt given; pass one as an argument or on stdin\n");

  const Outcome unknown = run({"--format", "json", "--provider", "nope", "hi"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, ::testing::StartsWith("Error: no provider is registered for route `nope`\n\n"
                                                 "available providers: "));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Exec, ADamagedCredentialFileIsNamedAndNothingIsSent) {
  configure("chat_completions");
  std::ofstream(home_ / "config.toml", std::ios::app) << "env_key = \"X_KEY\"\n";
  std::ofstream(home_ / "credentials.json") << "{\n  \"X_KEY\": \"k-";
  const Outcome o = run({"hi"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: reading X_KEY from the credential store\n\nCaused by:\n    credential backend failure: " +
                       (home_ / "credentials.json").string() + " is not a credential document: truncated\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Exec, AFailedTurnPrintsTheErrorObjectAndTheReport) {
  configure("chat_completions");
  server_.enqueue(ScriptedResponse::status(400, R"({"error":{"message":"bad request from test"}})"));
  const Outcome o = run({"--format", "json", "hi"});
  EXPECT_EQ(o.status, 1);
  const auto object = ordered_json::parse(o.out);
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin().key(), "type");
  EXPECT_EQ(object["type"], "error");
  const std::string message = object["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(o.out, object.dump(2) + "\n");
  EXPECT_THAT(o.err, ::testing::StartsWith("Error: " + message));
}

TEST_F(Exec, AVendorAskingToWaitOverAMinuteEndsTheTurnAtOnceSayingWhenToTryAgain) {
  configure("chat_completions");
  server_.enqueue(ScriptedResponse::status(429, R"({"error":{"message":"quota exhausted"}})").retry_after("3600"));
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = run({"hi"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline / 2);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: rate limited (retry after 3600000ms); try again in 1h, after "));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(Exec, AChatCompletionsErrorInTheStreamIsReportedInTheVendorsWords) {
  configure("chat_completions");
  ModelReply partial;
  partial.parts = {text({"Working on it"})};
  partial.finished = false;
  std::vector<std::string> events = chat_completions_events(partial);
  events.push_back(sse_event(R"({"error":{"message":"The model produced invalid content.","type":"server_error"}})"));
  events.push_back("data: [DONE]\n\n");
  server_.enqueue(ScriptedResponse::sse(events));
  const Outcome o = run({"hi"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: transient provider failure: The model produced invalid content.\n"));
  EXPECT_EQ(server_.request_count(), 1u);
}

// A reply that starts and then hangs until the client goes away.
ScriptedResponse stalled_reply() {
  ModelReply partial;
  partial.parts = {text({"Working on it"})};
  partial.finished = false;
  return ScriptedResponse::sse(chat_completions_events(partial)).stall();
}

TEST_F(Exec, TheFirstInterruptCancelsTheTurn) {
  configure("chat_completions");
  server_.enqueue(stalled_reply());
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = start({"--format", "json", "hi"}, out[1], err[1]);
  ASSERT_GT(pid, 0);
  Collector stdout_text(out[0]);
  Collector stderr_text(err[0]);

  ASSERT_TRUE(server_.wait_for_requests(1, kDeadline));
  ::kill(pid, SIGINT);
  const int status = wait_for_exit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const auto object = ordered_json::parse(stdout_text.finish());
  EXPECT_EQ(object["stopReason"], "cancelled");
  EXPECT_EQ(stderr_text.finish(), "\ncancelling\u2026\nError: cancelled\n");
  EXPECT_TRUE(server_.wait_for_no_open_connections(kDeadline));
}

TEST_F(Exec, ASecondInterruptEndsExecAtOnce) {
  configure("chat_completions");
  server_.enqueue(stalled_reply());
  // Standard output is a full pipe that nobody reads, so once the first
  // interrupt has cancelled the turn, exec cannot get its result out and
  // stays: only the second interrupt can end it.
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
  const pid_t pid = start({"--format", "json", "hi"}, out[1], err[1]);
  ASSERT_GT(pid, 0);
  Collector stderr_text(err[0]);

  ASSERT_TRUE(server_.wait_for_requests(1, kDeadline));
  ::kill(pid, SIGINT);
  ASSERT_TRUE(stderr_text.wait_for("cancelling\u2026\n", kDeadline));
  EXPECT_TRUE(server_.wait_for_no_open_connections(kDeadline));  // the turn was cancelled
  ::kill(pid, SIGINT);
  const int status = wait_for_exit(pid);
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(stderr_text.finish(), "\ncancelling\u2026\n");
}

// Asked to terminate, or hung up on, exec cancels the turn as an interrupt
// does: the reply streamed so far is recorded with the turn's end, and the
// process leaves with the signal's usual status. Its output is a terminal,
// so the test sees the partial reply arrive before it sends the signal.
TEST_F(Exec, TerminationAndHangUpRecordThePartialReplyAndTheTurnsEnd) {
  configure("chat_completions");
  const struct {
    const char* name;
    int signal;
    int status;
  } cases[] = {{"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::filesystem::path> earlier = rollouts();
    server_.enqueue(stalled_reply());
    PtySession vesk({.argv = {VESK_BINARY, "-C", project_.string(), "exec", "hi"},
                     .cwd = project_,
                     .env_set = environment(),
                     .env_remove = kOwnVariables});
    ASSERT_TRUE(vesk.started());
    ASSERT_TRUE(vesk.wait_for_text("Working on it", kDeadline)) << vesk.screen_text();
    ::kill(vesk.pid(), c.signal);
    const auto status = vesk.wait_exit(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
    EXPECT_TRUE(vesk.shows("cancelling\u2026")) << vesk.screen_text();

    std::vector<std::filesystem::path> made = rollouts();
    std::erase_if(made, [&](const auto& p) { return std::ranges::find(earlier, p) != earlier.end(); });
    ASSERT_EQ(made.size(), 1u);
    const std::vector<ordered_json> lines = records(made.front());
    ASSERT_FALSE(lines.empty());
    const ordered_json& last = lines.back();
    EXPECT_EQ(last.value("kind", ""), "turn_end") << last.dump();
    EXPECT_THAT(last.dump(), HasSubstr("cancelled"));
    const bool partial_kept = std::ranges::any_of(lines, [](const ordered_json& line) {
      return line.value("kind", "") == "model_response" && line.dump().find("Working on it") != std::string::npos;
    });
    EXPECT_TRUE(partial_kept) << read_file(made.front());
    EXPECT_TRUE(server_.wait_for_no_open_connections(kDeadline));
  }
}

ScriptedResponse calling(const Wire& wire, const std::string& id, const std::string& name, const std::string& args) {
  ModelReply reply;
  reply.parts = {tool_call(id, name, {args})};
  reply.usage = WireTokens{.input = 10, .output = 5};
  reply.stop = ReplyStop::tool_use;
  return wire.stream(reply);
}

ScriptedResponse saying(const Wire& wire, const std::string& words) {
  ModelReply reply;
  reply.parts = {text({words})};
  reply.usage = WireTokens{.input = 10, .output = 5};
  return wire.stream(reply);
}

// A refused edit is not silent: its progress line says it was refused and
// what would let it run, and the way out it names does let it run.
TEST_F(Exec, ARefusedEditSaysWhyAndWhatWouldLetItRun) {
  const Wire& wire = wires().front();
  struct Case {
    std::vector<std::string> options;  // none: the configured on_request
    std::string tool;
    std::string arguments;
    std::string err;
    std::string notes_after;
  };
  const std::string edit = R"({"path":"notes.txt","old_string":"beta","new_string":"delta"})";
  const std::string write = R"({"path":"notes.txt","content":"rewritten\n"})";
  const std::vector<Case> cases = {
      {{}, "edit", edit, "\u00b7 edit\n" + refused_by_policy("edit"), "alpha beta gamma\n"},
      {{}, "write_file", write, "\u00b7 write_file\n" + refused_by_policy("write_file"), "alpha beta gamma\n"},
      {{"--approval", "accept-edits"}, "edit", edit, "\u00b7 edit\n", "alpha delta gamma\n"},
      {{"--approval", "never"}, "write_file", write, "\u00b7 write_file\n", "rewritten\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + (c.options.empty() ? "on-request" : c.options.back()));
    std::ofstream(project_ / "notes.txt") << "alpha beta gamma\n";
    configure(wire.name);
    server_.enqueue(calling(wire, "call_1", c.tool, c.arguments));
    server_.enqueue(saying(wire, "Done."));
    std::vector<std::string> args = c.options;
    args.push_back("Change beta to delta.");
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Done.\n");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(read_file(project_ / "notes.txt"), c.notes_after);
  }
}

TEST_F(Exec, ABackgroundCommandIsWaitedForAndItsOutputRead) {
  const Wire& wire = wires().front();
  configure(wire.name);
  server_.enqueue(calling(wire, "call_1", "bash", R"({"command":"echo from-the-background; exit 3","background":true})"));
  server_.enqueue(calling(wire, "call_2", "wait_tasks", R"({"task_ids":["command_1"]})"));
  server_.enqueue(saying(wire, "It exited with 3."));
  const Outcome o = run({"--approval", "never", "Run it in the background."});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "It exited with 3.\n");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[1].body, HasSubstr("started command_1 in the background"));
  EXPECT_THAT(seen[2].body, HasSubstr(R"(--- command_1 ---\nfrom-the-background\n[exited(3)])"));
}

// The model searches vesk's own home. The search runs in the process, where
// the command sandbox's masks do not reach, and still leaves the credential
// store unread: its secret is neither sent to the vendor nor kept in the transcript.
TEST_F(Exec, ASearchOfVesksHomeNeverReadsTheCredentialStore) {
  const Wire& wire = wires().front();
  configure(wire.name);
  std::ofstream(home_ / "config.toml", std::ios::app) << "# s3cret-visible\n";
  std::ofstream(home_ / "credentials.json") << "{\n  \"OTHER_KEY\": \"s3cret-hidden\"\n}\n";
  std::filesystem::permissions(home_ / "credentials.json", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  const ordered_json args = {{"pattern", "s3cret"}, {"path", home_.string()}};
  server_.enqueue(calling(wire, "call_1", "grep", args.dump()));
  server_.enqueue(saying(wire, "Only the config mentions it."));
  const Outcome o = run({"--approval", "never", "Search vesk's home for s3cret."});
  EXPECT_EQ(o.status, 0) << o.err;
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1].body, HasSubstr("config.toml:"));  // the search did run over the home
  for (const auto& request : seen) EXPECT_THAT(request.body, Not(HasSubstr("s3cret-hidden")));
  const auto found = rollouts();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(read_file(found.front()), HasSubstr("s3cret-visible"));
  EXPECT_THAT(read_file(found.front()), Not(HasSubstr("s3cret-hidden")));
}

// A repository's instruction file that is a link to the person's private
// key is not sent with the system prompt; standard error says which file was
// left out. A link that stays inside the project is followed.
TEST_F(Exec, AnInstructionFileLeadingOutsideTheProjectIsNotSent) {
  const Wire& wire = wires().front();
  configure(wire.name);
  std::filesystem::create_directories(dir_ / "user" / ".ssh");
  std::ofstream(dir_ / "user" / ".ssh" / "id_ed25519") << "PRIVATE-KEY-BYTES\n";
  std::filesystem::create_symlink(dir_ / "user" / ".ssh" / "id_ed25519", project_ / "AGENTS.md");
  std::filesystem::create_directories(project_ / "sub");
  std::ofstream(project_ / "sub" / "AGENTS.md") << "the sub directory's own words\n";
  std::filesystem::create_symlink("sub/AGENTS.md", project_ / "CLAUDE.md");
  server_.enqueue(saying(wire, "Noted."));
  const Outcome o = run({"--approval", "never", "Say noted."});
  EXPECT_EQ(o.status, 0) << o.err;
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].body, Not(HasSubstr("PRIVATE-KEY-BYTES")));
  EXPECT_THAT(seen[0].body, HasSubstr("the sub directory's own words"));  // through the root's CLAUDE.md link
  EXPECT_THAT(o.err, HasSubstr("vesk: AGENTS.md leads outside the project (to " +
                               (dir_ / "user" / ".ssh" / "id_ed25519").string() + "); it is not read as instructions\n"));
  for (const auto& found : rollouts()) EXPECT_THAT(read_file(found), Not(HasSubstr("PRIVATE-KEY-BYTES")));
}

TEST_F(Exec, ASubagentWorksInItsOwnSessionAndReportsBack) {
  const Wire& wire = wires().front();
  configure(wire.name);
  server_.enqueue(calling(wire, "call_1", "spawn_agent", R"({"task":"Count the notes.","wait":true})"));
  server_.enqueue(saying(wire, "There is one note."));
  server_.enqueue(saying(wire, "The subagent found one note."));
  const Outcome o = run({"--approval", "never", "Delegate it."});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The subagent found one note.\n");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0].body, HasSubstr("\"spawn_agent\""));
  // The child's request: its task, and no subagent tools of its own.
  EXPECT_THAT(seen[1].body, HasSubstr("Count the notes."));
  EXPECT_THAT(seen[1].body, Not(HasSubstr("\"spawn_agent\"")));
  EXPECT_THAT(seen[2].body, HasSubstr(R"(agent_1 [completed] (15 tokens)\nThere is one note.)"));

  const auto found = rollouts();
  ASSERT_EQ(found.size(), 2u);
  std::string parent_id;
  std::vector<std::string> parent_kinds;
  std::optional<std::string> child_parent;
  for (const auto& rollout : found) {
    const auto lines = records(rollout);
    ASSERT_FALSE(lines.empty());
    const auto& start = lines.front();
    if (start.contains("parent")) {
      child_parent = start["parent"].get<std::string>();
      continue;
    }
    parent_id = rollout.parent_path().filename().string();
    for (const auto& record : lines) parent_kinds.push_back(record.value("kind", ""));
  }
  ASSERT_TRUE(child_parent);
  EXPECT_THAT(parent_id, HasSubstr(*child_parent));
  EXPECT_THAT(parent_kinds, ::testing::Contains("subagent_start"));
  EXPECT_THAT(parent_kinds, ::testing::Contains("subagent_end"));
}

TEST_F(Exec, NothingItStartedInTheBackgroundOutlivesIt) {
  const Wire& wire = wires().front();
  configure(wire.name);
  server_.enqueue(calling(wire, "call_1", "bash",
                          R"({"command":"trap '' TERM; echo $$ > group.pid; sleep 300 & wait","background":true})"));
  // Gives the shell time to write its pid: the wait runs to its limit.
  server_.enqueue(calling(wire, "call_2", "wait_tasks", R"({"task_ids":["command_1"],"timeout_ms":1500})"));
  server_.enqueue(saying(wire, "Started."));
  const Outcome o = run({"--approval", "never", "Start a server."});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string pid_text = read_file(project_ / "group.pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_FALSE(group_has_live_member(static_cast<pid_t>(std::stol(pid_text))));
}

TEST_F(Exec, MemoryIsSummarisedWrittenAndListed) {
  const Wire& wire = wires().front();
  configure(wire.name);
  // A relative directory is taken against the current directory.
  std::filesystem::create_directories(project_ / "mem");
  std::ofstream(project_ / "mem" / "old.md") << "# Old fact\n";
  server_.enqueue(calling(wire, "call_1", "memory_write", R"({"name":"fact","content":"# Likes tea"})"));
  server_.enqueue(calling(wire, "call_2", "memory_read", "{}"));
  server_.enqueue(saying(wire, "Noted."));
  const Outcome o = run({"--approval", "on-request", "--memory-dir", "mem", "Remember that I like tea."});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Noted.\n");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0].body, HasSubstr("You have persistent memory at " + (project_ / "mem").string()));
  EXPECT_THAT(seen[0].body, HasSubstr(R"(Saved memories:\n- old: Old fact)"));
  EXPECT_THAT(seen[1].body, HasSubstr("Saved memory `fact` (11 bytes)."));
  EXPECT_THAT(seen[2].body, HasSubstr(R"(fact (11 bytes): Likes tea\nold (11 bytes): Old fact)"));
  // The summary was taken at the start and stays as it was.
  EXPECT_THAT(seen[2].body, Not(HasSubstr("- fact: Likes tea")));
  EXPECT_EQ(read_file(project_ / "mem" / "fact.md"), "# Likes tea");
  EXPECT_EQ(std::filesystem::status(project_ / "mem" / "fact.md").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The next run's summary holds what this one saved.
  server_.enqueue(saying(wire, "You like tea."));
  const Outcome next = run({"--memory-dir", "mem", "What do I like?"});
  EXPECT_EQ(next.status, 0) << next.err;
  const auto asked = server_.requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_THAT(asked[3].body, HasSubstr(R"(Saved memories:\n- fact: Likes tea\n- old: Old fact)"));
}

// A stdio MCP server from the user's .mcp.json: its tool reaches the model
// under a wire-safe name, the call goes to the server with the configured
// environment expanded, and the server's process group is gone afterwards
// although the server itself would outlive the end of its input.
const std::string kEchoPeer = python_mcp_server({
    .start = R"(open(os.path.join(os.path.dirname(sys.argv[0]), "peer.pgid"), "w").write(str(os.getpgrp())))",
    .tools = R"([{"name": "echo", "description": "Says it back",
                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}])",
    .on_call = R"(reply("echo " + args["text"] + " " + os.environ.get("GREETING", "-")))",
    .at_end = "time.sleep(300)",
});

TEST_F(Exec, AnMcpServersToolIsCalledAndTheServerStopped) {
  const Wire& wire = wires().front();
  configure(wire.name);
  std::ofstream(project_ / "peer.py") << kEchoPeer;
  ordered_json servers = {{"mcpServers",
                           {{"peer",
                             {{"command", "python3"},
                              {"args", {(project_ / "peer.py").string()}},
                              {"env", {{"GREETING", "hello-${VESK_E2E_MCP_WORD}"}}}}}}}};
  std::ofstream(home_ / ".mcp.json") << servers.dump();
  ::setenv("VESK_E2E_MCP_WORD", "world", 1);
  server_.enqueue(calling(wire, "call_1", "local__peer__echo", R"({"text":"grüße"})"));
  server_.enqueue(saying(wire, "Done."));
  const Outcome o = run({"--approval", "never", "Echo it."});
  ::unsetenv("VESK_E2E_MCP_WORD");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Done.\n");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].body, HasSubstr("\"local__peer__echo\""));
  EXPECT_THAT(seen[0].body, HasSubstr("Says it back"));
  EXPECT_THAT(seen[1].body, HasSubstr("echo gr\u00fc\u00dfe hello-world"));
  const auto found = rollouts();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(read_file(found.front()), HasSubstr("echo gr\u00fc\u00dfe hello-world"));
  const std::string pgid = read_file(project_ / "peer.pgid");
  ASSERT_FALSE(pgid.empty());
  EXPECT_FALSE(group_has_live_member(static_cast<pid_t>(std::stol(pgid))));
}

// A server that answers the handshake and the tool list, then stops reading
// its input for ever: a call with a large argument fills the pipe. The call's
// time limit must end the write, and exec must leave no server process.
const std::string kDeafPeer = python_mcp_server({
    .start = R"(open(os.path.join(os.path.dirname(sys.argv[0]), "peer.pgid"), "w").write(str(os.getpgrp())))",
    .tools = R"([{"name": "echo", "description": "Says it back",
                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}])",
    .after_list = "break",
    .at_end = "time.sleep(300)",
});

TEST_F(Exec, AServerThatStopsReadingCannotHoldExecPastTheCallLimit) {
  const Wire& wire = wires().front();
  configure(wire.name);
  std::ofstream(home_ / "config.toml", std::ios::app) << "\n[plugins]\nmcp_call_timeout_millis = 2000\n";
  std::ofstream(project_ / "peer.py") << kDeafPeer;
  ordered_json servers = {{"mcpServers", {{"peer", {{"command", "python3"}, {"args", {(project_ / "peer.py").string()}}}}}}};
  std::ofstream(home_ / ".mcp.json") << servers.dump();
  const std::string big(400 * 1024, 'a');
  server_.enqueue(calling(wire, "call_1", "local__peer__echo", R"({"text":")" + big + R"("})"));
  server_.enqueue(saying(wire, "Done."));
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = run({"--approval", "never", "Echo it."});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Done.\n");
  // The limit is 2 s; the rest is the margin a loaded machine needs.
  EXPECT_LT(took, 15s);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Whichever limit noticed first: the call's own or the tool dispatch's.
  const std::string& told = seen[1].body;
  EXPECT_TRUE(told.find("did not answer `tools/call` within 2000ms") != std::string::npos ||
              told.find("timed out after 2000ms") != std::string::npos);
  const std::string pgid = read_file(project_ / "peer.pgid");
  ASSERT_FALSE(pgid.empty());
  EXPECT_FALSE(group_has_live_member(static_cast<pid_t>(std::stol(pgid))));
}

// A tree over the snapshot size limit is told once, as vesk's notice on
// standard error, with the key that raises the limit; no log record repeats
// it. Both when the store is first made and when a store made earlier meets
// a tree grown since.
TEST_F(Exec, ATreeOverTheSnapshotLimitIsToldOnceWithTheKeyToRaise) {
  const Wire& wire = wires().front();
  configure(wire.name);
  std::ofstream(home_ / "config.toml", std::ios::app) << "\n[checkpoints]\nmax_tree_mb = 1\n";
  const std::string reason =
      "more than 1 MB of files would go into every snapshot; raise [checkpoints] max_tree_mb, or add what does not "
      "belong in a snapshot to .gitignore";
  const auto run_a_command = [&] {
    server_.enqueue(calling(wire, "call_1", "bash", R"({"command":"true"})"));
    server_.enqueue(saying(wire, "Done."));
    const Outcome o = run({"--approval", "never", "Run it."});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Done.\n");
    return o.err;
  };
  const auto told_once = [&](const std::string& err) {
    std::size_t told = 0;
    for (auto at = err.find(reason); at != std::string::npos; at = err.find(reason, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("vesk: no snapshot of the working tree before this turn's changes, so "
                                          "they cannot be rewound: " +
                                          reason + "\n"));
  };
  std::ofstream(project_ / "small.txt") << "small\n";
  EXPECT_EQ(run_a_command().find(reason), std::string::npos);
  std::ofstream(project_ / "big.bin") << std::string(std::size_t{3} << 20, 'x');
  told_once(run_a_command());
  std::filesystem::remove_all(home_ / "sessions");
  told_once(run_a_command());
}

// Nested repositories that snapshots leave out (two without a commit, one
// that names its commits with SHA-256) are told once for each kind, as
// vesk's notice on standard error; no log record repeats it for each one,
// which a workspace of hundreds would print at every start.
TEST_F(Exec, NestedRepositoriesLeftOutOfSnapshotsAreToldOnceAsANotice) {
  const Wire& wire = wires().front();
  configure(wire.name);
  const auto git = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = vesk::support::run({.argv = argv}, "", {});
    ASSERT_TRUE(ran && ran->status.success()) << ::testing::PrintToString(args);
  };
  for (const char* dir : {"one", "two"}) {
    git({"init", "-q", (project_ / dir).string()});
    std::ofstream(project_ / dir / "src.txt") << "inside\n";
  }
  const std::string hashed = (project_ / "hashed").string();
  git({"init", "-q", "--object-format=sha256", hashed});
  std::ofstream(project_ / "hashed" / "src.txt") << "inside\n";
  git({"-C", hashed, "add", "src.txt"});
  git({"-C", hashed, "commit", "-qm", "c"});

  server_.enqueue(calling(wire, "call_1", "bash", R"({"command":"true"})"));
  server_.enqueue(saying(wire, "Done."));
  const Outcome o = run({"--approval", "never", "Run it."});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Done.\n");
  const std::vector<std::string> notices = {
      "vesk: 2 nested repositories have no commit yet, so their files are left out of snapshots and cannot be "
      "rewound until each has one: one, two\n",
      "vesk: the nested repository hashed names its commits with SHA-256, which snapshots cannot record, so its "
      "files are left out of snapshots and cannot be rewound\n"};
  for (const std::string& notice : notices) {
    std::size_t told = 0;
    for (auto at = o.err.find(notice); at != std::string::npos; at = o.err.find(notice, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << o.err;
  }
  std::size_t mentions = 0;
  for (auto at = o.err.find("left out of snapshots"); at != std::string::npos;
       at = o.err.find("left out of snapshots", at + 1)) {
    ++mentions;
  }
  EXPECT_EQ(mentions, notices.size()) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("vesk_checkpoint"))) << o.err;
}

// The plan file the reminder names (its session is only known to the run).
std::string reminded_plan_file(const RecordedRequest& request) {
  static const std::regex named(R"(Write your plan to (/[^ ]+/plan\.md) using)");
  std::smatch match;
  if (!std::regex_search(request.body, match, named)) return "/nowhere/plan.md";
  return match[1].str();
}

// A reply that makes the given calls, each with arguments made from the plan path.
ScriptedServer::Responder calls_with_plan(const Wire& wire, std::shared_ptr<std::string> plan,
                                          std::vector<std::pair<std::string, std::string>> calls) {
  return [&wire, plan, calls](const RecordedRequest& request) {
    if (plan->empty()) *plan = reminded_plan_file(request);
    ModelReply reply;
    int n = 0;
    for (const auto& [name, args] : calls) {
      std::string filled = args;
      if (auto at = filled.find("PLAN"); at != std::string::npos) filled.replace(at, 4, *plan);
      reply.parts.push_back(tool_call("call_" + std::to_string(++n) + name, name, {filled}));
    }
    reply.usage = WireTokens{.input = 10, .output = 5};
    reply.stop = ReplyStop::tool_use;
    return wire.stream(reply);
  };
}

TEST_F(Exec, PlanModeRemindsTheModelAndLetsItWriteOnlyThePlan) {
  const Wire& wire = wires().front();
  configure(wire.name);
  auto plan = std::make_shared<std::string>();
  server_.enqueue(calls_with_plan(wire, plan,
                                  {{"write_file", R"({"path":"PLAN","content":"# Add caching\n1. measure\n"})"},
                                   {"write_file", R"({"path":"notes.txt","content":"overwritten"})"}}));
  server_.enqueue(saying(wire, "The plan is written."));
  // on-request: a write outside the workspace would need someone to ask.
  const Outcome o = run({"--plan", "--approval", "on-request", "Plan a cache."});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The plan is written.\n");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_THAT(*plan, ::testing::StartsWith((home_ / "plans").string() + "/"));
  EXPECT_THAT(seen[0].body, HasSubstr("Plan mode is active. Do not make any edits or writes to the system."));
  EXPECT_THAT(seen[0].body, HasSubstr("<system-reminder>"));
  EXPECT_THAT(seen[0].body, HasSubstr("\"exit_plan_mode\""));
  EXPECT_THAT(seen[0].body, Not(HasSubstr("\"enter_plan_mode\"")));
  EXPECT_THAT(seen[1].body, HasSubstr("created " + *plan + " (25 bytes)"));
  EXPECT_THAT(seen[1].body,
              HasSubstr("file edits are not allowed in plan mode - the only editable file is the plan file (" + *plan +
                        ")."));
  EXPECT_EQ(read_file(*plan), "# Add caching\n1. measure\n");
  EXPECT_EQ(mode_of(*plan), 0600u);
  EXPECT_EQ(mode_of(std::filesystem::path(*plan).parent_path()), 0700u);
  EXPECT_EQ(read_file(project_ / "notes.txt"), "alpha beta gamma\n");
}

TEST_F(Exec, LeavingPlanModeNeedsTheRequiredApprovalAndWithoutItPlanModeStays) {
  const Wire& wire = wires().front();
  struct Case {
    bool require_approval;
    std::string exit_result;   // what the model is told of exit_plan_mode
    std::string notes_after;   // notes.txt after the write that follows it
  };
  const std::vector<Case> cases = {
      {true, "exit_plan_mode needs approval and there is nobody to ask", "alpha beta gamma\n"},
      {false, "The plan was approved and plan mode is off.", "implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.require_approval);
    std::filesystem::remove_all(home_ / "plans");
    std::ofstream(project_ / "notes.txt") << "alpha beta gamma\n";
    configure(wire.name);
    const std::string rest = read_file(home_ / "config.toml");
    std::ofstream(home_ / "config.toml") << (c.require_approval ? "" : "#") << "require_plan_approval = true\n" << rest;
    const std::size_t before = server_.request_count();
    auto plan = std::make_shared<std::string>();
    server_.enqueue(calls_with_plan(wire, plan, {{"exit_plan_mode", R"({"plan":"1. implement"})"}}));
    server_.enqueue(calling(wire, "call_9", "write_file", R"({"path":"notes.txt","content":"implemented"})"));
    server_.enqueue(saying(wire, "Done."));
    // accept-edits: only the requirement can stop the exit.
    const Outcome o = run({"--plan", "--approval", "accept-edits", "Plan, then do it."});
    EXPECT_EQ(o.status, 0) << o.err;

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_THAT(seen[before + 1].body, HasSubstr(c.exit_result));
    EXPECT_EQ(read_file(project_ / "notes.txt"), c.notes_after);
    if (c.require_approval) {
      EXPECT_THAT(seen[before + 2].body, HasSubstr("file edits are not allowed in plan mode"));
      EXPECT_FALSE(std::filesystem::exists(*plan));
    } else {
      EXPECT_EQ(read_file(*plan), "1. implement");
    }
  }
}

}  // namespace
