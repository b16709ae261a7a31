/*
 * Exercises the subagent operations against an App built with a fake clock and a test conversation
 * whose loads are recorded and answered by hand. The clock is advanced explicitly to step reload
 * timing, and `screen` draws a whole frame into a buffer and flattens it to text, so tests can
 * check what is shown. Covered cases are list updates that keep or close the view, elapsed times,
 * cycling, row clicks, reload rules for running and finished subagents and for failed or dropped
 * loads, discarding a superseded load, per-view expansion and copying.
 */
#include "tui/subagent_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/clock.hpp"
#include "terminal/cell_buffer.hpp"
#include "tui/app.hpp"
#include "tui/frame.hpp"
#include "tui/views_test_conversation.hpp"

namespace vesk::tui {
namespace subagent_views_test {

using namespace std::chrono_literals;
using conversation::SubagentView;
using views_testing::ViewsConversation;
namespace ev = protocol::events;

// No status marks a subagent as running; any status string marks it as finished.
SubagentView running(std::string id) { return SubagentView{std::move(id), "a task", std::nullopt, 0, std::nullopt}; }
SubagentView finished(std::string id, std::string status = "completed") {
  return SubagentView{std::move(id), "a task", std::nullopt, 0, std::move(status)};
}

// A recorded session of one prompt and its reply.
std::vector<protocol::SessionEvent> recorded(std::string prompt) {
  // A single TurnStart carrying the user prompt, so the replayed transcript shows the prompt's
  // text.
  const auto turn = protocol::TurnId::new_v7();
  return {ev::TurnStart{turn, protocol::Message::of_text(protocol::Role::user, std::move(prompt)), std::nullopt}};
}

class SubagentViews : public ::testing::Test {
 protected:
  // made_ is declared after clock_ and conversation_, so both exist before App::create uses them;
  // app_ refers into made_.
  SubagentViews() : made_(App::create(conversation_, "/work", clock_)), app_(made_.first) {}

  // Reads each cell's symbol row by row, ending every row with a line feed.
  std::string screen(std::uint16_t width = 60, std::uint16_t height = 16) {
    terminal::Buffer buffer(terminal::Size{width, height});
    draw::draw_frame(app_, buffer);
    std::string out;
    for (std::uint16_t y = 0; y < height; ++y) {
      for (std::uint16_t x = 0; x < width; ++x) out += buffer.at(x, y).symbol;
      out += '\n';
    }
    return out;
  }
  std::string flash() const { return app_.flash ? app_.flash->text : ""; }

  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::shared_ptr<ViewsConversation> conversation_ = std::make_shared<ViewsConversation>();
  std::pair<App, support::Receiver<Update>> made_;
  App& app_;
};

TEST_F(SubagentViews, ANewListKeepsOrClosesTheView) {
  struct Case {
    const char* name;
    std::vector<SubagentView> before;
    std::vector<SubagentView> after;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"still running", {running("a"), running("b")}, {running("a")}, true},
      {"left the list", {running("a"), running("b")}, {running("b")}, false},
      {"session reset", {running("a")}, {}, false},
      {"finished while shown", {running("a")}, {finished("a")}, false},
      {"failed while shown", {running("a")}, {finished("a", "failed")}, false},
      {"was already finished", {finished("a")}, {finished("a")}, true},
  };
  for (const auto& c : cases) {
    app_.set_subagents(c.before);
    show_subagent(app_, "a");
    ASSERT_TRUE(subagent_view_open(app_)) << c.name;
    // A scroll offset lets the test see whether closing reset the recording.
    app_.recording.scroll = 3;
    app_.set_subagents(c.after);
    EXPECT_EQ(subagent_view_open(app_), c.stays_open) << c.name;
    EXPECT_EQ(app_.viewed_subagent.has_value(), c.stays_open) << c.name;
    // Closing starts the next view afresh.
    if (!c.stays_open) {
      EXPECT_EQ(app_.recording.scroll, std::nullopt) << c.name;
    }
    // Sightings always match the ids in the new list.
    EXPECT_EQ(app_.subagent_seen.size(), c.after.size()) << c.name;
    // An empty list between cases closes any view and forgets every sighting.
    app_.set_subagents({});
  }
}

TEST_F(SubagentViews, FirstSightingsLastWhileListedAndGiveTheElapsedTime) {
  app_.set_subagents({running("a")});
  clock_->advance(5s);
  app_.set_subagents({running("a"), running("b")});
  // a was first seen at 0s and b at 5s, with the clock now at 5s.
  EXPECT_EQ(subagent_elapsed(app_, "a"), std::chrono::nanoseconds(5s));
  EXPECT_EQ(subagent_elapsed(app_, "b"), std::chrono::nanoseconds(0));
  EXPECT_EQ(subagent_elapsed(app_, "c"), std::nullopt);
  // Dropping a forgets its sighting, so when it reappears at 6s it reads 0; b, seen at 5s, reads
  // 1s.
  app_.set_subagents({running("b")});
  clock_->advance(1s);
  app_.set_subagents({running("a"), running("b")});
  EXPECT_EQ(subagent_elapsed(app_, "a"), std::chrono::nanoseconds(0));
  EXPECT_EQ(subagent_elapsed(app_, "b"), std::chrono::nanoseconds(1s));
}

TEST_F(SubagentViews, CyclingWalksTheRunningSubagentsAndWraps) {
  cycle_subagent(app_);
  EXPECT_EQ(flash(), "no running subagents — /subagents opens history");
  EXPECT_FALSE(app_.viewed_subagent);

  // Only a, b and c are walked; the finished x is skipped.
  app_.set_subagents({running("a"), finished("x"), running("b"), running("c")});
  std::vector<std::string> walked;
  for (int i = 0; i < 4; ++i) {
    cycle_subagent(app_);
    walked.push_back(app_.viewed_subagent.value_or("-"));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c", "a"}));

  show_subagent(app_, "x");  // a finished one is shown: the walk starts over
  cycle_subagent(app_);
  EXPECT_EQ(app_.viewed_subagent, "a");
}

TEST_F(SubagentViews, ClickingARowSwitchesOrCloses) {
  app_.set_subagents({running("a"), running("b")});
  // Rows are filled in by hand rather than by drawing a frame.
  app_.subagent_rows = {{20, "a"}, {21, "b"}};
  EXPECT_FALSE(open_subagent_at(app_, 19));
  EXPECT_FALSE(app_.viewed_subagent);
  EXPECT_TRUE(open_subagent_at(app_, 20));
  EXPECT_EQ(app_.viewed_subagent, "a");
  EXPECT_TRUE(open_subagent_at(app_, 21));
  EXPECT_EQ(app_.viewed_subagent, "b");
  EXPECT_TRUE(open_subagent_at(app_, 21));
  EXPECT_FALSE(app_.viewed_subagent);
}

TEST_F(SubagentViews, ARunningSubagentIsReadAgainAfterASecond) {
  app_.set_subagents({running("a")});
  show_subagent(app_, "a");
  ASSERT_EQ(conversation_->loads.size(), 1u);  // the first load starts at once
  EXPECT_EQ(conversation_->loads[0].id, "a");
  EXPECT_NE(screen().find("Loading recorded transcript…"), std::string::npos);

  // The first load is unanswered, so this tick starts nothing.
  tick_subagent_recording(app_);
  EXPECT_EQ(conversation_->loads.size(), 1u);  // one at a time
  conversation_->answer(recorded("first prompt"));
  // The answer is taken and loaded_at becomes now, so no reload is due yet.
  tick_subagent_recording(app_);
  EXPECT_TRUE(app_.recording.loaded);
  EXPECT_EQ(conversation_->loads.size(), 1u);  // not a second yet
  EXPECT_NE(screen().find("first prompt"), std::string::npos) << screen();

  // After exactly one second the elapsed time is no longer less than kReloadAfter, so a second
  // load starts.
  clock_->advance(1s);
  tick_subagent_recording(app_);
  ASSERT_EQ(conversation_->loads.size(), 2u);
  // This error is not session_ended, so its message is stored and the recorded cells are kept.
  conversation_->answer(std::unexpected(conversation::ConversationError::turn_in_progress()));
  tick_subagent_recording(app_);
  EXPECT_EQ(app_.recording.error, "a turn is already in progress");
  // The cells of the last good load stay, with the error under them.
  const auto shown = screen();
  EXPECT_NE(shown.find("first prompt"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a turn is already in progress"), std::string::npos) << shown;

  clock_->advance(1s);
  tick_subagent_recording(app_);
  ASSERT_EQ(conversation_->loads.size(), 3u);
  conversation_->answer(recorded("second prompt"));
  tick_subagent_recording(app_);
  // A good load clears the earlier error.
  EXPECT_EQ(app_.recording.error, std::nullopt);
  EXPECT_NE(screen().find("second prompt"), std::string::npos);
}

TEST_F(SubagentViews, AFinishedSubagentIsReadOnce) {
  app_.set_subagents({finished("a")});
  show_subagent(app_, "a");
  conversation_->answer(recorded("only prompt"));
  // Each 2s step passes the reload delay, yet a finished, loaded subagent is never asked again.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(2s);
    tick_subagent_recording(app_);
  }
  EXPECT_EQ(conversation_->loads.size(), 1u);
  EXPECT_EQ(app_.next_wakeup(250ms), std::nullopt);
  // A failed first read counts as read too.
  close_subagent(app_);
  show_subagent(app_, "a");
  // A failed error marks the read as done, so there is no retry.
  conversation_->answer(std::unexpected(conversation::ConversationError::failed("child transcripts are unavailable")));
  for (int i = 0; i < 3; ++i) {
    clock_->advance(2s);
    tick_subagent_recording(app_);
  }
  EXPECT_EQ(conversation_->loads.size(), 2u);
  EXPECT_NE(screen().find("child transcripts are unavailable"), std::string::npos);
}

TEST_F(SubagentViews, AReaderThatStopsWithoutAnsweringIsTriedAgain) {
  app_.set_subagents({finished("a")});
  show_subagent(app_, "a");
  // The reader stops without answering: the error is set, loaded stays false, and after a second
  // the load is retried.
  conversation_->drop();
  tick_subagent_recording(app_);
  EXPECT_EQ(app_.recording.error, "transcript reader stopped");
  EXPECT_FALSE(app_.recording.loaded);
  clock_->advance(1s);
  tick_subagent_recording(app_);
  EXPECT_EQ(conversation_->loads.size(), 2u);
}

TEST_F(SubagentViews, ReopeningDiscardsTheEarlierLoad) {
  app_.set_subagents({running("a"), running("b")});
  show_subagent(app_, "a");
  show_subagent(app_, "b");
  ASSERT_EQ(conversation_->loads.size(), 2u);
  // The answer for "a" has nobody left to take it.
  EXPECT_FALSE(conversation_->loads[0].reply->send(recorded("for a")).has_value());
  conversation_->answer(recorded("for b"));
  tick_subagent_recording(app_);
  EXPECT_NE(screen().find("for b"), std::string::npos);
}

TEST_F(SubagentViews, TheViewHasItsOwnTitleFooterAndExpandedRuns) {
  app_.set_subagents({running("agent_1")});
  app_.transcript.push(Cell::info("main transcript line"));
  show_subagent(app_, "agent_1");
  conversation_->answer(recorded("child prompt"));
  tick_subagent_recording(app_);
  const auto shown = screen();
  EXPECT_NE(shown.find(" agent_1 · "), std::string::npos) << shown;
  EXPECT_NE(shown.find("· running"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Esc/q back"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("main transcript line"), std::string::npos) << shown;

  toggle_last_expandable(app_);
  EXPECT_EQ(flash(), "nothing to expand");
  // The recording already holds the prompt cell at index 0, so this tool cell is index 1; only the
  // recording's expanded set changes.
  app_.recording.recorded.push(Cell::Tool{"t", "bash", "ls", "ls", "a\nb\n", protocol::ToolStatus::Ok});
  toggle_last_expandable(app_);
  EXPECT_EQ(app_.recording.expanded, (std::set<std::size_t>{1}));
  EXPECT_TRUE(app_.expanded.empty());
}

TEST_F(SubagentViews, CopyingTheLastReplyOfTheTranscriptInFront) {
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::optional<std::string> copied;
    std::string flash;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {Cell::user("hi")}, std::nullopt, "nothing to copy yet"},
      {"one line", {Cell::assistant("done")}, "done", "copied 1 lines"},
      {"three lines, untrimmed", {Cell::assistant("  a\nb\nc\n")}, "  a\nb\nc\n", "copied 3 lines"},
      {"newest reply blank", {Cell::assistant("older text"), Cell::user("again"), Cell::assistant(" \n\t")},
       std::nullopt, "nothing to copy yet"},
      {"newest reply after a tool", {Cell::assistant("first"), Cell::info("note"), Cell::assistant("x\ny")}, "x\ny",
       "copied 2 lines"},
  };
  for (const auto& c : cases) {
    // With no view open, the main transcript is the one in front.
    app_.transcript.cells = c.cells;
    app_.pending_copy.reset();
    copy_last_reply(app_);
    EXPECT_EQ(app_.pending_copy, c.copied) << c.name;
    EXPECT_EQ(flash(), c.flash) << c.name;
  }
  // While a subagent is shown, its reply is the one in front.
  app_.set_subagents({running("a")});
  show_subagent(app_, "a");
  app_.recording.recorded.push(Cell::assistant("from the child"));
  copy_last_reply(app_);
  EXPECT_EQ(app_.pending_copy, "from the child");

  const std::vector<std::pair<std::string, std::size_t>> counted = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\n", 2}, {"\n", 1}};
  for (const auto& [text, lines] : counted) EXPECT_EQ(copied_lines(text), lines) << text;
}

}  // namespace subagent_views_test
}  // namespace vesk::tui
