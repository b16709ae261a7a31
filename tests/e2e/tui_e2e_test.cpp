// The interactive session as a person meets it: the built `vesk` with no
// subcommand on a pseudo-terminal, pointed at the scripted vendor server,
// its screen read through a terminal emulator. Replies stream onto the
// screen, a command waits for a deliberate answer, and every way out gives
// the terminal back as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using vesk::e2e::kOwnVariables;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChatPath = "/v1/chat/completions";
// What the input row starts with once the interface is up.
constexpr const char* kPromptMark = "┌ message";

class Interactive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vesk::e2e::make_temp_dir("vesk-tui-e2e");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(dir_ / "user");
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                         << "model = \"test-model\"\n"
                                         << "approval_policy = \"on_request\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n"
                                         << "\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }
  void TearDown() override {
    vesk_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    PtyOptions options;
    options.argv = {VESK_BINARY};
    options.cwd = project_;
    options.env_remove = kOwnVariables;
    options.env_set = {{"HOME", (dir_ / "user").string()},
                       {"VESK_HOME", home_.string()},
                       {"VESK_CREDENTIAL_STORE", "file"},
                       {"TERM", "xterm-256color"}};
    options.env_set.insert(options.env_set.end(), extra.begin(), extra.end());
    vesk_.emplace(std::move(options));
    ASSERT_TRUE(vesk_->started());
  }
  void expect_on_screen(const std::string& text) {
    EXPECT_TRUE(vesk_->wait_for_text(text)) << "never shown: " << text << "\n" << vesk_->screen_text();
  }
  // The exit status once it ended, -1 after the deadline.
  int finish() {
    auto status = vesk_->wait_exit();
    if (!status) {
      ADD_FAILURE() << "vesk did not end\n" << vesk_->screen_text();
      return -1;
    }
    return *status;
  }

  // The terminal as it was before vesk started.
  void expect_terminal_given_back() {
    const struct termios now = vesk_->settings();
    const struct termios& before = vesk_->original_settings();
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(vesk_->file_flags(), vesk_->original_file_flags());
    EXPECT_FALSE(vesk_->alternate_screen());
    EXPECT_TRUE(vesk_->cursor_visible());
    const std::string out = vesk_->output();
    for (const char* mode : {"?1000", "?1002", "?1003", "?1006", "?1015", "?2004", "?1049"}) {
      EXPECT_FALSE(mode_left_on(out, mode)) << mode;
    }
  }

  std::vector<std::filesystem::path> session_dirs() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(home_ / "sessions")) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") found.push_back(entry.path().parent_path());
    }
    return found;
  }

  ScriptedServer server_;
  std::filesystem::path dir_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::optional<PtySession> vesk_;
};

TEST_F(Interactive, AReplyStreamsInAndQuittingPrintsTheResumeHint) {
  ModelReply reply;
  reply.parts = {text({"Hel", "lo from ", "the model"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply).pause(50ms));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("say hello");
  expect_on_screen("say hello");
  vesk_->type("\r");
  expect_on_screen("Hello from the model");
  std::string asked;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) asked += request.body;
  }
  EXPECT_THAT(asked, HasSubstr("say hello"));

  vesk_->type("\x04");  // Ctrl-D on an empty input
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_terminal_given_back();
  ASSERT_EQ(session_dirs().size(), 1u);
  const std::string id = session_dirs()[0].filename().string();
  // On the main screen, after the full screen was left.
  EXPECT_THAT(vesk_->screen_text(), HasSubstr("vesk resume " + id));
}

TEST_F(Interactive, ACommandWaitsForADeliberateAnswer) {
  ModelReply call;
  call.parts = {tool_call("call_1", "bash", {"{\"command\":\"echo ran > made.txt\"}"})};
  call.stop = ReplyStop::tool_use;
  ModelReply done;
  done.parts = {text({"All done"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(done));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("make the file\r");
  ASSERT_TRUE(vesk_->wait_for_text("? approve bash"));
  // Typed the moment the question shows: it may have been meant for the
  // input box, so it answers nothing.
  vesk_->type("y");
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(std::filesystem::exists(project_ / "made.txt"));
  EXPECT_TRUE(vesk_->shows("? approve bash")) << vesk_->screen_text();

  vesk_->type("y");
  expect_on_screen("All done");
  EXPECT_TRUE(std::filesystem::exists(project_ / "made.txt"));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

TEST_F(Interactive, APasteWithTabsAndEscapesOnlyFillsTheInput) {
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("\x1b[200~one\ttwo\x1b[31m three\rfour\x1b[201~");
  expect_on_screen("four");
  EXPECT_TRUE(vesk_->shows("one")) << vesk_->screen_text();
  std::this_thread::sleep_for(300ms);
  for (const auto& request : server_.requests()) EXPECT_NE(request.path, kChatPath);
  vesk_->type("\x03");  // idle: quits, the pasted text unsent
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(session_dirs().empty());
}

// Text from the model is shown, never obeyed: no window title, no clipboard
// write, no cleared screen.
TEST_F(Interactive, ControlSequencesInARepliedTextDoNothing) {
  ModelReply reply;
  reply.parts = {text({"before \x1b]0;pwned\x07 \x1b[2J \x1b]52;c;aGk=\x07 after"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  const std::size_t from = vesk_->output().size();
  vesk_->type("hi\r");
  expect_on_screen("after");
  const std::string written = vesk_->output().substr(from);
  EXPECT_THAT(written, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(written, Not(HasSubstr("\x1b[2J")));
  EXPECT_TRUE(vesk_->shows("before")) << vesk_->screen_text();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

TEST_F(Interactive, ASessionWithoutTurnsLeavesNothingBehind) {
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  expect_terminal_given_back();
  EXPECT_THAT(vesk_->output(), Not(HasSubstr("vesk resume")));
  EXPECT_TRUE(session_dirs().empty());
}

// Nothing here stops the process (its group has no shell to continue it), but
// the terminal must be given back first and taken again after.
TEST_F(Interactive, AStopRequestGivesTheTerminalBackAndTakesItAgain) {
  start();
  expect_on_screen(kPromptMark);
  const std::size_t before = vesk_->output().size();
  ::kill(vesk_->pid(), SIGTSTP);
  ASSERT_TRUE(vesk_->wait_for_output("\x1b[?1049l", before));
  const std::size_t left = vesk_->output().find("\x1b[?1049l", before);
  ASSERT_TRUE(vesk_->wait_for_output("\x1b[?1049h", left));
  expect_on_screen(kPromptMark);
  EXPECT_TRUE(vesk_->alternate_screen());
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  expect_terminal_given_back();
}

// Whether the session had turns cannot be told when its transcript cannot be
// read; it stays rather than being taken for empty.
TEST_F(Interactive, ASessionThatCannotBeSummarizedIsKept) {
  start();
  expect_on_screen(kPromptMark);
  ASSERT_EQ(session_dirs().size(), 1u);
  const auto dir = session_dirs()[0];
  std::filesystem::rename(dir / "rollout.jsonl", dir / "rollout.moved");
  std::filesystem::create_directory(dir / "rollout.jsonl");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "rollout.moved"));
  EXPECT_THAT(vesk_->output(), Not(HasSubstr("vesk resume")));
}

// The prompt history is read after the first frame; it is there all the same.
TEST_F(Interactive, AnEarlierPromptComesBackWithUp) {
  ModelReply reply;
  reply.parts = {text({"noted"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("remember the walrus\r");
  expect_on_screen("noted");
  vesk_->type("\x04");
  ASSERT_EQ(finish(), 0);

  start();
  expect_on_screen(kPromptMark);
  EXPECT_FALSE(vesk_->shows("remember the walrus"));
  vesk_->type("\x1b[A");
  expect_on_screen("remember the walrus");
  vesk_->type("\x15\x04");  // clear the line, then leave
  EXPECT_EQ(finish(), 0);
}

TEST_F(Interactive, ExitAfterTheFirstFrameWithTheStartupTrace) {
  start({{"VESK_EXIT_AFTER_FIRST_FRAME", ""}, {"VESK_STARTUP_TRACE", ""}});
  EXPECT_EQ(finish(), 0);
  const std::string out = vesk_->output();
  std::size_t at = 0;
  for (const char* line : {"session_builder: start", "session_builder: done", "local_with: done",
                           "[startup] first frame drawn"}) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  expect_terminal_given_back();
  EXPECT_TRUE(session_dirs().empty());
}

// Where `text` starts on the screen: (row, column), counted from 0.
std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::istringstream rows(screen);
  std::string row;
  for (int y = 0; std::getline(rows, row); ++y) {
    if (const auto at = row.find(text); at != std::string::npos) return std::pair{y, static_cast<int>(at)};
  }
  return std::nullopt;
}

// A drag over a reply copies it through the terminal's clipboard sequence,
// the only way anything reaches the clipboard.
TEST_F(Interactive, ADragCopiesTheReplyThroughTheTerminal) {
  ModelReply reply;
  reply.parts = {text({"plain words from the model"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("hi\r");
  expect_on_screen("plain words from the model");
  const auto at = find_on_screen(vesk_->screen_text(), "from the model");
  ASSERT_TRUE(at) << vesk_->screen_text();
  const auto [row, column] = *at;
  const std::size_t from = vesk_->output().size();
  // SGR reports count from 1: press, drag to the last character, release.
  const int last = column + static_cast<int>(std::string_view("from the model").size());
  vesk_->type("\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + "M");
  vesk_->type("\x1b[<32;" + std::to_string(last) + ";" + std::to_string(row + 1) + "M");
  vesk_->type("\x1b[<0;" + std::to_string(last) + ";" + std::to_string(row + 1) + "m");
  EXPECT_TRUE(vesk_->wait_for_output("\x1b]52;c;ZnJvbSB0aGUgbW9kZWw=\x07", from)) << vesk_->output().substr(from);
  expect_on_screen("copied the selection");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// Esc twice, the oldest turn, "conversation and files": the file a shell
// command changed in the first turn is back, the transcript and the
// conversation end before that prompt, and the prompt waits in the input.
TEST_F(Interactive, RewindToTheFirstTurnRestoresTheFileAndCutsTheConversation) {
  std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                       << "model = \"test-model\"\n"
                                       << "approval_policy = \"never\"\n"
                                       << "sandbox_mode = \"danger_full_access\"\n"
                                       << "\n[providers.x]\n"
                                       << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                       << "wire = \"chat_completions\"\n";
  std::ofstream(project_ / "notes.txt") << "original\n";
  ASSERT_EQ(std::system(("git -C '" + project_.string() + "' init -q").c_str()), 0);
  ModelReply call;
  call.parts = {tool_call("call_1", "bash", {"{\"command\":\"printf 'changed\\\\n' > notes.txt\"}"})};
  call.stop = ReplyStop::tool_use;
  ModelReply changed;
  changed.parts = {text({"Changed the notes"})};
  ModelReply second;
  second.parts = {text({"Second answer"})};
  ModelReply again;
  again.parts = {text({"Asked afresh"})};
  for (const auto* reply : {&call, &changed, &second, &again}) {
    server_.enqueue_for(kChatPath, chat_completions_stream(*reply));
  }
  const auto read_notes = [&] {
    std::ifstream in(project_ / "notes.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  start();
  expect_on_screen(kPromptMark);
  vesk_->type("rewrite the notes\r");
  expect_on_screen("Changed the notes");
  EXPECT_EQ(read_notes(), "changed\n");
  vesk_->type("and then this\r");
  expect_on_screen("Second answer");
  // The reply shows before its turn ends; an Esc before that would interrupt it.
  expect_on_screen("· done");

  // Both presses in one write: a busy machine cannot stretch the pause
  // between them past the double press's second.
  vesk_->type("\x1b\x1b");
  expect_on_screen("go back to — enter chooses");
  vesk_->type("\x1b[A");  // from the newest up to the oldest
  vesk_->type("\r");
  expect_on_screen("put back — enter confirms");
  expect_on_screen("1 file changed since: notes.txt");
  vesk_->type("\x1b[B\x1b[B\r");  // conversation and files
  expect_on_screen("put back 1 file");
  EXPECT_EQ(read_notes(), "original\n");
  EXPECT_TRUE(vesk_->shows("rewrite the notes")) << "the prompt waits in the input";
  EXPECT_FALSE(vesk_->shows("Second answer")) << vesk_->screen_text();
  EXPECT_FALSE(vesk_->shows("Changed the notes")) << vesk_->screen_text();

  const std::size_t asked_before = server_.requests().size();
  // An Enter right after the rewind is taken as the confirming one's tail.
  std::this_thread::sleep_for(600ms);
  vesk_->type("\r");
  expect_on_screen("Asked afresh");
  const auto requests = server_.requests();
  ASSERT_GT(requests.size(), asked_before);
  const std::string& body = requests.back().body;
  EXPECT_THAT(body, HasSubstr("rewrite the notes"));
  EXPECT_THAT(body, Not(HasSubstr("and then this")));
  EXPECT_THAT(body, Not(HasSubstr("Changed the notes")));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitizerReportsFaults = true;
#else
constexpr bool kSanitizerReportsFaults = false;
#endif

// One way out of the interactive session, and how the process ends.
struct ExitPath {
  const char* name;
  const char* keys;   // typed once the interface is up
  int signal_number;  // sent instead, when not 0
  int dies_by;        // the signal it ends by; 0: exits with status 0
};

void PrintTo(const ExitPath& p, std::ostream* os) { *os << p.name; }

class ExitPaths : public Interactive, public ::testing::WithParamInterface<ExitPath> {};

TEST_P(ExitPaths, GiveTheTerminalBack) {
  const ExitPath& path = GetParam();
  start();
  expect_on_screen(kPromptMark);
  if (path.signal_number != 0) {
    ::kill(vesk_->pid(), path.signal_number);
  } else {
    vesk_->type(path.keys);
  }
  const int status = finish();
  if (path.dies_by == 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else if (kSanitizerReportsFaults && path.dies_by == SIGSEGV) {
    // The sanitizer's own handler reports the fault and aborts
    // (abort_on_error); the terminal must be back all the same.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), path.dies_by);
  }
  expect_terminal_given_back();
}

const ExitPath kExitPaths[] = {
    {"ctrl_c_when_idle", "\x03", 0, 0},
    {"ctrl_d", "\x04", 0, 0},
    {"sigterm", "", SIGTERM, 0},
    {"sighup", "", SIGHUP, 0},
    {"sigint", "", SIGINT, 0},
    {"sigquit", "", SIGQUIT, 0},
    {"sigsegv", "", SIGSEGV, SIGSEGV},
    {"sigabrt", "", SIGABRT, SIGABRT},
};

INSTANTIATE_TEST_SUITE_P(Interactive, ExitPaths, ::testing::ValuesIn(kExitPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
