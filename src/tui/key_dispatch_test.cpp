/*
 * Drives handle_key and handle_paste on an App built against a conversation that records prompts,
 * cancels and permission answers, and a fake clock. Each key is sent at a time measured from when
 * the permission gate last saw a request, so a test chooses whether a key comes before or after
 * the arming delay. The tests check permission gating and answers, Escape, submitting, Ctrl-C and
 * Ctrl-D, history recall, pasting, paging and the full-transcript toggle.
 */
#include "tui/key_dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "tui/session_control.hpp"
#include "tui/test_conversation.hpp"

namespace vesk::tui {
namespace key_dispatch_test {

using namespace std::chrono_literals;
using conversation::PermissionAnswer;
using conversation::PermissionId;
using terminal::KeyCode;
using terminal::KeyEvent;

// Records the calls the keys make; every answer is "done".
class RecordingConversation final : public tui::testing::QuietConversation {
 public:
  // Records the text exactly as sent and returns done(), so submitting never waits on a reply.
  conversation::Answer<std::monostate> prompt(std::string text) override {
    prompts.push_back(std::move(text));
    return done();
  }
  void cancel() override { ++cancels; }
  void respond_to_permission(const PermissionId& id, PermissionAnswer answer, std::optional<std::string>) override {
    answers.emplace_back(id.value, answer);
  }

  std::vector<std::string> prompts;
  std::vector<std::pair<std::string, PermissionAnswer>> answers;
  int cancels = 0;
};

class KeyDispatch : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: conversation_ and clock_ are declared before
  // made_, so both exist when App::create runs, and app_ follows made_, so it binds to an App that
  // has already been built.
  KeyDispatch() : made_(App::create(conversation_, "/work", clock_)), app_(made_.first) {}

  // The default of 1 s is past the 500 ms arming delay, so keys in most tests answer at once.
  void press(KeyEvent key, std::chrono::milliseconds after_shown = 1s) {
    handle_key(app_, key, gate_, shown_at_ + after_shown);
  }
  void type(std::string_view text) {
    // Sends each byte as its own character key, which suits only ASCII text.
    for (char c : text) press(terminal::char_key(static_cast<char32_t>(c)));
  }
  // A bash call waiting for an answer, on screen from `shown_at_`.
  void ask() {
    protocol::ToolCall call{protocol::ToolCallId("c1"), "bash", nlohmann::ordered_json{{"command", "ls"}}};
    app_.transcript.request_permission(PermissionId{"perm-1"}, call, "runs a command");
    app_.run_state = RunState::waiting;
    gate_.shown(std::string("perm-1"), shown_at_);
  }

  std::shared_ptr<RecordingConversation> conversation_ = std::make_shared<RecordingConversation>();
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::pair<App, support::Receiver<conversation::Update>> made_;
  App& app_;
  PermissionGate gate_;
  std::chrono::steady_clock::time_point shown_at_ = std::chrono::steady_clock::time_point(100s);
};

// A key at 100 ms is too early and is noted as held back. A repeat at 800 ms is dropped although
// the gate is armed by then. A fresh press at exactly 500 ms answers, because the delay comparison
// is inclusive.
TEST_F(KeyDispatch, PermissionKeysAnswerOnlyOnceArmedAndNeverFromRepeats) {
  ask();
  press(terminal::char_key(U'y'), 100ms);  // too early
  KeyEvent held = terminal::char_key(U'y');
  held.kind = terminal::KeyKind::repeat;
  press(held, 800ms);  // held down
  EXPECT_TRUE(conversation_->answers.empty());
  EXPECT_TRUE(app_.transcript.pending.has_value());
  EXPECT_FALSE(app_.input.has_text()) << "a dropped answer is not typed either";
  EXPECT_EQ(app_.permission_key_held, "perm-1") << "the prompt says the early key was held back";
  EXPECT_EQ(gate_.until_armed("perm-1", shown_at_ + 100ms), 400ms);
  EXPECT_EQ(gate_.until_armed("perm-1", shown_at_ + 500ms), std::nullopt);

  press(terminal::char_key(U'y'), 500ms);
  ASSERT_EQ(conversation_->answers.size(), 1u);
  EXPECT_EQ(conversation_->answers[0], (std::pair{std::string("perm-1"), PermissionAnswer::AllowOnce}));
  EXPECT_FALSE(app_.transcript.pending.has_value());
  EXPECT_EQ(app_.run_state, RunState::running);
}

// Ctrl-Y is bound to nothing, so it falls through to the question and answers like "y"; "x"
// neither answers nor reaches the prompt.
TEST_F(KeyDispatch, EachPermissionKeyGivesItsAnswer) {
  const std::pair<KeyEvent, std::optional<PermissionAnswer>> cases[] = {
      {terminal::char_key(U'y'), PermissionAnswer::AllowOnce},
      {terminal::char_key(U'a'), PermissionAnswer::AllowAlways},
      {terminal::char_key(U'n'), PermissionAnswer::Deny},
      {terminal::char_key(U'd'), PermissionAnswer::Deny},
      {terminal::char_key(U'y', {.control = true}), PermissionAnswer::AllowOnce},  // an unbound chord
      {terminal::char_key(U'x'), std::nullopt},
  };
  for (const auto& [key, want] : cases) {
    conversation_->answers.clear();
    ask();
    press(key);
    if (want) {
      ASSERT_EQ(conversation_->answers.size(), 1u);
      EXPECT_EQ(conversation_->answers[0].second, *want);
    } else {
      EXPECT_TRUE(conversation_->answers.empty());
      EXPECT_FALSE(app_.input.has_text());
    }
    // Clearing the pending request lets the next round's ask() open it again under the same id;
    // the gate keeps its first time and stays armed.
    app_.transcript.pending.reset();
  }
}

// When idle, Escape reaches the question and denies it. Once ask() sets the turn waiting, Escape
// interrupts instead: one cancel, no second answer, and the run state returns to idle.
TEST_F(KeyDispatch, EscapeDeniesWhenIdleAndInterruptsARunningTurn) {
  ask();
  app_.run_state = RunState::idle;
  press(terminal::key(KeyCode::escape));
  ASSERT_EQ(conversation_->answers.size(), 1u);
  EXPECT_EQ(conversation_->answers[0].second, PermissionAnswer::Deny);

  ask();
  press(terminal::key(KeyCode::escape));
  EXPECT_EQ(conversation_->cancels, 1);
  EXPECT_EQ(conversation_->answers.size(), 1u);
  EXPECT_EQ(app_.run_state, RunState::idle);
}

// A request the conversation withdrew has left the screen: keys are text again.
TEST_F(KeyDispatch, WithNoOpenRequestTheKeysAreTyped) {
  // The gate still holds "perm-1", but with the request withdrawn there is no open id, so the keys
  // fall through to editing.
  ask();
  app_.transcript.pending.reset();
  type("yes");
  EXPECT_TRUE(conversation_->answers.empty());
  EXPECT_EQ(app_.input.text(), "yes");
}

// The spaces around "hi" survive into the prompt, the user cell and the history entry, and the
// input is emptied after sending.
TEST_F(KeyDispatch, EnterSubmitsTheInputUnchanged) {
  type("  hi  ");
  press(terminal::key(KeyCode::enter));
  EXPECT_EQ(conversation_->prompts, (std::vector<std::string>{"  hi  "}));
  ASSERT_FALSE(app_.transcript.cells.empty());
  EXPECT_EQ(app_.transcript.cells.back(), Cell::user("  hi  "));
  EXPECT_FALSE(app_.input.has_text());
  EXPECT_EQ(app_.history.entries, (std::vector<std::string>{"  hi  "}));
  EXPECT_EQ(app_.run_state, RunState::running);
  EXPECT_TRUE(app_.used);

  // Two empty lines: nothing is sent and the lines stay.
  press(terminal::char_key(U'j', {.control = true}));
  // Ctrl-J made two empty lines; Enter sends nothing and leaves both lines in place.
  press(terminal::key(KeyCode::enter));
  EXPECT_EQ(conversation_->prompts.size(), 1u);
  EXPECT_EQ(app_.input.lines.size(), 2u);
}

// When idle, Ctrl-C quits without writing anything to the transcript. With a turn busy and two
// tools running, it cancels once, marks both tools cancelled, adds a "cancelled" note and returns
// to idle.
TEST_F(KeyDispatch, CtrlCQuitsWhenIdleAndCancelsRunningTools) {
  press(terminal::char_key(U'c', {.control = true}));
  EXPECT_TRUE(app_.quit);
  EXPECT_TRUE(app_.transcript.cells.empty());

  app_.quit = false;
  app_.mark_busy();
  for (const char* id : {"t1", "t2"}) {
    app_.transcript.start_tool(protocol::ToolCall{protocol::ToolCallId(id), "bash", nlohmann::ordered_json{{"command", "x"}}});
  }
  press(terminal::char_key(U'c', {.control = true}));
  EXPECT_FALSE(app_.quit);
  EXPECT_EQ(conversation_->cancels, 1);
  int cancelled = 0;
  for (const auto& cell : app_.transcript.cells) {
    if (const auto* tool = cell.get_if<Cell::Tool>()) cancelled += tool->status == protocol::ToolStatus::Cancelled;
  }
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(app_.transcript.cells.back(), Cell::info("cancelled"));
  EXPECT_EQ(app_.run_state, RunState::idle);
}

// Home then Ctrl-D deletes "a" and leaves "b". Backspace at column 0 changes nothing, Delete
// removes "b", and on the now empty prompt Ctrl-D quits.
TEST_F(KeyDispatch, CtrlDQuitsOnlyOnAnEmptyInput) {
  type("ab");
  press(terminal::key(KeyCode::home));
  press(terminal::char_key(U'd', {.control = true}));
  EXPECT_EQ(app_.input.text(), "b");
  EXPECT_FALSE(app_.quit);
  press(terminal::key(KeyCode::backspace));
  press(terminal::key(KeyCode::del));
  press(terminal::char_key(U'd', {.control = true}));
  EXPECT_TRUE(app_.quit);
}

// Up recalls the newest entry first and then the older one; two presses of Down go back through
// "second" to an empty prompt.
TEST_F(KeyDispatch, HistoryComesBackWithUpAndGoesWithDown) {
  app_.history.entries = {"first", "second"};
  press(terminal::key(KeyCode::up));
  EXPECT_EQ(app_.input.text(), "second");
  press(terminal::key(KeyCode::up));
  EXPECT_EQ(app_.input.text(), "first");
  press(terminal::key(KeyCode::down));
  press(terminal::key(KeyCode::down));
  EXPECT_EQ(app_.input.text(), "");
}

// The expectation comes from a box given the same paste, so this test follows insert_str's own
// rules without restating them; the one line break makes two lines.
TEST_F(KeyDispatch, APasteFillsTheInputButNeverAnswersAQuestion) {
  const std::string pasted = "a\tb\x1b" "c\nd";
  handle_paste(app_, pasted);
  input::InputBox as_pasted;
  as_pasted.insert_str(pasted);
  EXPECT_EQ(app_.input.text(), as_pasted.text());
  EXPECT_EQ(app_.input.lines.size(), 2u);
  EXPECT_TRUE(conversation_->prompts.empty());

  app_.input.clear();
  ask();
  handle_paste(app_, "y");
  EXPECT_FALSE(app_.input.has_text());
  EXPECT_TRUE(conversation_->answers.empty());
}

// 100 rows in a 30-row viewport: one page of 29 up from the bottom offset 70 gives 41, and one
// page down reaches 70 and follows again. With a 1-row viewport a page is 1 row and the bottom is
// 99, so Page Up gives 98.
TEST_F(KeyDispatch, PagingMovesAPageAndFollowsAgainAtTheBottom) {
  app_.viewport_height = 30;
  app_.content_height = 100;
  press(terminal::key(KeyCode::page_up));
  EXPECT_EQ(app_.scroll, 70u - 29u);
  press(terminal::key(KeyCode::page_down));
  EXPECT_EQ(app_.scroll, std::nullopt);
  app_.viewport_height = 1;
  press(terminal::key(KeyCode::page_up));
  EXPECT_EQ(app_.scroll, 98u);
}

// Each press flips the full transcript and says in a flash which way it went.
TEST_F(KeyDispatch, FullTranscriptTogglesWithAFlash) {
  press(terminal::char_key(U'o', {.control = true}));
  ASSERT_TRUE(app_.flash.has_value());
  EXPECT_EQ(app_.flash->text, "full transcript on");
  press(terminal::char_key(U'o', {.control = true}));
  EXPECT_EQ(app_.flash->text, "full transcript off");
}

}  // namespace key_dispatch_test
}  // namespace vesk::tui
