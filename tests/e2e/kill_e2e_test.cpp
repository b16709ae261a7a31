// What a SIGKILL at a random moment must not damage. Each scenario is a run of
// the real binary (or a few in a row) against the scripted vendor server; one
// calibration run measures how long the whole of it takes, then each trial
// starts it afresh and kills the running vesk at a random point of that span.
// After the kill, the state on disk is checked: every JSON file and JSON Lines
// line parses (a torn last line aside), every listed session loads and takes
// another prompt, and each scenario's own files are old or new in full.
//
// A scenario may instead aim its kill at one moment it arranges itself (a
// git that kills vesk as it starts, say); then every trial is killed there.
// Either way the kills must land: a trial that ends before its kill tests
// nothing, so one that did is run again with its kill earlier.
//
// VESK_KILL_TRIALS sets the kills per scenario (a few by default, more for
// long runs); VESK_KILL_SEED repeats a run's kill points.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_driver.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::kill_e2e {
namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using acp_e2e::AcpChild;
using e2e::read_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kScenarioDeadline = 120s;

int trials_per_scenario() {
  if (const char* text = std::getenv("VESK_KILL_TRIALS"); text != nullptr && *text != '\0') {
    return std::max(1, std::atoi(text));
  }
  return 4;
}

std::uint64_t seed() {
  if (const char* text = std::getenv("VESK_KILL_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}();
}

// One vesk invocation of a scenario: its arguments and what it reads on
// stdin, or, for the interactive session, the keys typed on its terminal.
struct Step {
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::function<void(test_support::PtySession&)> keys = {};
};

// What the scripted vendor answers: the reply to the request whose
// conversation already holds `tool_results` tool results. Deciding from the
// request alone keeps the script right however many runs a kill cut short.
using Script = std::function<ModelReply(std::size_t tool_results)>;

ModelReply saying(const std::string& words) {
  ModelReply reply;
  reply.parts = {text({words})};
  return reply;
}

ModelReply calling(const std::string& id, const std::string& name, const std::string& args) {
  ModelReply reply;
  std::vector<std::string> fragments;
  for (std::size_t at = 0; at < args.size(); at += 65536) fragments.push_back(args.substr(at, 65536));
  reply.parts = {tool_call(id, name, std::move(fragments))};
  reply.stop = ReplyStop::tool_use;
  return reply;
}

std::size_t tool_results_in(const std::string& body) {
  std::size_t count = 0;
  const auto request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages")) return 0;
  for (const auto& message : request["messages"]) {
    if (message.value("role", "") == "tool") ++count;
  }
  return count;
}

// One fresh home and project per trial, with a vendor on loopback.
class Trial {
 public:
  explicit Trial(Script script) : script_(std::move(script)) {
    dir_ = e2e::make_temp_dir("vesk-kill");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    write_config("");
    for (int i = 0; i < 400; ++i) {
      server_.enqueue([this](const RecordedRequest& request) { return answer(request); });
    }
  }
  ~Trial() {
    server_.stop();
    // A git the killed vesk started runs in a group of its own and may still
    // be finishing (its lock files come and go): try again until it is done.
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::remove_all(dir_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "could not remove " << dir_ << ": " << ec.message();
  }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& project() const { return project_; }
  const std::filesystem::path& dir() const { return dir_; }
  ScriptedServer& server() { return server_; }

  // config.toml with the user's own comments, which every write-back keeps.
  void write_config(const std::string& extra) {
    std::ofstream(home_ / "config.toml") << "# my vesk set-up\n"
                                         << "provider = \"x\"  # the local one\n"
                                         << "model = \"test-model\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n"
                                         << extra << "\n# where x lives\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n"
                                         << "\n[providers.y]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  support::ProcessSpec spec(const Step& step) const {
    support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), step.args.begin(), step.args.end());
    spec.cwd = project_;
    spec.env_remove = e2e::kOwnVariables;
    spec.env_set = environment();
    spec.stdin_mode = step.input ? support::Stdio::pipe : support::Stdio::null;
    spec.stdout_mode = support::Stdio::null;
    spec.stderr_mode = support::Stdio::pipe;
    return spec;
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    auto env = std::vector<std::pair<std::string, std::string>>{
        {"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  // For every later vesk of the trial, the checks' too.
  void add_env(std::string name, std::string value) { extra_env_.emplace_back(std::move(name), std::move(value)); }

  // Runs the steps in order; with `kill_after`, SIGKILLs whichever vesk is
  // running at that moment (and then what it left running). Gives how long
  // the steps took, and whether the kill landed.
  struct Outcome {
    std::chrono::steady_clock::duration took{};
    bool killed = false;
    std::string err;  // the last step's standard error
  };
  Outcome run(const std::vector<Step>& steps, std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    for (const Step& step : steps) {
      if (step.keys) {
        if (kill_after) ADD_FAILURE() << "an interactive step takes aimed kills only";
        outcome.killed = run_interactive(step);
        if (outcome.killed) break;
        continue;
      }
      auto child = support::ChildProcess::spawn(spec(step));
      if (!child) {
        ADD_FAILURE() << "could not start vesk: " << child.error().message;
        return outcome;
      }
      std::string err;
      std::thread reader([&err, fd = child->stderr_fd()] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          err.append(buffer, static_cast<std::size_t>(n));
        }
      });
      if (step.input) {
        (void)child->write_stdin(*step.input);
        child->close_stdin();
      }
      std::optional<support::ExitStatus> status;
      if (kill_after) {
        auto ended = child->wait(start + *kill_after);
        if (ended) {
          status = *ended;
        } else {
          ::kill(child->pid(), SIGKILL);
          outcome.killed = true;
        }
      }
      if (!status) {
        auto ended = child->wait(std::chrono::steady_clock::now() + kScenarioDeadline);
        if (!ended) ADD_FAILURE() << "vesk " << step.args.front() << " did not end";
        // A kill the scenario aimed itself.
        if (ended && ended->signal == SIGKILL) outcome.killed = true;
      }
      // Whatever the killed vesk had started (a git, a hook) goes too.
      (void)child->kill_group(0ms);
      reader.join();
      outcome.err = std::move(err);
      if (outcome.killed) break;
    }
    outcome.took = std::chrono::steady_clock::now() - start;
    return outcome;
  }

 private:
  // The step on a terminal of its own; whether a SIGKILL ended it.
  bool run_interactive(const Step& step) {
    test_support::PtyOptions options;
    options.argv = {VESK_BINARY};
    options.argv.insert(options.argv.end(), step.args.begin(), step.args.end());
    options.cwd = project_;
    options.env_remove = e2e::kOwnVariables;
    options.env_set = environment();
    options.env_set.emplace_back("TERM", "xterm-256color");
    test_support::PtySession vesk(std::move(options));
    if (!vesk.started()) {
      ADD_FAILURE() << "could not start vesk on a terminal";
      return false;
    }
    step.keys(vesk);
    const auto status = vesk.wait_exit(kScenarioDeadline);
    if (!status) ADD_FAILURE() << "vesk " << step.args.front() << " did not end\n" << vesk.screen_text();
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  }

  ScriptedResponse answer(const RecordedRequest& request) {
    const bool verifying = request.body.find("verify-now") != std::string::npos;
    ModelReply reply = verifying ? saying("verified") : script_(tool_results_in(request.body));
    auto events = chat_completions_events(reply);
    auto response = ScriptedResponse::sse({});
    for (auto& event : events) {
      response.send(std::move(event));
      if (!verifying) response.pause(1ms);
    }
    return response;
  }

  Script script_;
  ScriptedServer server_;
  std::filesystem::path dir_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

// ---- the checks every trial ends with ----

bool inside_git_store(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == ".git" || part == "checkpoints.git") return true;
  }
  return false;
}

// Every JSON file parses, and every JSON Lines line but a torn last one.
void expect_every_json_parses(const std::filesystem::path& root) {
  if (!std::filesystem::exists(root)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || inside_git_store(entry.path())) continue;
    const auto ext = entry.path().extension();
    if (ext == ".json") {
      EXPECT_FALSE(json::parse(read_file(entry.path()), nullptr, false).is_discarded())
          << entry.path() << " does not parse";
    } else if (ext == ".jsonl") {
      const std::string text = read_file(entry.path());
      std::size_t at = 0;
      while (at < text.size()) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) break;  // a torn last line
        const std::string line = text.substr(at, lf - at);
        if (!line.empty()) {
          EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded())
              << entry.path() << " has a line that does not parse at byte " << at;
        }
        at = lf + 1;
      }
    }
  }
}

// Every session the home lists loads and answers one more prompt.
void expect_every_session_resumes(Trial& trial) {
  AcpChild acp(VESK_BINARY, trial.project(), trial.environment(), e2e::kOwnVariables);
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  ASSERT_TRUE(acp.reply(1).contains("result")) << acp.err();
  acp.request(2, "session/list", json::object());
  const auto listed = acp.result(2);
  std::int64_t id = 10;
  for (const auto& session : listed.value("sessions", json::array())) {
    const std::string sid = session.value("sessionId", "");
    acp.request(id, "session/load", {{"sessionId", sid}, {"cwd", trial.project().string()}, {"mcpServers", json::array()}});
    const auto loaded = acp.reply(id++);
    EXPECT_TRUE(loaded.contains("result")) << sid << " did not load: " << loaded.dump() << "\n" << acp.err();
    if (!loaded.contains("result")) continue;
    acp.request(id, "session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "verify-now"}}}}});
    const auto answered = acp.reply(id++);
    EXPECT_EQ(answered.value("result", json::object()).value("stopReason", ""), "end_turn")
        << sid << " did not continue: " << answered.dump() << "\n" << acp.err();
  }
  acp.close_stdin();
  EXPECT_TRUE(acp.wait_exit(kScenarioDeadline));
}

// ---- the scenarios ----

struct Scenario {
  std::string name;
  Script script;
  std::function<void(Trial&)> prepare;
  std::function<std::vector<Step>(Trial&)> steps;
  std::function<void(Trial&)> check;  // what this scenario's own files must look like
  // The moment prepare aims the kill at; empty for random points.
  std::string aimed_at = {};
};

Step exec(const std::string& prompt, std::vector<std::string> extra = {}) {
  Step step{{"exec", "--approval", "never"}, std::nullopt};
  step.args.insert(step.args.end(), extra.begin(), extra.end());
  step.args.push_back(prompt);
  return step;
}

// A multi-megabyte file of numbered lines, with one line to find.
std::string big_text(char fill) {
  std::string text;
  for (int i = 0; i < 60000; ++i) {
    text += std::to_string(i) + " " + std::string(60, fill) + (i == 30000 ? " MARK" : "") + "\n";
  }
  return text;
}

std::string replaced_mark(std::string text) {
  text.replace(text.find(" MARK\n"), 6, " DONE\n");
  return text;
}

std::string json_string(const std::string& s) { return json(s).dump(); }

void expect_old_or_new(const std::filesystem::path& file, const std::string& old_text, const std::string& new_text) {
  const std::string now = read_file(file);
  EXPECT_TRUE(now == old_text || now == new_text)
      << file << " is neither old nor new: " << now.size() << " bytes (old " << old_text.size() << ", new "
      << new_text.size() << ")";
}

std::string run_vesk(Trial& trial, std::vector<std::string> args, int* status = nullptr) {
  auto spec = trial.spec(Step{std::move(args), std::nullopt});
  spec.stdout_mode = support::Stdio::pipe;
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kScenarioDeadline;
  auto done = support::run(std::move(spec), "", limits);
  if (!done) return {};
  if (status) *status = done->status.code.value_or(-1);
  return done->out.bytes + done->err.bytes;
}

const std::string kUnicodeChunk = [] {
  std::string s;
  for (int i = 0; i < 700; ++i) s += "é€";
  return s;
}();

std::string memory_piece(std::size_t n) { return std::string(200 * 1024, static_cast<char>('a' + n)); }

// ---- rewind ----

constexpr int kRewindFiles = 400;

std::string real_git() {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) return dir + "/git";
  }
  return "/usr/bin/git";
}

// Puts a git in front of the real one that SIGKILLs the vesk which started
// it, once, at the first `git read-tree -m -u` (the restore): as it
// starts ("start": the real git then runs on alone, as a git of vesk's
// outlives it) or once it is done ("end").
void aim_at_restore(Trial& t, const std::string& moment) {
  const auto bin = t.dir() / "aimed-bin";
  std::filesystem::create_directories(bin);
  const std::string git = "'" + real_git() + "'";
  const std::string mark = "'" + (t.dir() / "aimed-kill-done").string() + "'";
  std::string script =
      "#!/bin/sh\n"
      "case \" $* \" in *\" read-tree -m -u \"*) ;; *) exec " +
      git +
      " \"$@\" ;; esac\n"
      "mkdir " +
      mark + " 2>/dev/null || exec " + git + " \"$@\"\n";
  if (moment == "start") {
    script += "kill -9 $PPID\nexec " + git + " \"$@\"\n";
  } else {
    script += git + " \"$@\"\nstatus=$?\nkill -9 $PPID\nexit $status\n";
  }
  std::ofstream(bin / "git") << script;
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  t.add_env("PATH", bin.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"));
}

// A turn changes every file of the project; the interactive session goes
// back to before it, conversation and files, and is killed at `moment` of
// the restore.
Scenario rewind_killed_at(const std::string& moment) {
  return {"RewindKilledAsItsGit" + std::string(moment == "start" ? "Starts" : "Ends"),
          [](std::size_t results) {
            if (results > 0) return saying("changed them all");
            return calling("call_1", "bash", R"({"command":"for f in d*/f*; do echo new > \"$f\"; done"})");
          },
          [moment](Trial& t) {
            for (int i = 0; i < kRewindFiles; ++i) {
              const auto dir = t.project() / ("d" + std::to_string(i % 10));
              std::filesystem::create_directories(dir);
              std::ofstream(dir / ("f" + std::to_string(i))) << "old\n";
            }
            aim_at_restore(t, moment);
          },
          [](Trial&) {
            Step rewind{{"resume", "--last"}, std::nullopt, [](test_support::PtySession& vesk) {
                          const auto shown = [&vesk](const char* text) {
                            if (vesk.wait_for_text(text)) return true;
                            ADD_FAILURE() << "never shown: " << text << "\n" << vesk.screen_text();
                            return false;
                          };
                          if (!shown("┌ message")) return;
                          vesk.type("\x1b\x1b");
                          if (!shown("go back to — enter chooses")) return;
                          vesk.type("\r");
                          if (!shown("files changed since")) return;
                          vesk.type("\x1b[B\x1b[B\r");  // conversation and files
                        }};
            return std::vector<Step>{exec("change every file"), std::move(rewind)};
          },
          [](Trial& t) {
            // Opening the session again finishes what the killed one left,
            // and the next prompt shows what the conversation holds.
            expect_every_session_resumes(t);
            std::string asked;
            for (const auto& request : t.server().requests()) {
              if (request.body.find("verify-now") != std::string::npos) asked = request.body;
            }
            ASSERT_FALSE(asked.empty()) << "the session was never asked again";
            const bool turn_kept = asked.find("change every file") != std::string::npos;
            const std::string files_now = turn_kept ? "new\n" : "old\n";
            int other = 0;
            for (int i = 0; i < kRewindFiles; ++i) {
              other += read_file(t.project() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i))) != files_now;
            }
            EXPECT_EQ(other, 0) << (turn_kept ? "the conversation kept the turn, but not all of its files"
                                              : "the conversation went back, but not all of the files");
          },
          "the restore's git " + moment};
}

// Puts a git in front of the real one that, at the first `git read-tree -m
// -u` (the rewind's restore), SIGKILLs the vesk that started it and
// runs on alone, and at the second (the roll-back of the next opening) is
// itself killed before it changes a file.
void aim_at_restore_then_roll_back(Trial& t) {
  const auto bin = t.dir() / "aimed-bin";
  std::filesystem::create_directories(bin);
  const std::string git = "'" + real_git() + "'";
  const std::string first = "'" + (t.dir() / "aimed-first").string() + "'";
  const std::string second = "'" + (t.dir() / "aimed-second").string() + "'";
  std::ofstream(bin / "git") << "#!/bin/sh\n"
                                "case \" $* \" in *\" read-tree -m -u \"*) ;; *) exec " +
                                    git +
                                    " \"$@\" ;; esac\n"
                                    "if mkdir " +
                                    first + " 2>/dev/null; then kill -9 $PPID; exec " + git +
                                    " \"$@\"; fi\n"
                                    "if mkdir " +
                                    second +
                                    " 2>/dev/null; then kill -9 $$; fi\n"
                                    "exec " +
                                    git + " \"$@\"\n";
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  t.add_env("PATH", bin.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"));
}

// A rewind killed as its git starts; the next opening's roll-back is killed
// too. That session is told and sends nothing; the person then works on the
// files, and the opening after puts back the rest and leaves their work.
TEST(KillInARewind, AFailedRollBackStopsTheSessionAndALaterOneKeepsWhatChangedSince) {
  Trial trial([](std::size_t results) {
    if (results > 0) return saying("changed them all");
    return calling("call_1", "bash", R"({"command":"for f in d*/f*; do echo new > \"$f\"; done"})");
  });
  for (int i = 0; i < kRewindFiles; ++i) {
    const auto dir = trial.project() / ("d" + std::to_string(i % 10));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << "old\n";
  }
  aim_at_restore_then_roll_back(trial);
  Step rewind{{"resume", "--last"}, std::nullopt, [](test_support::PtySession& vesk) {
                if (!vesk.wait_for_text("┌ message")) return;
                vesk.type("\x1b\x1b");
                if (!vesk.wait_for_text("go back to — enter chooses")) return;
                vesk.type("\r");
                if (!vesk.wait_for_text("files changed since")) return;
                vesk.type("\x1b[B\x1b[B\r");  // conversation and files
              }};
  ASSERT_TRUE(trial.run({exec("change every file"), std::move(rewind)}).killed);

  const auto load_and_prompt = [&trial](std::int64_t first_id) {
    AcpChild acp(VESK_BINARY, trial.project(), trial.environment(), e2e::kOwnVariables);
    acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
    EXPECT_TRUE(acp.reply(1).contains("result")) << acp.err();
    acp.request(2, "session/list", json::object());
    const auto listed = acp.result(2).value("sessions", json::array());
    EXPECT_EQ(listed.size(), 1u);
    const std::string sid = listed.empty() ? "" : listed[0].value("sessionId", "");
    acp.request(first_id, "session/load",
                {{"sessionId", sid}, {"cwd", trial.project().string()}, {"mcpServers", json::array()}});
    EXPECT_TRUE(acp.reply(first_id).contains("result")) << acp.err();
    acp.request(first_id + 1, "session/prompt",
                {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "verify-now"}}}}});
    auto answered = acp.reply(first_id + 1);
    acp.close_stdin();
    EXPECT_TRUE(acp.wait_exit(kScenarioDeadline));
    return std::make_pair(answered, sid);
  };
  const auto asked = [&trial] {
    std::size_t count = 0;
    for (const auto& request : trial.server().requests()) count += request.body.find("verify-now") != std::string::npos;
    return count;
  };

  // The roll-back's git is killed: the editor is told why nothing is sent.
  const auto [refused, sid] = load_and_prompt(10);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const std::string told = refused["error"].value("data", "");
  EXPECT_THAT(told, HasSubstr("neither state"));
  EXPECT_THAT(told, HasSubstr("vesk resume " + sid));
  EXPECT_EQ(asked(), 0u) << "the prompt went to the model over files in neither state";

  // The person works on.
  std::ofstream(trial.project() / "d2" / "f2") << "mine\n";
  std::ofstream(trial.project() / "second.txt") << "second\n";

  const auto [answered, again] = load_and_prompt(20);
  EXPECT_EQ(answered.value("result", json::object()).value("stopReason", ""), "end_turn") << answered.dump();
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(read_file(trial.project() / "d2" / "f2"), "mine\n");
  EXPECT_EQ(read_file(trial.project() / "second.txt"), "second\n");
  int other = 0;
  for (int i = 0; i < kRewindFiles; ++i) {
    if (i == 2) continue;
    other += read_file(trial.project() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i))) != "new\n";
  }
  EXPECT_EQ(other, 0) << "the conversation kept the turn, but not all of its files";
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;

  all.push_back({"StreamedTurn",
                 [](std::size_t) {
                   ModelReply reply;
                   reply.parts = {text(std::vector<std::string>(300, kUnicodeChunk))};
                   return reply;
                 },
                 [](Trial&) {}, [](Trial&) { return std::vector<Step>{exec("tell me a long story")}; },
                 [](Trial&) {}});

  all.push_back({"WriteFileOfSeveralMegabytes",
                 [](std::size_t results) {
                   if (results > 0) return saying("written");
                   return calling("call_1", "write_file",
                                  R"({"path":"big.txt","content":)" + json_string(big_text('n')) + "}");
                 },
                 [](Trial& t) { std::ofstream(t.project() / "big.txt") << big_text('o'); },
                 [](Trial&) { return std::vector<Step>{exec("rewrite big.txt")}; },
                 [](Trial& t) { expect_old_or_new(t.project() / "big.txt", big_text('o'), big_text('n')); }});

  all.push_back({"EditOfSeveralMegabytes",
                 [](std::size_t results) {
                   if (results > 0) return saying("edited");
                   return calling("call_1", "edit", R"({"path":"big.txt","old_string":" MARK\n","new_string":" DONE\n"})");
                 },
                 [](Trial& t) { std::ofstream(t.project() / "big.txt") << big_text('o'); },
                 [](Trial&) { return std::vector<Step>{exec("mark it done")}; },
                 [](Trial& t) {
                   expect_old_or_new(t.project() / "big.txt", big_text('o'), replaced_mark(big_text('o')));
                 }});

  // A project of a few hundred files, so the snapshots take a while.
  all.push_back({"Checkpoint",
                 [](std::size_t results) {
                   if (results == 0) return calling("call_1", "bash", R"({"command":"touch made-by-bash"})");
                   if (results == 1) return calling("call_2", "write_file", R"({"path":"new.txt","content":"new"})");
                   return saying("done");
                 },
                 [](Trial& t) {
                   for (int i = 0; i < 300; ++i) {
                     std::filesystem::create_directories(t.project() / ("d" + std::to_string(i % 10)));
                     std::ofstream(t.project() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i))) << i;
                   }
                 },
                 [](Trial&) { return std::vector<Step>{exec("change things"), exec("change more")}; },
                 [](Trial& t) {
                   // The next run still takes its snapshot.
                   const auto after = t.run({exec("verify-now")});
                   EXPECT_THAT(after.err, Not(HasSubstr("could not snapshot"))) << after.err;
                   EXPECT_THAT(after.err, Not(HasSubstr("checkpoint"))) << after.err;
                 }});

  // The editor switches providers back and forth; each switch writes the
  // route back to config.toml.
  all.push_back({"ConfigWriteBack", [](std::size_t) { return saying("ok"); }, [](Trial&) {},
                 [](Trial&) {
                   std::string lines =
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})"
                       "\n";
                   for (int i = 0; i < 60; ++i) {
                     lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
                              R"(,"method":"authenticate","params":{"methodId":")" + (i % 2 ? "x" : "y") + "\"}}\n";
                   }
                   return std::vector<Step>{Step{{"agent", "stdio"}, lines}};
                 },
                 [](Trial& t) {
                   const std::string config = read_file(t.home() / "config.toml");
                   for (const char* kept : {"# my vesk set-up\n", "  # the local one\n", "model = \"test-model\"\n",
                                            "# where x lives\n[providers.x]\n", "[providers.y]\n"}) {
                     EXPECT_THAT(config, HasSubstr(kept)) << config;
                   }
                   EXPECT_TRUE(config.find("provider = \"x\"") != std::string::npos ||
                               config.find("provider = \"y\"") != std::string::npos)
                       << config;
                   int status = -1;
                   run_vesk(t, {"doctor"}, &status);
                   EXPECT_EQ(status, 0);
                 }});

  // One entry appended to in pieces of 200 KB: it holds whole pieces, in order.
  all.push_back({"MemoryAppend",
                 [](std::size_t results) {
                   if (results >= 4) return saying("remembered");
                   return calling("call_" + std::to_string(results), "memory_write",
                                  R"({"name":"facts","mode":"append","content":")" + memory_piece(results) + "\"}");
                 },
                 [](Trial& t) {
                   std::filesystem::create_directories(t.project() / "mem");
                   t.write_config("\n[memory]\nentry_max_bytes = 1048576\n");
                 },
                 [](Trial&) { return std::vector<Step>{exec("remember these", {"--memory-dir", "mem"})}; },
                 [](Trial& t) {
                   const auto file = t.project() / "mem" / "facts.md";
                   if (!std::filesystem::exists(file)) return;
                   const std::string text = read_file(file);
                   std::string whole = memory_piece(0);
                   for (std::size_t i = 1; i < 4 && whole.size() < text.size(); ++i) whole += "\n" + memory_piece(i);
                   EXPECT_TRUE(text == whole) << "the entry is not whole appends: " << text.size() << " bytes";
                 }});

  all.push_back({"McpAddAndRemove", [](std::size_t) { return saying("ok"); }, [](Trial&) {},
                 [](Trial&) {
                   std::vector<Step> steps;
                   for (int i = 0; i < 8; ++i) {
                     steps.push_back({{"mcp", "add", "s" + std::to_string(i), "--", "prog", "--flag"}, std::nullopt});
                     if (i % 2 == 1) steps.push_back({{"mcp", "remove", "s" + std::to_string(i - 1)}, std::nullopt});
                   }
                   return steps;
                 },
                 [](Trial& t) {
                   int status = -1;
                   const std::string listed = run_vesk(t, {"mcp", "list"}, &status);
                   EXPECT_EQ(status, 0) << listed;
                   // Adding one more still works.
                   run_vesk(t, {"mcp", "add", "after", "--", "prog"}, &status);
                   EXPECT_EQ(status, 0);
                 }});

  all.push_back({"PluginAddAndRemove", [](std::size_t) { return saying("ok"); },
                 [](Trial& t) {
                   const auto source = t.dir() / "src-plugin";
                   std::filesystem::create_directories(source / "hooks");
                   std::filesystem::create_directories(source / "files");
                   std::ofstream(source / "plugin.json") << R"({"name":"fmt","version":"2.0"})";
                   std::ofstream(source / "hooks/hooks.json")
                       << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})";
                   for (int i = 0; i < 400; ++i) {
                     std::ofstream(source / "files" / ("f" + std::to_string(i) + ".txt")) << std::string(4096, 'p');
                   }
                 },
                 [](Trial& t) {
                   const std::string source = (t.dir() / "src-plugin").string();
                   return std::vector<Step>{{{"plugin", "add", source, "--yes"}, std::nullopt},
                                            {{"plugin", "remove", "fmt"}, std::nullopt},
                                            {{"plugin", "add", source, "--yes"}, std::nullopt},
                                            {{"plugin", "remove", "fmt"}, std::nullopt}};
                 },
                 [](Trial& t) {
                   const auto installed = t.home() / "plugins" / "fmt";
                   const std::string listed = run_vesk(t, {"plugin", "list"});
                   if (std::filesystem::exists(installed)) {
                     // Installed means installed in full, and trusted.
                     std::size_t files = 0;
                     for (const auto& e : std::filesystem::directory_iterator(installed / "files")) files += e.is_regular_file();
                     EXPECT_EQ(files, 400u);
                     EXPECT_THAT(listed, HasSubstr("fmt (2.0) [user, trusted]")) << listed;
                   } else {
                     EXPECT_THAT(listed, Not(HasSubstr("fmt (2.0)"))) << listed;
                   }
                   // Whatever the kill left, the plugin can be removed and added again.
                   if (std::filesystem::exists(installed)) run_vesk(t, {"plugin", "remove", "fmt"});
                   int status = -1;
                   const std::string added = run_vesk(t, {"plugin", "add", (t.dir() / "src-plugin").string(), "--yes"}, &status);
                   EXPECT_EQ(status, 0) << added;
                   // and nothing a killed run staged is left behind.
                   for (const auto& e : std::filesystem::directory_iterator(t.home())) {
                     EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("staging"))) << e.path();
                     EXPECT_NE(e.path().extension(), ".tmp") << e.path();
                   }
                 }});

  all.push_back(rewind_killed_at("start"));
  all.push_back(rewind_killed_at("end"));

  return all;
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class KillAnywhere : public ::testing::TestWithParam<Scenario> {};

TEST_P(KillAnywhere, LeavesNothingDamaged) {
  const Scenario& scenario = GetParam();
  const std::uint64_t run_seed = seed();
  SCOPED_TRACE("VESK_KILL_SEED=" + std::to_string(run_seed));
  std::mt19937_64 random(run_seed);

  const bool aimed = !scenario.aimed_at.empty();

  // How long the whole scenario takes when nothing kills it.
  std::chrono::microseconds span{};
  if (!aimed) {
    Trial trial(scenario.script);
    scenario.prepare(trial);
    const auto outcome = trial.run(scenario.steps(trial));
    span = std::chrono::duration_cast<std::chrono::microseconds>(outcome.took);
    if (std::getenv("VESK_KILL_VERBOSE")) std::fprintf(stderr, "%s", outcome.err.c_str());
    expect_every_json_parses(trial.home());
    scenario.check(trial);
  }
  const int trials = trials_per_scenario();
  int ran = 0;
  int landed = 0;
  for (int i = 0; i < trials; ++i) {
    std::optional<std::chrono::microseconds> at;
    if (!aimed) at = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, span.count())(random));
    // A run quicker than the calibrated one can end before its kill: it is
    // run again with the kill earlier, since a kill that missed tests nothing.
    for (int attempt = 0;; ++attempt) {
      SCOPED_TRACE("trial " + std::to_string(i) + ": killed " +
                   (at ? std::to_string(at->count()) + " µs in" : "at " + scenario.aimed_at));
      Trial trial(scenario.script);
      scenario.prepare(trial);
      const auto outcome = trial.run(scenario.steps(trial), at);
      expect_every_json_parses(trial.home());
      expect_every_json_parses(trial.project());
      scenario.check(trial);
      expect_every_session_resumes(trial);
      if (outcome.killed || aimed || attempt == 3 || ::testing::Test::HasFailure()) {
        landed += outcome.killed;
        break;
      }
      *at /= 2;
    }
    ++ran;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s: %d trials, %d kills landed, span %lld ms\n", scenario.name.c_str(), ran, landed,
              static_cast<long long>(span.count() / 1000));
  EXPECT_EQ(landed, ran) << "kills that did not land, aimed at "
                         << (aimed ? scenario.aimed_at : "random points of the span");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KillAnywhere, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// ---- kills aimed at the moment a writing tool writes ----
//
// The test build of the binary kills itself at the stop point a case names
// (VESK_TEST_STOP_AFTER), so the kill lands exactly there, every time. The
// user's files must then be old or new in full, and no temporary file may be
// left in the project once a later run has been.

// A file deleted, then one section per file, each of `files` files getting
// its marked line done, and a file added.
std::string patch_over(int files) {
  std::string patch = "*** Begin Patch\n*** Delete File: src/gone.txt\n";
  for (int i = 0; i < files; ++i) {
    patch += "*** Update File: src/f" + std::to_string(i) + ".txt\n@@\n first\n- MARK\n+ DONE\n last\n";
  }
  patch += "*** Add File: src/added.txt\n+added\n";
  return patch + "*** End Patch";
}

constexpr int kPatchedFiles = 80;
const std::string kPatchedOld = "first\n MARK\nlast\n";
const std::string kPatchedNew = "first\n DONE\nlast\n";

// The files the tools wrote or would write, beside anything else found in the
// project's directories that is not one of them.
std::vector<std::string> strays(const std::filesystem::path& project) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(project)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) found.push_back(std::filesystem::relative(entry.path(), project).string());
  }
  return found;
}

struct AimedKill {
  std::string name;
  std::string stop_at;  // the stop point the killed run ends at
  Script script;
  std::function<void(Trial&)> prepare;
  std::string prompt;
  // The state right after the kill, and after a later, whole run of the same prompt.
  std::function<void(Trial&)> after_kill;
  std::function<void(Trial&)> after_rerun;
};

void PrintTo(const AimedKill& kill, std::ostream* out) { *out << kill.name; }

ModelReply writing_big(std::size_t results) {
  if (results > 0) return saying("written");
  return calling("call_1", "write_file", R"({"path":"big.txt","content":)" + json_string(big_text('n')) + "}");
}

ModelReply patching(std::size_t results) {
  if (results > 0) return saying("patched");
  return calling("call_1", "apply_patch", R"({"patch":)" + json_string(patch_over(kPatchedFiles)) + "}");
}

void prepare_big(Trial& t) { std::ofstream(t.project() / "big.txt") << big_text('o'); }

void prepare_patched(Trial& t) {
  std::filesystem::create_directories(t.project() / "src");
  std::ofstream(t.project() / "src/gone.txt") << "gone\n";
  for (int i = 0; i < kPatchedFiles; ++i) std::ofstream(t.project() / "src" / ("f" + std::to_string(i) + ".txt")) << kPatchedOld;
}

// How many of the patched files hold the new text; each must be old or new.
int patched_files(Trial& t) {
  int changed = 0;
  for (int i = 0; i < kPatchedFiles; ++i) {
    const auto file = t.project() / "src" / ("f" + std::to_string(i) + ".txt");
    expect_old_or_new(file, kPatchedOld, kPatchedNew);
    changed += read_file(file) == kPatchedNew;
  }
  return changed;
}

std::vector<AimedKill> aimed_kills() {
  std::vector<AimedKill> all;
  all.push_back({"WriteFileKilledWhileItWrites", "replacement-written", writing_big, prepare_big, "rewrite big.txt",
                 [](Trial& t) {
                   EXPECT_EQ(read_file(t.project() / "big.txt"), big_text('o'));
                   EXPECT_THAT(strays(t.project()), ::testing::IsEmpty());
                 },
                 [](Trial& t) { EXPECT_EQ(read_file(t.project() / "big.txt"), big_text('n')); }});
  // The one moment a named file stands beside the target: the next write of
  // the same file clears it.
  all.push_back({"WriteFileKilledBetweenNamingAndRenaming", "replacement-named", writing_big, prepare_big,
                 "rewrite big.txt",
                 [](Trial& t) { EXPECT_EQ(read_file(t.project() / "big.txt"), big_text('o')); },
                 [](Trial& t) { EXPECT_EQ(read_file(t.project() / "big.txt"), big_text('n')); }});
  all.push_back({"EditKilledWhileItWrites", "replacement-written",
                 [](std::size_t results) {
                   if (results > 0) return saying("edited");
                   return calling("call_1", "edit", R"({"path":"big.txt","old_string":" MARK\n","new_string":" DONE\n"})");
                 },
                 prepare_big, "mark it done",
                 [](Trial& t) {
                   EXPECT_EQ(read_file(t.project() / "big.txt"), big_text('o'));
                   EXPECT_THAT(strays(t.project()), ::testing::IsEmpty());
                 },
                 [](Trial& t) { EXPECT_EQ(read_file(t.project() / "big.txt"), replaced_mark(big_text('o'))); }});
  // Every new text is written before the first rename: a kill then leaves
  // the whole patch unapplied.
  all.push_back({"ApplyPatchKilledOnceItsTextsAreWritten", "patch-staged", patching, prepare_patched, "patch them",
                 [](Trial& t) {
                   EXPECT_EQ(patched_files(t), 0);
                   EXPECT_EQ(read_file(t.project() / "src/gone.txt"), "gone\n");
                   EXPECT_FALSE(std::filesystem::exists(t.project() / "src/added.txt"));
                   EXPECT_THAT(strays(t.project()), ::testing::IsEmpty());
                 },
                 [](Trial& t) {
                   EXPECT_EQ(patched_files(t), kPatchedFiles);
                   EXPECT_FALSE(std::filesystem::exists(t.project() / "src/gone.txt"));
                   EXPECT_EQ(read_file(t.project() / "src/added.txt"), "added\n");
                 }});
  // A kill in the pass of renames is the one that leaves the patch part
  // applied: here its delete done and nothing else, each file still whole.
  // The deleted file waits beside, set aside, until the next write in its
  // directory clears it.
  all.push_back({"ApplyPatchKilledAmongItsRenames", "patch-placed",
                 [](std::size_t results) {
                   if (results == 1) return calling("call_2", "write_file", R"({"path":"src/note.txt","content":"n"})");
                   return patching(results > 1 ? 1 : 0);
                 },
                 prepare_patched, "patch them",
                 [](Trial& t) {
                   EXPECT_EQ(patched_files(t), 0);
                   EXPECT_FALSE(std::filesystem::exists(t.project() / "src/gone.txt"));
                   EXPECT_FALSE(std::filesystem::exists(t.project() / "src/added.txt"));
                 },
                 [](Trial& t) {
                   // The rerun's patch no longer finds the deleted file, so it
                   // changes nothing; the write after it lands.
                   EXPECT_EQ(patched_files(t), 0);
                   EXPECT_EQ(read_file(t.project() / "src/note.txt"), "n");
                 }});
  return all;
}

class KillAtAWrite : public ::testing::TestWithParam<AimedKill> {};

TEST_P(KillAtAWrite, LeavesEachFileWholeAndNoTemporaryFile) {
  const AimedKill& kill = GetParam();
  Trial trial(kill.script);
  kill.prepare(trial);

  auto spec = trial.spec(exec(kill.prompt));
  spec.argv.front() = VESK_WITH_STOP_POINTS;
  spec.env_set.emplace_back("VESK_TEST_STOP_AFTER", kill.stop_at);
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kScenarioDeadline;
  auto killed = support::run(std::move(spec), "", limits);
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  // The kill landed: at the stop point, not by the run going through.
  ASSERT_EQ(killed->status.signal, std::optional<int>(SIGKILL)) << killed->err.bytes;
  kill.after_kill(trial);

  const auto rerun = trial.run({exec(kill.prompt)});
  kill.after_rerun(trial);
  EXPECT_THAT(strays(trial.project()), ::testing::IsEmpty()) << rerun.err;
  expect_every_session_resumes(trial);
}

INSTANTIATE_TEST_SUITE_P(WritingTools, KillAtAWrite, ::testing::ValuesIn(aimed_kills()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::kill_e2e
