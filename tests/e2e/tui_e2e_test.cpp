// The interactive session as a person meets it: the built `vesk` with no
// subcommand on a pseudo-terminal, pointed at the scripted vendor server,
// its screen read through a terminal emulator. Replies stream onto the
// screen, a command waits for a deliberate answer, and every way out gives
// the terminal back as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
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

#include "acp_driver.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "interactive_fixture.hpp"
#include "oauth_script.hpp"
#include "terminal/test_vterm.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

using vesk::e2e::kChatPath;
using vesk::e2e::kPromptMark;

class Interactive : public vesk::e2e::InteractiveFixture {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& extra = {}) { launch({}, extra); }
  // The wait status once it ended, -1 after the deadline.
  int finish() { return ended().value_or(-1); }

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

  // Waits until `word` shows somewhere with the grey `shade` behind it.
  bool shows_shaded(std::string_view word, std::uint8_t shade) {
    return vesk_->wait_until([&](const vesk::terminal::testing::VtermScreen& screen) {
      for (std::uint16_t row = 0; row < 30; ++row) {
        for (std::uint16_t column = 0; column + word.size() <= 100; ++column) {
          std::string seen;
          for (std::uint16_t i = 0; i < word.size(); ++i) seen += screen.at(column + i, row).symbol;
          if (seen == word && screen.at(column, row).style.bg == vesk::terminal::Color::rgb(shade, shade, shade)) {
            return true;
          }
        }
      }
      return false;
    });
  }
  // How often `text` shows on the screen.
  std::size_t times_shown(std::string_view text) const {
    const std::string screen = vesk_->screen_text();
    std::size_t count = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++count;
    return count;
  }

  std::vector<std::filesystem::path> session_dirs() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(home_ / "sessions")) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") found.push_back(entry.path().parent_path());
    }
    return found;
  }

  // A git project whose notes.txt the first turn's shell command changes
  // ("Changed the notes"), with the replies of that turn queued; a
  // configuration that runs it without asking and unconfined.
  void a_first_turn_that_changes_the_notes() {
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
    for (const auto* reply : {&call, &changed}) server_.enqueue_for(kChatPath, chat_completions_stream(*reply));
  }

  std::string read_notes() const {
    std::ifstream in(project_ / "notes.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The first turn changes the notes; going back to before it fails once
  // git has removed them, and so does putting them back (git cannot write
  // them), so the files are in neither state when the person quits without
  // choosing. The session's id, and a reply queued for its next prompt.
  std::string a_rewind_left_in_neither_state() {
    a_first_turn_that_changes_the_notes();
    {
      const GitStandIn failing(dir_ / "failing-git", "case \" $* \" in *\" read-tree -m -u \"*) rm -f '" +
                                                         (project_ / "notes.txt").string() +
                                                         "'; echo 'error: unable to write file notes.txt' >&2; "
                                                         "exit 128;; esac");
      start();
    }
    expect_on_screen(kPromptMark);
    vesk_->type("rewrite the notes\r");
    expect_on_screen("Changed the notes");
    expect_on_screen("· done");
    vesk_->type("\x1b\x1b");
    expect_on_screen("go back to — enter chooses");
    vesk_->type("\r");
    expect_on_screen("1 file changed since: notes.txt");
    vesk_->type("\x1b[B\x1b[B\r");  // conversation and files
    expect_on_screen("the files are in neither state");
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
    ModelReply next;
    next.parts = {text({"Carried on"})};
    server_.enqueue_for(kChatPath, chat_completions_stream(next));
    const auto dirs = session_dirs();
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? std::string() : dirs[0].filename().string();
  }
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

// `/new` moves the interface to a fresh session. What it leaves behind, and
// what the hint names, is decided per session: one with turns stays, one
// without is removed, and the hint names the last one spoken in.
struct AfterNew {
  const char* name;
  bool prompt_after_new;
  std::size_t sessions_kept;
  const char* hint_for;  // the prompt recorded in the session the hint names
  friend void PrintTo(const AfterNew& row, std::ostream* out) { *out << row.name; }
};

class InteractiveAfterNew : public Interactive, public ::testing::WithParamInterface<AfterNew> {};

TEST_P(InteractiveAfterNew, TheHintNamesTheLastSessionSpokenIn) {
  const AfterNew& row = GetParam();
  for (const char* answer : {"first answer", "second answer"}) {
    ModelReply reply;
    reply.parts = {text({answer})};
    server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  }
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("first question\r");
  expect_on_screen("first answer");
  vesk_->type("/new\r");
  ASSERT_TRUE(vesk_->wait_until([](const vesk::terminal::testing::VtermScreen& screen) {
    return screen.dump().find("first answer") == std::string::npos;
  })) << vesk_->screen_text();
  if (row.prompt_after_new) {
    vesk_->type("second question\r");
    expect_on_screen("second answer");
  }
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);

  const auto kept = session_dirs();
  ASSERT_EQ(kept.size(), row.sessions_kept) << vesk_->screen_text();
  std::string named;
  for (const auto& dir : kept) {
    std::ifstream in(dir / "rollout.jsonl");
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (recorded.find(row.hint_for) != std::string::npos) named = dir.filename().string();
  }
  ASSERT_FALSE(named.empty());
  const std::string out = vesk_->screen_text();
  EXPECT_THAT(out, HasSubstr("vesk resume " + named));
  EXPECT_EQ(times_shown("vesk resume "), 1u) << out;
}

INSTANTIATE_TEST_SUITE_P(Sessions, InteractiveAfterNew,
                         ::testing::Values(AfterNew{"SpokenInAfterNew", true, 2, "second question"},
                                           AfterNew{"LeftEmptyAfterNew", false, 1, "first question"}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  // input box, so it answers nothing, and the prompt says it held it back.
  vesk_->type("y");
  expect_on_screen("key held back");
  // Once the keys answer, the prompt asks for the key again.
  expect_on_screen("key held back — press it again");
  EXPECT_FALSE(std::filesystem::exists(project_ / "made.txt"));
  EXPECT_TRUE(vesk_->shows("? approve bash")) << vesk_->screen_text();

  vesk_->type("y");
  expect_on_screen("All done");
  EXPECT_TRUE(std::filesystem::exists(project_ / "made.txt"));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// What the person and the model write is drawn whole, each character where
// the terminal puts it: wide text wraps by the cells it takes, zero-width
// characters take none, a flag takes two and the letters after it stay,
// and tabs reach the next tab stop.
TEST_F(Interactive, EveryCharacterIsDrawnInItsPlace) {
  std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                       << "model = \"test-model\"\n"
                                       << "approval_policy = \"never\"\n"
                                       << "sandbox_mode = \"danger_full_access\"\n"
                                       << "\n[providers.x]\n"
                                       << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                       << "wire = \"chat_completions\"\n";
  auto repeated = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::ofstream(project_ / "wide.txt") << repeated("語", 30) << "OUT\nx\tTAB\n";
  server_.enqueue_for(kChatPath, vesk::e2e::saying("first seen"));
  server_.enqueue_for(kChatPath, vesk::e2e::saying("second seen"));
  server_.enqueue_for(kChatPath, vesk::e2e::saying("```\n" + repeated("漢", 30) + "FIN\n```\n"));
  server_.enqueue_for(kChatPath, vesk::e2e::calling("call_1", "bash", "{\"command\":\"cat wide.txt\"}"));
  server_.enqueue_for(kChatPath, vesk::e2e::saying("fourth seen"));
  server_.enqueue_for(kChatPath, vesk::e2e::saying("zero\u200bwidth ok end.\n\nflag 🇯🇵 then 😀 and x end\n\n"
                                                   "```\n\treturn 1\n```\n"));
  columns_ = 40;
  start();
  expect_on_screen(kPromptMark);
  // How many cells show `symbol` once the screen has settled on `count`.
  auto shows_times = [&](std::string_view symbol, std::size_t count) {
    return vesk_->wait_until([&](const vesk::terminal::testing::VtermScreen& screen) {
      std::size_t seen = 0;
      for (std::uint16_t row = 0; row < rows_; ++row) {
        for (std::uint16_t column = 0; column < columns_; ++column) seen += screen.at(column, row).symbol == symbol;
      }
      return seen == count;
    });
  };
  vesk_->type(repeated("字", 100) + "\r");
  expect_on_screen("first seen");
  EXPECT_TRUE(shows_times("字", 100)) << vesk_->screen_text();

  vesk_->type(repeated("提示", 40) + "END\r");
  expect_on_screen("second seen");
  EXPECT_TRUE(shows_times("提", 40)) << vesk_->screen_text();
  expect_on_screen("END");

  vesk_->type("code\r");
  expect_on_screen("FIN");
  EXPECT_TRUE(shows_times("漢", 30)) << vesk_->screen_text();

  vesk_->type("output\r");
  expect_on_screen("fourth seen");
  EXPECT_TRUE(shows_times("語", 30)) << vesk_->screen_text();
  expect_on_screen("OUT");
  expect_on_screen("    x       TAB");

  vesk_->type("marks\r");
  expect_on_screen("zerowidth ok end.");
  expect_on_screen("flag 🇯🇵 then 😀 and x end");
  expect_on_screen("          return 1");
  EXPECT_THAT(vesk_->screen_text(), Not(HasSubstr("␉"))) << vesk_->screen_text();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

TEST_F(Interactive, APlanIsSavedReviewedAndCarriedOut) {
  ModelReply proposal;
  proposal.parts = {tool_call("call_1", "exit_plan_mode", {R"({"plan":"# Add caching\n1. measure first"})"})};
  proposal.stop = ReplyStop::tool_use;
  ModelReply done;
  done.parts = {text({"Carrying it out"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(proposal));
  server_.enqueue_for(kChatPath, chat_completions_stream(done));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("/plan plan a cache\r");
  expect_on_screen("carry the plan out");
  expect_on_screen("› Yes, manually approve edits");
  const auto saved = home_ / "plans" / "add-caching.md";
  EXPECT_EQ(vesk::e2e::read_file(saved), "# Add caching\n1. measure first\n");
  EXPECT_EQ(vesk::e2e::mode_of(saved), 0600u);

  vesk_->type("\x1b[A");  // up: accept edits
  expect_on_screen("› Yes, and accept edits");
  vesk_->type("\r");
  expect_on_screen("Carrying it out");
  EXPECT_FALSE(vesk_->shows("carry the plan out")) << vesk_->screen_text();
  std::vector<RecordedRequest> requests;
  for (auto& request : server_.requests()) {
    if (request.path == kChatPath) requests.push_back(std::move(request));
  }
  ASSERT_GE(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr("Plan mode is active."));
  EXPECT_THAT(requests.back().body, HasSubstr("The plan was approved and plan mode is off."));
  EXPECT_THAT(vesk::e2e::read_file(home_ / "config.toml"), HasSubstr("approval_policy = \"accept_edits\""));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// The agent writes its plan to the session's plan file, as it is told to,
// and leaves the text out of the call: the review shows and saves what the
// file holds. Leaving the review stops the turn, and the stopped call's own
// late result adds nothing to the transcript.
TEST_F(Interactive, APlanKeptInThePlanFileIsReviewedAndLeavingItAddsNothingMore) {
  ModelReply first;
  first.parts = {text({"Looking around"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(first));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("/plan plan a trim\r");
  expect_on_screen("Looking around");
  // Where the agent was told to write its plan.
  std::string plan_file;
  for (const auto& request : server_.requests()) {
    std::smatch told;
    if (std::regex_search(request.body, told, std::regex("Write your plan to (\\S+/plan\\.md)"))) plan_file = told[1];
  }
  ASSERT_FALSE(plan_file.empty());
  ModelReply write;
  write.parts = {
      tool_call("call_1", "write_file", {R"({"path":")" + plan_file + R"(","content":"# Trim the cache\n1. measure"})"})};
  write.stop = ReplyStop::tool_use;
  ModelReply propose;
  propose.parts = {tool_call("call_2", "exit_plan_mode", {"{}"})};
  propose.stop = ReplyStop::tool_use;
  ModelReply later;
  later.parts = {text({"Something else then"})};
  // Leaving the review denies the call and stops the turn; the session may
  // send the denial on to the model before the stop lands, and that request
  // takes a reply of its own.
  for (const auto& reply : {write, propose, later, later})
    server_.enqueue_for(kChatPath, chat_completions_stream(reply));

  vesk_->type("go on\r");
  expect_on_screen("carry the plan out");
  expect_on_screen("1. measure");
  EXPECT_EQ(vesk::e2e::read_file(home_ / "plans" / "trim-the-cache.md"), "# Trim the cache\n1. measure\n");

  vesk_->type("\x1b");
  expect_on_screen(kPromptMark);
  // The next prompt runs once the stopped turn has ended, so its reply comes
  // after everything that turn sent.
  vesk_->type("do something else\r");
  expect_on_screen("Something else then");
  EXPECT_FALSE(vesk_->shows("unknown call")) << vesk_->screen_text();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// A turn started by /plan that fails shows its error once.
TEST_F(Interactive, AFailedTurnStartedByPlanShowsItsErrorOnce) {
  server_.enqueue_for(kChatPath, ScriptedResponse::status(400, R"({"error":{"message":"bad request from test"}})"));
  ModelReply reply;
  reply.parts = {text({"second try"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("/plan go\r");
  expect_on_screen("bad request from test");
  vesk_->type("again\r");
  expect_on_screen("second try");
  EXPECT_EQ(times_shown("bad request from test"), 1u) << vesk_->screen_text();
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

// The terminal's answer to each status query, `late` after the query, whole.
StatusAnswers answers_late(std::chrono::milliseconds late) {
  return [late](std::size_t) { return std::vector<AnswerPiece>{{late, "\x1b[0n"}}; };
}

// One answer that never comes costs one frame the patience: after it, that
// answer counts as lost, and typing echoes at once again.
TEST_F(Interactive, ALostStatusAnswerDelaysOneFrameOnly) {
  std::atomic<bool> lose_next = false;
  status_answers_ = [&lose_next](std::size_t query) {
    return lose_next.exchange(false) ? std::vector<AnswerPiece>{} : answer_at_once(query);
  };
  start();
  expect_on_screen(kPromptMark);
  lose_next = true;
  vesk_->type("Zeb");
  expect_on_screen("Zeb");
  vesk_->type("r");
  expect_on_screen("Zebr");  // after the patience at the latest
  vesk_->type("a");
  EXPECT_TRUE(vesk_->wait_for_text("Zebra", 2s)) << vesk_->screen_text();
  vesk_->type("\x15\x04");
  EXPECT_EQ(finish(), 0);
}

// An answer that arrives in two reads is still an answer: its last letter
// is not typed into the input, and the frames keep pace.
TEST_F(Interactive, AStatusAnswerInTwoPiecesIsStillAnAnswer) {
  status_answers_ = [](std::size_t) { return std::vector<AnswerPiece>{{0ms, "\x1b[0"}, {50ms, "n"}}; };
  start();
  expect_on_screen(kPromptMark);
  std::string typed;
  for (const char key : std::string_view("Zebra")) {
    // Typed between the pieces, a key would end the answer as a sequence
    // of its own, as with any terminal.
    ASSERT_TRUE(vesk_->wait_for_answers());
    vesk_->type(std::string(1, key));
    typed += key;
    ASSERT_TRUE(vesk_->wait_for_text("│" + typed, 2s)) << vesk_->screen_text();
  }
  ASSERT_TRUE(vesk_->wait_for_answers());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(vesk_->shows("Zebran")) << vesk_->screen_text();
  EXPECT_FALSE(vesk_->shows("nZ")) << vesk_->screen_text();
  vesk_->type("\x15\x04");
  EXPECT_EQ(finish(), 0);
}

// Quitting right after the first frame, on a terminal that answers late:
// the answers still owed are taken in before vesk ends, so none reaches the
// shell (the terminal would echo it as "^[[0n").
TEST_F(Interactive, QuittingTakesInTheStatusAnswersStillOwed) {
  for (const auto late : {300ms, 800ms, 2000ms}) {
    SCOPED_TRACE(late.count());
    status_answers_ = answers_late(late);
    start();
    expect_on_screen(kPromptMark);
    std::this_thread::sleep_for(100ms);
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
    ASSERT_TRUE(vesk_->wait_for_answers());
    EXPECT_THAT(vesk_->output(), Not(HasSubstr("^[[0n")));
    expect_terminal_given_back();
  }
}

// A stop request while answers are owed: they are taken in before the
// terminal goes back to the shell, whose next line holds only what was typed.
TEST_F(Interactive, AStopTakesInTheStatusAnswersStillOwed) {
  status_answers_ = answers_late(1s);
  // A shell with job control, as a person's is: vesk is its job and really
  // stops; the shell reads a line, then continues it.
  wrapper_ = {"/bin/bash", "--norc", "--noprofile", "-c",
              "set -m; \"$0\"; echo \"stopped $?\"; IFS= read -r line; printf 'shell read <%s>\\n' \"$line\"; fg"};
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("Zeb");
  expect_on_screen("Zeb");  // its frame's answer comes a second later
  const pid_t job = vesk_->foreground_group();
  ASSERT_GT(job, 0);
  ASSERT_NE(job, vesk_->pid());
  ::kill(job, SIGTSTP);
  ASSERT_TRUE(vesk_->wait_for_output("stopped 148")) << vesk_->output();
  ASSERT_TRUE(vesk_->wait_for_answers());  // a late one would go to the shell before the typing
  vesk_->type("echo hi\r");
  ASSERT_TRUE(vesk_->wait_for_output("shell read <")) << vesk_->output();
  EXPECT_THAT(vesk_->output(), HasSubstr("shell read <echo hi>"));
  EXPECT_THAT(vesk_->output(), Not(HasSubstr("^[[0n")));
  expect_on_screen("Zeb");  // continued: the screen taken again
  vesk_->type("\x15\x04");
  EXPECT_EQ(finish(), 0);
}

// Opening the plan in the editor while answers are owed: they are taken in
// first, so the editor does not read them as typing (the terminal would
// echo them while it runs).
TEST_F(Interactive, TheEditorGetsNoStatusAnswerAsTyping) {
  ModelReply proposal;
  proposal.parts = {tool_call("call_1", "exit_plan_mode", {R"({"plan":"# Add caching\n1. measure first"})"})};
  proposal.stop = ReplyStop::tool_use;
  server_.enqueue_for(kChatPath, chat_completions_stream(proposal));
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "vim") << "#!/bin/sh\nsleep 1.5\n";
  std::filesystem::permissions(bin / "vim", std::filesystem::perms::owner_all);
  status_answers_ = answers_late(1s);
  start({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  expect_on_screen(kPromptMark);
  vesk_->type("/plan plan a cache\r");
  expect_on_screen("› Yes, manually approve edits");
  const std::size_t before = vesk_->output().size();
  vesk_->type("\x07");  // the plan in the editor
  ASSERT_TRUE(vesk_->wait_for_output("\x1b[?1049l", before));
  const std::size_t left = vesk_->output().find("\x1b[?1049l", before);
  ASSERT_TRUE(vesk_->wait_for_output("\x1b[?1049h", left));
  ASSERT_TRUE(vesk_->wait_for_answers());
  EXPECT_THAT(vesk_->output().substr(before), Not(HasSubstr("^[[0n")));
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

// The shade behind a prompt follows the terminal's own background when the
// terminal answers the colour query, and the dark theme's when it only
// answers the device-attributes query that follows it.
TEST_F(Interactive, ThePromptShadeFollowsTheTerminalsAnswer) {
  struct Case {
    const char* answer;
    std::uint8_t shade;
  };
  for (const Case& c : {Case{"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", 244}, Case{"\x1b[?62;22c", 30}}) {
    SCOPED_TRACE(c.answer);
    ModelReply reply;
    reply.parts = {text({"shaded"})};
    server_.enqueue_for(kChatPath, chat_completions_stream(reply));
    start();
    ASSERT_TRUE(vesk_->wait_for_output("\x1b]11;?\x1b\\\x1b[c"));
    vesk_->type(c.answer);
    expect_on_screen(kPromptMark);
    vesk_->type("tint me\r");
    expect_on_screen("shaded");
    EXPECT_TRUE(shows_shaded("tint", c.shade)) << vesk_->screen_text();
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
  }
}

// A resumed session's first frame already holds its prompts; their shade
// still waits for the terminal's answer about its background.
TEST_F(Interactive, AResumedSessionShadesItsPromptsAfterTheTerminalsAnswer) {
  ModelReply reply;
  reply.parts = {text({"shaded"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("tint me\r");
  expect_on_screen("shaded");
  vesk_->type("\x04");
  ASSERT_EQ(finish(), 0);
  ASSERT_EQ(session_dirs().size(), 1u);

  launch({"resume", session_dirs()[0].filename().string()}, {});
  ASSERT_TRUE(vesk_->wait_for_output("\x1b]11;?\x1b\\\x1b[c"));
  vesk_->type("\x1b]11;rgb:ffff/ffff/ffff\x1b\\");
  expect_on_screen("tint me");
  EXPECT_TRUE(shows_shaded("tint", 244)) << vesk_->screen_text();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// A loop started while a turn runs waits for it; once the turn is over the
// interface's timer sends the loop's prompt as the next turn.
TEST_F(Interactive, ALoopStartedDuringATurnFiresWhenItEnds) {
  ModelReply working;
  working.parts = {text({"working on it"})};
  working.finished = false;  // the turn runs on until it is stopped
  server_.enqueue_for(kChatPath, chat_completions_stream(working).stall());
  ModelReply looped;
  looped.parts = {text({"looped reply"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(looped));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("first\r");
  expect_on_screen("working on it");
  vesk_->type("/loop 1m ping the build\r");
  expect_on_screen("loop_1 · every 1m · /loop stop loop_1 ends it");
  EXPECT_FALSE(vesk_->shows("loop_1 firing"));
  vesk_->type("\x03");  // Ctrl-C stops the turn
  expect_on_screen("loop_1 firing");
  expect_on_screen("looped reply");
  std::vector<std::string> bodies;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) bodies.push_back(request.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("ping the build"));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// Where `text` last shows on the screen (the panels sit under the
// transcript): 1-based column and row, as mouse reports count them; none when
// it is not shown. Counts characters, so the text and what precedes it on its
// row must be one cell wide each.
std::optional<std::pair<int, int>> cell_of(const std::string& screen, const std::string& text) {
  std::optional<std::pair<int, int>> last;
  int row = 1;
  std::size_t at = 0;
  while (at <= screen.size()) {
    std::size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(at, end - at);
    if (auto found = line.find(text); found != std::string::npos) {
      int column = 1;
      for (std::size_t i = 0; i < found; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
      last = std::pair{column, row};
    }
    at = end + 1;
    ++row;
  }
  return last;
}

std::string left_click(std::pair<int, int> cell) {
  const std::string at = std::to_string(cell.first) + ";" + std::to_string(cell.second);
  return "\x1b[<0;" + at + "M\x1b[<0;" + at + "m";
}

// A command the model starts in the background shows in the task pane, its
// row opens its output, and it does not outlive the session.
TEST_F(Interactive, ABackgroundCommandShowsInTheTaskPaneWithItsOutput) {
  {
    std::string config = vesk::e2e::read_file(home_ / "config.toml");
    config.replace(config.find("on_request"), std::string("on_request").size(), "never");
    std::ofstream(home_ / "config.toml") << config;
  }
  const std::string marker = "62.0" + std::to_string(::getpid());
  ModelReply call;
  call.parts = {tool_call("call_1", "bash",
                          {R"({"command":"echo from-the-task; sleep )" + marker + R"(","background":true})"})};
  call.stop = ReplyStop::tool_use;
  ModelReply done;
  done.parts = {text({"It runs on its own."})};
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  server_.enqueue_for(kChatPath, chat_completions_stream(done));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("start the task\r");
  expect_on_screen("It runs on its own.");
  expect_on_screen("1 shell");

  const auto badge = cell_of(vesk_->screen_text(), "1 shell");
  ASSERT_TRUE(badge) << vesk_->screen_text();
  const auto badge_row = badge->second;
  vesk_->type(left_click(*badge));
  // The pane opens right above the status line.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<std::pair<int, int>> row;
  while (std::chrono::steady_clock::now() < deadline) {
    row = cell_of(vesk_->screen_text(), "echo from-the-task; sleep " + marker);
    if (row && row->second == badge_row - 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(row) << vesk_->screen_text();
  vesk_->type(left_click(*row));
  expect_on_screen(" Shell command_1 — Escape: close");
  expect_on_screen("from-the-task");
  EXPECT_FALSE(vesk_->shows(kPromptMark)) << vesk_->screen_text();

  vesk_->type("\x1b");
  expect_on_screen(kPromptMark);
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  // A KILL is delivered asynchronously, and a member of the command's group
  // that was not vesk's own child is not waited for: give it a moment to end.
  std::string running;
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  do {
    running.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Read through the stream, which turns the error of a process that
      // ends meanwhile into a failed read instead of an exception.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::stringstream cmdline;
      cmdline << in.rdbuf();
      if (cmdline.str().find(marker) != std::string::npos) running += entry.path().string() + " ";
    }
    if (!running.empty()) std::this_thread::sleep_for(20ms);
  } while (!running.empty() && std::chrono::steady_clock::now() < gone_by);
  EXPECT_EQ(running, "");
}

// A finished subagent stays in the subagent list, and opening it shows what
// its own session recorded in place of the main transcript.
TEST_F(Interactive, TheSubagentListOpensASubagentsRecordedTranscript) {
  {
    std::string config = vesk::e2e::read_file(home_ / "config.toml");
    config.replace(config.find("on_request"), std::string("on_request").size(), "never");
    std::ofstream(home_ / "config.toml") << config;
  }
  ModelReply call;
  call.parts = {tool_call("call_1", "spawn_agent", {R"({"task":"Count the notes.","wait":true})"})};
  call.stop = ReplyStop::tool_use;
  ModelReply child;
  child.parts = {text({"There is one note."})};
  ModelReply done;
  done.parts = {text({"The subagent found one note."})};
  for (const auto& reply : {call, child, done}) server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start({{"VESK_THEME", "light"}});
  expect_on_screen(kPromptMark);
  vesk_->type("Delegate it.\r");
  expect_on_screen("The subagent found one note.");
  EXPECT_FALSE(vesk_->shows("There is one note.")) << vesk_->screen_text();

  vesk_->type("/subagents\r");
  expect_on_screen(" Subagents ");
  expect_on_screen("agent_1 · completed");
  vesk_->type("\r");
  expect_on_screen("Esc/q back");
  expect_on_screen("There is one note.");
  EXPECT_TRUE(vesk_->shows("Count the notes.")) << vesk_->screen_text();
  // Drawn in the theme the person chose, like the main transcript.
  EXPECT_TRUE(shows_shaded("Count", 244)) << vesk_->screen_text();
  EXPECT_FALSE(vesk_->shows("The subagent found one note.")) << vesk_->screen_text();

  vesk_->type("q");
  expect_on_screen("The subagent found one note.");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// A plugin's command is a row of the slash table: running it sends the
// body of its file as the prompt.
TEST_F(Interactive, APluginCommandSendsItsFileAsThePrompt) {
  std::filesystem::create_directories(home_ / "plugins" / "team" / "commands");
  std::ofstream(home_ / "plugins" / "team" / "commands" / "greet.md")
      << "---\ndescription: greets the team\n---\nSay hello to the whole team.\n";
  ModelReply reply;
  reply.parts = {text({"Hello, team!"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("/greet\r");
  expect_on_screen("Hello, team!");
  std::string asked;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) asked += request.body;
  }
  EXPECT_THAT(asked, HasSubstr("Say hello to the whole team."));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// `/mcp login` from the interface: a program on this machine has nothing to
// sign in to; a remote server's sign-in runs beside the session (its
// browser a script that follows the redirect), and the picker then shows
// the server signed in, for the next run: this one's start had failed.
TEST_F(Interactive, SigningInToAnMcpServerFromTheInterface) {
  ScriptedServer peer;
  vesk::e2e::script_sign_in(peer, "access-91c4d2");
  // Whatever else asks the server before the sign-in is refused alike.
  for (int i = 0; i < 8; ++i) peer.enqueue(ScriptedResponse::status(401, "").header("WWW-Authenticate", "Bearer"));
  nlohmann::json servers = {{"mcpServers",
                             {{"files", {{"command", "/bin/true"}}},
                              {"remote", {{"type", "http"}, {"url", peer.base_url() + "/mcp"}}}}}};
  std::ofstream(home_ / ".mcp.json") << servers.dump();
  const auto browser = dir_ / "browser.sh";
  vesk::e2e::write_redirecting_browser(browser);
  start({{"BROWSER", browser.string()}});
  expect_on_screen(kPromptMark);

  vesk_->type("/mcp login files\r");
  expect_on_screen("is a program on this machine; there is nothing to sign in to");
  vesk_->type("/mcp login remote\r");
  expect_on_screen("signed in to");
  bool stored = false;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "mcp")) {
    stored = stored || entry.path().filename().string().starts_with("auth.remote-");
  }
  EXPECT_TRUE(stored);

  vesk_->type("/mcp\r");
  // Neither started in this run: `/bin/true` is no MCP server, and `remote`
  // refused the start before the sign-in.
  expect_on_screen("/bin/true  ·  failed");
  expect_on_screen("/mcp  ·  failed — signed in");
  vesk_->type("\x1b");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// `/model` with a name switches the model: the next request asks for it.
TEST_F(Interactive, SlashModelSwitchesTheModelOfTheNextRequest) {
  ModelReply first;
  first.parts = {text({"first answer"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(first));
  ModelReply second;
  second.parts = {text({"second answer"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(second));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("one\r");
  expect_on_screen("first answer");
  vesk_->type("/model other-model\r");
  vesk_->type("two\r");
  expect_on_screen("second answer");
  std::vector<std::string> bodies;
  for (const auto& request : server_.requests()) {
    if (request.path == kChatPath) bodies.push_back(request.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[0], HasSubstr("\"model\":\"test-model\""));
  EXPECT_THAT(bodies[1], HasSubstr("\"model\":\"other-model\""));
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// Where the characters of `ascii` stand on the screen, one a cell: (column, row).
std::optional<std::pair<std::uint16_t, std::uint16_t>> cell_of(const vesk::terminal::testing::VtermScreen& screen,
                                                               std::string_view ascii) {
  for (std::uint16_t row = 0; row < 30; ++row) {
    for (std::uint16_t column = 0; column + ascii.size() <= 100; ++column) {
      std::uint16_t i = 0;
      while (i < ascii.size() && screen.at(column + i, row).symbol == std::string(1, ascii[i])) ++i;
      if (i == ascii.size()) return std::pair{column, row};
    }
  }
  return std::nullopt;
}

// A reply that no longer used the cached prompt of the one before it offers
// a new session, just above the input box, in yellow.
TEST_F(Interactive, ANewSessionHintFollowsAReplyThatLostTheCache) {
  ModelReply cached;
  cached.parts = {text({"First answer"})};
  cached.usage = WireTokens{.input = 100, .output = 10, .cached = 80};
  ModelReply uncached;
  uncached.parts = {text({"Second answer"})};
  uncached.usage = WireTokens{.input = 120, .output = 5};
  server_.enqueue_for(kChatPath, chat_completions_stream(cached));
  server_.enqueue_for(kChatPath, chat_completions_stream(uncached));
  start();
  expect_on_screen(kPromptMark);
  vesk_->type("one\r");
  expect_on_screen("First answer");
  EXPECT_THAT(vesk_->screen_text(), Not(HasSubstr("new session to save")));
  vesk_->type("two\r");
  expect_on_screen("Second answer");
  const std::string hint = "new session to save 80 tokens";
  const bool shown = vesk_->wait_until([&](const vesk::terminal::testing::VtermScreen& screen) {
    const auto at = cell_of(screen, hint);
    const auto box = cell_of(screen, "message");
    return at && box && at->first == 0 && box->second == at->second + 1 &&
           screen.at(0, at->second).style.fg == vesk::terminal::colors::kYellow;
  });
  EXPECT_TRUE(shown) << vesk_->screen_text();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
}

// A new session's banner gives the time from the start to the first frame in
// bright green; the tagline after the face is in the terminal's own colours.
TEST_F(Interactive, TheBannerShowsTheStartUpTime) {
  start();
  expect_on_screen(kPromptMark);
  const std::string screen = vesk_->screen_text();
  std::smatch time;
  ASSERT_TRUE(std::regex_search(screen, time, std::regex("vesk v[0-9.]+ ([0-9]+(\\.[0-9]+)?(s|ms|µs|ns))\n")))
      << screen;
  const auto name = vesk_->wait_until([&](const vesk::terminal::testing::VtermScreen& shown) {
    const auto at = cell_of(shown, "vesk v");
    const auto when = cell_of(shown, " " + time[1].str());
    const auto tagline = cell_of(shown, "any model, one workflow");
    return at && when && tagline && when->second == at->second &&
           shown.at(at->first, at->second).style.fg == vesk::terminal::colors::kDarkGray &&
           shown.at(when->first + 1, when->second).style.fg == vesk::terminal::Color::indexed(10) &&
           shown.at(tagline->first, tagline->second).style.fg == vesk::terminal::Color{};
  });
  EXPECT_TRUE(name) << screen;
  vesk_->type("\x04");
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
  ASSERT_NO_FATAL_FAILURE(a_first_turn_that_changes_the_notes());
  ModelReply second;
  second.parts = {text({"Second answer"})};
  ModelReply again;
  again.parts = {text({"Asked afresh"})};
  for (const auto* reply : {&second, &again}) server_.enqueue_for(kChatPath, chat_completions_stream(*reply));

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

// Files left in neither state by an interface that quit are put back as
// they were before the rewind by the session's next opening, which says so
// in the interface and in the editor alike; the session then goes on.
constexpr const char* kPutBackOnOpening = "put back the files of a rewind that did not finish, as they were before it";

TEST_F(Interactive, FilesLeftInNeitherStateArePutBackByTheResumedInterfaceWhichSaysSo) {
  const std::string id = a_rewind_left_in_neither_state();
  launch({"resume", id}, {});
  expect_on_screen(kPutBackOnOpening);
  EXPECT_FALSE(vesk_->shows("neither state")) << vesk_->screen_text();
  vesk_->type("go on\r");
  expect_on_screen("Carried on");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(read_notes(), "changed\n");
}

TEST_F(Interactive, FilesLeftInNeitherStateArePutBackByTheEditorsLoadWhichSaysSo) {
  const std::string id = a_rewind_left_in_neither_state();
  using nlohmann::ordered_json;
  vesk::acp_e2e::AcpChild acp(
      VESK_BINARY, project_,
      {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}},
      vesk::e2e::kOwnVariables);
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", ordered_json::object()}});
  ASSERT_TRUE(acp.reply(1).contains("result")) << acp.err();
  acp.request(2, "session/load",
              {{"sessionId", id}, {"cwd", project_.string()}, {"mcpServers", ordered_json::array()}});
  ASSERT_TRUE(acp.reply(2).contains("result")) << acp.err();
  const auto told = acp.wait_for([](const ordered_json& m) {
    return m.value("method", "") == "session/update" &&
           m["params"]["update"].value("content", ordered_json::object()).value("text", "") ==
               std::string("vesk: ") + kPutBackOnOpening + "\n";
  });
  EXPECT_TRUE(told) << acp.err();
  acp.request(3, "session/prompt", {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "go on"}}}}});
  EXPECT_EQ(acp.result(3).value("stopReason", ""), "end_turn");
  acp.close_stdin();
  EXPECT_TRUE(acp.wait_exit(vesk::acp_e2e::kWait));
  EXPECT_EQ(read_notes(), "changed\n");
}

// A snapshot whose stored copy of the file is damaged cannot be put back:
// the restore is refused and touches nothing, so the screen says so, the
// turn stays on it, and the next prompt still carries the turn.
TEST_F(Interactive, ARefusedRewindIsShownAndTheTurnStays) {
  ASSERT_NO_FATAL_FAILURE(a_first_turn_that_changes_the_notes());
  ModelReply later;
  later.parts = {text({"Answered later"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(later));

  start();
  expect_on_screen(kPromptMark);
  vesk_->type("rewrite the notes\r");
  expect_on_screen("Changed the notes");
  expect_on_screen("· done");
  ASSERT_EQ(read_notes(), "changed\n");

  // The snapshot's copy of "original\n", emptied where the store keeps it.
  const std::string blob = [] {
    FILE* out = ::popen("printf 'original\\n' | git hash-object --stdin", "r");
    char id[64] = {};
    if (out == nullptr) return std::string();
    const bool read = std::fgets(id, sizeof id, out) != nullptr;
    ::pclose(out);
    std::string text = read ? id : "";
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
  }();
  ASSERT_EQ(blob.size(), 40u);
  std::size_t damaged = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
    const auto path = entry.path();
    if (path.parent_path().filename() == blob.substr(0, 2) && path.filename() == blob.substr(2) &&
        path.parent_path().parent_path().filename() == "objects") {
      std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
      std::filesystem::resize_file(path, 0);
      ++damaged;
    }
  }
  ASSERT_EQ(damaged, 1u);

  vesk_->type("\x1b\x1b");
  expect_on_screen("go back to — enter chooses");
  vesk_->type("\r");
  expect_on_screen("1 file changed since: notes.txt");
  vesk_->type("\x1b[B\x1b[B\r");  // conversation and files
  expect_on_screen("could not go back");
  EXPECT_EQ(read_notes(), "changed\n");
  EXPECT_TRUE(vesk_->shows("Changed the notes")) << vesk_->screen_text();
  EXPECT_FALSE(vesk_->shows("wound back")) << vesk_->screen_text();

  std::this_thread::sleep_for(600ms);
  vesk_->type("and now\r");
  expect_on_screen("Answered later");
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, HasSubstr("rewrite the notes"));
  EXPECT_THAT(requests.back().body, HasSubstr("Changed the notes"));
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

// A remembered-models file that cannot be read is never rewritten, neither
// after the first frame nor by /model, and the interface says why the choice
// is not remembered.
TEST_F(Interactive, AnUnusableModelsFileIsLeftAsItIs) {
  struct Damage {
    const char* name;
    std::string text;
  };
  const std::vector<Damage> damages = {
      {"cut off", "y = \"kept-model\"\nz = \"half"},
      {"not a string", "y = \"kept-model\"\nx = 5\n"},
      {"not UTF-8", "y = \"kept-model\"\nx = \"\xff\"\n"},
  };
  const std::filesystem::path models = home_ / "state/models.toml";
  std::filesystem::create_directories(models.parent_path());
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::ofstream(models, std::ios::binary | std::ios::trunc) << damage.text;
    start();
    expect_on_screen(kPromptMark);
    expect_on_screen("chosen with /model are");  // said on the screen, not only behind it
    vesk_->type("/model other-model\r");
    expect_on_screen("not remembered");
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(vesk_->output(), HasSubstr("vesk: "));
    EXPECT_THAT(vesk_->output(), HasSubstr(models.string()));
    EXPECT_EQ(vesk::e2e::read_file(models), damage.text);
  }
}

// A damaged plugin trust store does not keep the interface from starting; the
// store is left as it was.
TEST_F(Interactive, ADamagedPluginTrustStoreStillStartsTheInterface) {
  const std::filesystem::path store = home_ / "plugin-trust.json";
  const std::string damaged = "{\"/w/.vesk/plugins/guard\": {\"name\": \"gua";
  std::ofstream(store) << damaged;
  start();
  expect_on_screen(kPromptMark);
  expect_on_screen("every plugin program is withheld");  // said on the screen, not only behind it
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(vesk_->output(), HasSubstr("vesk: the plugin trust store " + store.string() + " is damaged ("));
  EXPECT_EQ(vesk::e2e::read_file(store), damaged);
}

}  // namespace
