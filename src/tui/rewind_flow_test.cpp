// Rewind as the person drives it: keys on an App whose conversation answers
// from a script, the answers posted by the rewind tasks applied as the event
// loop would, and the overlay drawn into a cell buffer.
#include "tui/rewind_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "support/clock.hpp"
#include "support/one_shot.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/test_conversation.hpp"

namespace vesk::tui {
namespace rewind_flow_test {

using namespace std::chrono_literals;
using conversation::Answer;
using conversation::ConversationError;
using conversation::RewindPoint;
using protocol::RewindScope;
using terminal::KeyCode;
using terminal::KeyEvent;

// Answers the rewind calls from a script and records what was asked.
class ScriptedConversation final : public tui::testing::QuietConversation {
 public:
  // Records every prompt sent and answers at once with an empty success, so a test can tell
  // whether an Enter reached the conversation by checking prompts.
  Answer<std::monostate> prompt(std::string text) override {
    prompts.push_back(std::move(text));
    return Answer<std::monostate>::ready(std::monostate{});
  }

  // With late_points set, the answer is built from the receiver and resolves only when the test
  // sends on its sender, which keeps the overlay loading until then; otherwise it is ready at once
  // with points, which may hold an error.
  Answer<std::vector<RewindPoint>> rewind_points() override {
    if (late_points) return Answer<std::vector<RewindPoint>>(std::move(*late_points));
    return Answer<std::vector<RewindPoint>>::ready(points);
  }
  // Logs each turn asked about, in order. A turn listed in unreadable fails with its reason; any
  // other turn answers with its entry in changed, and a turn absent from that map yields an empty
  // list because operator[] inserts one.
  Answer<std::vector<std::string>> changed_since(std::uint64_t turn) override {
    asked_files.push_back(turn);
    if (unreadable.contains(turn)) {
      return Answer<std::vector<std::string>>::ready(std::unexpected(ConversationError::failed(unreadable[turn])));
    }
    return Answer<std::vector<std::string>>::ready(changed[turn]);
  }
  // Logs the files choice it was given, true or false, and reports success.
  Answer<std::monostate> settle_rewind(bool put_back) override {
    settled.push_back(put_back);
    return Answer<std::monostate>::ready(std::monostate{});
  }
  // Logs the turn and scope. When late_rewound is set the answer waits for the test's send;
  // otherwise rewound is returned as set.
  Answer<std::optional<conversation::Rewound>> rewind(std::uint64_t turn, RewindScope scope) override {
    rewinds.emplace_back(turn, scope);
    if (late_rewound) return Answer<std::optional<conversation::Rewound>>(std::move(*late_rewound));
    return Answer<std::optional<conversation::Rewound>>::ready(rewound);
  }

  // An empty successful list by default. A test may store an error here instead, and it then
  // answers every rewind_points call.
  Answer<std::vector<RewindPoint>>::Result points = std::vector<RewindPoint>{};
  // When engaged, rewind_points answers from this receiver instead of points.
  std::optional<support::OneShotReceiver<Answer<std::vector<RewindPoint>>::Result>> late_points;
  std::map<std::uint64_t, std::vector<std::string>> changed;
  std::map<std::uint64_t, std::string> unreadable;  // turns whose files cannot be listed, and why
  std::vector<bool> settled;                         // the choices made for files in neither state
  // Gone back, with no file to put back.
  Answer<std::optional<conversation::Rewound>>::Result rewound = std::optional(conversation::Rewound{});
  std::optional<support::OneShotReceiver<Answer<std::optional<conversation::Rewound>>::Result>> late_rewound;

  std::vector<std::string> prompts;
  std::vector<std::uint64_t> asked_files;
  std::vector<std::pair<std::uint64_t, RewindScope>> rewinds;
};

// An App over the scripted conversation and a fake clock, with made_.second receiving the updates
// the rewind tasks post.
class RewindFlow : public ::testing::Test {
 protected:
  // app_ may bind to made_.first here because made_ is declared before app_, and conversation_ and
  // clock_ are declared before made_, so both exist when App::create runs.
  RewindFlow() : made_(App::create(conversation_, "/work", clock_)), app_(made_.first) {}

  // A session of `prompts` turns, each a prompt and a reply.
  void converse(std::initializer_list<const char*> prompts) {
    std::vector<RewindPoint> points;
    for (const char* p : prompts) {
      // Each point's turn is its index, taken before the push: converse({"one", "two", "three"})
      // gives turns 0, 1 and 2, with both flags true for every turn.
      points.push_back(RewindPoint{p, points.size(), true, true});
      // The transcript gets two cells per turn, so two turns make four cells; tests that count
      // cells after a cut rely on this pairing.
      app_.transcript.push(Cell::user(p));
      app_.transcript.push(Cell::assistant(std::string("reply to ") + p));
    }
    conversation_->points = points;
  }
  // Passes the fake clock's time, so the timing rules in key handling (the double Escape, the
  // guard on an Enter) follow clock_->advance rather than wall time.
  void press(KeyEvent key) { handle_key(app_, key, gate_, clock_->now()); }
  void press(KeyCode code) { press(terminal::key(code)); }
  void type(char32_t c) { press(terminal::char_key(c)); }
  // Applies what the rewind tasks posted, as the event loop does.
  void pump() {
    while (auto update = made_.second.try_recv()) app_.apply(std::move(*update));
  }
  // Both escapes come at the same fake instant, so they always count as a quick pair; pump then
  // applies whatever the points task has posted so far.
  void open() {
    press(KeyCode::escape);
    press(KeyCode::escape);
    pump();
  }
  // Empty when no flash is shown, so a test compares against "" to mean none.
  std::string flash() const { return app_.flash ? app_.flash->text : ""; }
  // Precondition: the overlay is open; calling this with rewind empty dereferences an empty
  // optional.
  const rewind::Stage& stage() const { return app_.rewind->stage; }
  std::vector<std::string> user_cells() const {
    std::vector<std::string> out;
    // Keeps only the text of each user prompt, in transcript order.
    for (const auto& [at, text] : app_.transcript.user_prompts()) out.push_back(text);
    return out;
  }

  // Declared before made_ so the fixture constructor can hand it to App::create.
  std::shared_ptr<ScriptedConversation> conversation_ = std::make_shared<ScriptedConversation>();
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::pair<App, support::Receiver<conversation::Update>> made_;
  App& app_;
  PermissionGate gate_;
};

// Each case starts from cleared state on the same App. 900ms between escapes opens the overlay,
// 1200ms does not, and a letter between them breaks the pair.
TEST_F(RewindFlow, TwoQuickEscapesOpenTheOverlay) {
  struct Step {
    std::variant<KeyCode, char32_t> key;
    std::chrono::milliseconds wait = 0ms;
  };
  struct Case {
    const char* name;
    bool prompts;
    std::vector<Step> steps;
    bool open;
    std::string flash;
  };
  // Flashed on a first Escape whenever there is a user prompt, and still expected when the second
  // press opened the overlay.
  const std::string hint = "press esc again to go back to an earlier message";
  // The last case sends three escapes with no user cell: none of them opens the overlay or shows
  // the hint.
  const std::vector<Case> cases = {
      {"two quick presses", true, {{KeyCode::escape}, {KeyCode::escape, 900ms}}, true, hint},
      {"another key between", true, {{KeyCode::escape}, {U'a'}, {KeyCode::escape}}, false, hint},
      {"too far apart", true, {{KeyCode::escape}, {KeyCode::escape, 1200ms}}, false, hint},
      {"no prompt yet", false, {{KeyCode::escape}, {KeyCode::escape}, {KeyCode::escape}}, false, ""},
  };
  for (const auto& c : cases) {
    // Reset between cases because all cases share one App, and a left-over last_escape would pair
    // with the next case's first press.
    app_.transcript.clear();
    app_.rewind.reset();
    app_.flash.reset();
    app_.last_escape.reset();
    if (c.prompts) app_.transcript.push(Cell::user("first"));
    for (const auto& step : c.steps) {
      // The wait comes before its key, so the 900ms and 1200ms gaps separate the second Escape
      // from the first.
      clock_->advance(step.wait);
      if (const auto* code = std::get_if<KeyCode>(&step.key)) press(*code);
      else type(std::get<char32_t>(step.key));
    }
    EXPECT_EQ(app_.rewind.has_value(), c.open) << c.name;
    EXPECT_EQ(flash(), c.flash) << c.name;
    // A second Escape that came too late or after another key is remembered as a new first press,
    // so one more quick Escape would open the overlay.
    if (!c.open && c.prompts) {
      EXPECT_TRUE(app_.last_escape) << c.name << ": the last press counts as a first one";
    }
  }
}

// There is a user cell, but the conversation offers no points, so the overlay closes with a flash
// as soon as the empty list arrives.
TEST_F(RewindFlow, NothingToGoBackToClosesAtOnce) {
  app_.transcript.push(Cell::user("only typed, never sent"));
  open();
  EXPECT_FALSE(app_.rewind);
  EXPECT_EQ(flash(), "nothing to go back to yet");
}

TEST_F(RewindFlow, TheTurnListWrapsAndIgnoresHeldKeys) {
  converse({"one", "two", "three"});
  open();
  ASSERT_TRUE(app_.rewind);
  // The list is newest first: index 0 is "three", turn 2.
  EXPECT_EQ(app_.rewind->turns.front().text, "three") << "newest first";
  struct Case {
    KeyEvent key;
    std::size_t selected;
  };
  // A repeat event for a held key, expected to leave the selection where it was.
  KeyEvent held = terminal::key(KeyCode::down);
  held.kind = terminal::KeyKind::repeat;
  // Each case starts where the previous one left the selection. Up from 0 wraps to 2, down from 2
  // wraps to 0, and tab moves to 1. The held down does nothing, j moves to 2, k moves back to 1,
  // and x and left change nothing.
  const Case cases[] = {
      {terminal::key(KeyCode::up), 2},  // from the first to the last (oldest)
      {terminal::key(KeyCode::down), 0},
      {terminal::key(KeyCode::tab), 1},
      {held, 1},
      {terminal::char_key(U'j'), 2},
      {terminal::char_key(U'k'), 1},
      {terminal::char_key(U'x'), 1},
      {terminal::key(KeyCode::left), 1},
  };
  for (const auto& c : cases) {
    press(c.key);
    ASSERT_TRUE(std::holds_alternative<rewind::Turns>(stage()));
    EXPECT_EQ(std::get<rewind::Turns>(stage()).selected, c.selected);
  }
  // Three user cells, as before, and an empty input show that no key leaked into the transcript or
  // the prompt input.
  EXPECT_TRUE(user_cells().size() == 3 && !app_.input.has_text()) << "keys go to the overlay only";
}

// Which turns changed files can take long to work out on a large project:
// keys typed while the list is made act on it, in order, once it is there.
// Such an Enter picks a turn, but a rewind is confirmed only by one typed
// once its choices are on screen; points that come after the overlay moved
// on to the files choice leave it alone.
TEST_F(RewindFlow, KeysTypedWhileTheListIsMadeActOnItInOrder) {
  converse({"one", "two", "three"});
  conversation_->changed = {{0, {"a.txt"}}};
  // The points answer waits on this one-shot, so the overlay stays loading while the keys below
  // are pressed.
  auto [tx, rx] = support::oneshot<Answer<std::vector<RewindPoint>>::Result>();
  conversation_->late_points = std::move(rx);
  open();
  ASSERT_TRUE(app_.rewind && std::holds_alternative<rewind::Loading>(stage()));
  // Queued while loading: two downs reach index 2 ("one", turn 0) and Enter picks it. Down moves
  // to choice 1, and the last Enter was typed before the choices were shown, so it confirms
  // nothing.
  for (const auto code : {KeyCode::down, KeyCode::down, KeyCode::enter, KeyCode::down, KeyCode::enter}) press(code);
  (void)tx.send(conversation_->points);
  // The send happens on the test thread but the task posts from its own, so recv_until waits up to
  // sixty seconds where try_recv could find nothing yet.
  auto points = made_.second.recv_until(std::chrono::steady_clock::now() + 60s, {});
  ASSERT_TRUE(points);
  app_.apply(std::move(*points));
  // Applies the changed_since answer that picking the turn asked for.
  pump();

  ASSERT_TRUE(app_.rewind && std::holds_alternative<rewind::Decide>(stage()));
  const auto& deciding = std::get<rewind::Decide>(stage());
  EXPECT_EQ(app_.rewind->turns[deciding.turn].text, "one") << "two down from the newest";
  EXPECT_EQ(deciding.choice, 1u) << "files only";
  // Only turn 0 was asked about: the queued keys picked one turn and no other.
  EXPECT_EQ(conversation_->asked_files, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(conversation_->rewinds.empty()) << "confirmed unseen";
  // An Enter typed with the choices on screen confirms the files-only rewind of turn 0.
  press(KeyCode::enter);
  EXPECT_EQ(conversation_->rewinds, (std::vector<std::pair<std::uint64_t, RewindScope>>{{0, RewindScope::files}}));
  pump();

  // A second round: the overlay reopens with points pending, and an unfinished rewind update
  // arrives before them.
  auto [late_tx, late_rx] = support::oneshot<Answer<std::vector<RewindPoint>>::Result>();
  conversation_->late_points = std::move(late_rx);
  open();
  app_.apply(conversation::Update{conversation::Update::UnfinishedRewind{"git read-tree failed", {}}});
  (void)late_tx.send(conversation_->points);
  auto late = made_.second.recv_until(std::chrono::steady_clock::now() + 60s, {});
  ASSERT_TRUE(late);
  app_.apply(std::move(*late));
  // The late points must not pull the overlay out of the files choice and back to the turn list.
  EXPECT_TRUE(app_.rewind && std::holds_alternative<rewind::Settle>(stage()));
}

TEST_F(RewindFlow, TheChoicesFollowTheSnapshotAndTheChangedFiles) {
  converse({"one", "two"});
  // Replaces converse's points: turn 0 has a snapshot and turn 1 has none; turn 0 is also told to
  // have changed no files.
  conversation_->points = std::vector<RewindPoint>{{"one", 0, true}, {"two", 1, false}};
  conversation_->changed = {{0, {}}};
  open();
  struct Case {
    std::size_t turn;  // in the list, newest first
    std::optional<std::string> note;
  };
  // List index 0 is turn 1, which has no snapshot; index 1 is turn 0, whose snapshot has nothing
  // to put back. Either note disables both file choices.
  for (const auto& c : {Case{0, "no snapshot — this turn changed no files"}, Case{1, "nothing to put back"}}) {
    // Sets the selection directly, so each case starts from a known index.
    std::get<rewind::Turns>(app_.rewind->stage).selected = c.turn;
    press(KeyCode::enter);
    pump();
    const auto choices = app_.rewind->choices();
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], (rewind::Choice{"conversation only", std::nullopt, RewindScope::conversation}));
    EXPECT_EQ(choices[1], (rewind::Choice{"files only", c.note, RewindScope::files}));
    EXPECT_EQ(choices[2], (rewind::Choice{"conversation and files", c.note, RewindScope::both}));
    press(KeyCode::down);
    // Down then up ends on choice 0, so neither move stopped on a noted choice.
    press(KeyCode::up);
    EXPECT_EQ(std::get<rewind::Decide>(stage()).choice, 0u) << "the unavailable choices are skipped";
    press(KeyCode::escape);
    // In the choices, Escape returns to the list with the same index selected rather than closing
    // the overlay.
    ASSERT_TRUE(app_.rewind) << "Esc goes back to the list";
    EXPECT_EQ(std::get<rewind::Turns>(stage()).selected, c.turn);
  }
  // asked_files follows the case order: index 0 asked about turn 1 first, then index 1 about turn
  // 0.
  EXPECT_EQ(conversation_->asked_files, (std::vector<std::uint64_t>{1, 0}));
  press(KeyCode::escape);
  EXPECT_FALSE(app_.rewind);
}

TEST_F(RewindFlow, AnEmptyFileListMovesAFileChoiceBack) {
  // Drives the overlay model directly, with no App or conversation.
  rewind::Rewind overlay;
  ASSERT_TRUE(overlay.offer({{"one", 0, true}, {"two", 1, true}}));
  // Picks index 0 of the newest-first list, which is "two", turn 1.
  ASSERT_TRUE(overlay.decide_selected());
  overlay.move_selection(1);
  // Two moves from choice 0 reach choice 2, conversation and files, because no file list has
  // arrived yet to rule the file choices out.
  overlay.move_selection(1);
  EXPECT_EQ(std::get<rewind::Decide>(overlay.stage).choice, 2u);
  // A list for turn 0 while turn 1 is being decided is ignored, so files stays empty.
  overlay.preview(0, {"stale.txt"});  // for another turn: dropped
  EXPECT_EQ(std::get<rewind::Decide>(overlay.stage).files, std::nullopt);
  // An empty list for the turn being decided means nothing to put back, so the file choice falls
  // back to 0, conversation only.
  overlay.preview(1, {});
  EXPECT_EQ(std::get<rewind::Decide>(overlay.stage).choice, 0u);
  EXPECT_EQ(overlay.decision(), (rewind::Decision{"two", 1, true, RewindScope::conversation}));
}

TEST_F(RewindFlow, ConversationOnlyPutsThePromptBackAndCutsTheTranscript) {
  converse({"first ask", "second ask", "third ask"});
  open();
  // Up from index 0 wraps to index 2, the oldest; the next up reaches index 1, "second ask", turn
  // 1.
  press(KeyCode::up);  // the oldest
  press(KeyCode::up);  // the middle one
  press(KeyCode::enter);
  pump();
  press(KeyCode::enter);  // conversation only
  pump();
  EXPECT_FALSE(app_.rewind);
  EXPECT_EQ(conversation_->rewinds, (std::vector<std::pair<std::uint64_t, RewindScope>>{{1, RewindScope::conversation}}));
  EXPECT_EQ(user_cells(), std::vector<std::string>{"first ask"});
  // Cut just before the chosen prompt: only "first ask" and its reply are left.
  EXPECT_EQ(app_.transcript.cells.size(), 2u) << "cut just before the prompt";
  EXPECT_EQ(app_.input.text(), "second ask");
  // The cursor sits after the text: "second ask" is 10 characters, so column 10.
  EXPECT_EQ(app_.input.column, 10u);
  EXPECT_EQ(flash(), "wound back — edit it and press enter to ask again");

  clock_->advance(300ms);
  // An Enter 300ms after the confirming one is taken as part of it and sends nothing, leaving the
  // restored prompt in the input.
  press(KeyCode::enter);  // the tail of the confirming Enter
  EXPECT_TRUE(conversation_->prompts.empty());
  EXPECT_EQ(app_.input.text(), "second ask");
  clock_->advance(150ms);
  // 450ms after the confirm, the Enter counts and sends the restored prompt.
  press(KeyCode::enter);
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"second ask"});
}

TEST_F(RewindFlow, EachScopeDoesItsShare) {
  struct Case {
    std::size_t down;  // presses in the decide stage
    RewindScope scope;
    std::string flash;
    std::size_t cells_left;
    std::string input;
  };
  // Files only keeps all four cells and leaves the input empty; both cuts to two cells and puts
  // "two" back. Either way the flash counts the restored files.
  const Case cases[] = {
      {1, RewindScope::files, "put back 2 files", 4, ""},
      {2, RewindScope::both, "put back 2 files — edit the prompt and press enter to ask again", 2, "two"},
  };
  for (const auto& c : cases) {
    app_.transcript.clear();
    app_.input.set_text("");
    conversation_->rewinds.clear();
    converse({"one", "two"});
    conversation_->changed = {{1, {"a.txt", "b.txt"}}};
    // The answer names two restored files, which is the count the flashes show.
    conversation_->rewound = std::optional(conversation::Rewound{"two", {"a.txt", "b.txt"}, 2});
    open();
    press(KeyCode::enter);
    pump();
    // Turn 1 has files to put back, so one down reaches files only and two reach conversation and
    // files.
    for (std::size_t i = 0; i < c.down; ++i) press(KeyCode::down);
    press(KeyCode::enter);
    pump();
    EXPECT_EQ(conversation_->rewinds, (std::vector<std::pair<std::uint64_t, RewindScope>>{{1, c.scope}}));
    EXPECT_EQ(flash(), c.flash);
    EXPECT_EQ(app_.transcript.cells.size(), c.cells_left);
    EXPECT_EQ(app_.input.text(), c.input);
  }
}

// Files a rewind did not put back are named under the reason each stayed:
// someone changed it meanwhile, an ignored file is in its way, or it could
// not be written (which the person must see to as an error).
TEST_F(RewindFlow, FilesLeftAloneByARewindAreNamedWithTheirReason) {
  struct Case {
    std::string name;
    conversation::Rewound rewound;
    std::vector<std::string> infos = {};
    std::vector<std::string> errors = {};
  };
  // Each reason a file was left alone becomes an info cell, while files that were not put back
  // become an error cell. Only restored_files feeds the flash, so every case expects "put back 1
  // file".
  const std::vector<Case> cases = {
      {"changed meanwhile",
       {"two", {"a.txt"}, 0, {"b.txt"}},
       {"left 1 file as it is — changed while going back: b.txt"}},
      {"an ignored file in the way",
       {.prompt = "two", .restored_files = {"a.txt"}, .ignored_in_the_way = {"swap"}},
       {"left 1 file as it is — an ignored file is in the way: swap"}},
      {"not removable",
       {.prompt = "two", .restored_files = {"a.txt"}, .not_put_back = {"sub/new.txt", "top.txt"}},
       {},
       {"could not put back 2 files, still as they were before the rewind: sub/new.txt, top.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.transcript.clear();
    conversation_->rewinds.clear();
    converse({"one", "two"});
    conversation_->changed = {{1, {"a.txt", "b.txt"}}};
    conversation_->rewound = std::optional(c.rewound);
    // Taken after converse, so only the cells the rewind adds are examined.
    const std::size_t before = app_.transcript.cells.size();
    open();
    press(KeyCode::enter);
    pump();
    press(KeyCode::down);
    press(KeyCode::enter);
    pump();
    EXPECT_EQ(conversation_->rewinds, (std::vector<std::pair<std::uint64_t, RewindScope>>{{1, RewindScope::files}}));
    std::vector<std::string> infos, errors;
    // Collects info and error cells in the order they were added, skipping cells of any other
    // kind.
    for (std::size_t i = before; i < app_.transcript.cells.size(); ++i) {
      if (const auto* info = app_.transcript.cells[i].get_if<Cell::Info>()) infos.push_back(info->text);
      if (const auto* error = app_.transcript.cells[i].get_if<Cell::Error>()) errors.push_back(error->text);
    }
    EXPECT_EQ(infos, c.infos);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(flash(), "put back 1 file");
  }
}

// A rewind the conversation refused (a restore that cannot read the
// snapshot, a record that cannot be written) changed nothing: the turns stay
// on screen, the failure is shown, and the next prompt goes out as usual.
TEST_F(RewindFlow, ARefusedRewindKeepsTheTurnAndSaysSo) {
  // Repeats for all three scopes (0, 1 and 2 downs), each refused with the same error.
  for (const std::size_t down : {0, 1, 2}) {
    SCOPED_TRACE(down);
    app_.transcript.clear();
    app_.input.set_text("");
    converse({"one", "two"});
    conversation_->changed = {{1, {"a.txt"}}};
    // An error rather than an empty optional: the conversation refused the rewind outright.
    conversation_->rewound = std::unexpected(ConversationError::failed("object 1234 of the snapshot is missing"));
    open();
    press(KeyCode::enter);
    pump();
    for (std::size_t i = 0; i < down; ++i) press(KeyCode::down);
    press(KeyCode::enter);
    pump();
    EXPECT_EQ(user_cells(), (std::vector<std::string>{"one", "two"}));
    ASSERT_FALSE(app_.transcript.cells.empty());
    // The error cell follows the kept turns and carries the conversation's reason after "could not
    // go back: ".
    EXPECT_EQ(app_.transcript.cells.back(), Cell::error("could not go back: object 1234 of the snapshot is missing"));
    EXPECT_EQ(flash(), "could not go back — the turn is kept");
    EXPECT_EQ(app_.input.text(), "");
    // Moves the clock a second so the next round's keys, and the final Enter, are not taken as
    // part of this round's confirming Enter.
    clock_->advance(1s);
  }
  type(U'x');
  press(KeyCode::enter);
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"x"});
}

// Until the conversation answers, the prompt is not put back and an Enter
// sends nothing: it could only ask about turns that may be gone.
TEST_F(RewindFlow, NothingIsCutOrSentWhileTheRewindIsUnderWay) {
  converse({"one", "two"});
  // The rewind answer waits on this one-shot, so the rewind stays under way while keys are
  // pressed.
  auto [tx, rx] = support::oneshot<Answer<std::optional<conversation::Rewound>>::Result>();
  conversation_->late_rewound = std::move(rx);
  open();
  press(KeyCode::enter);
  pump();
  press(KeyCode::enter);  // conversation only
  pump();
  EXPECT_EQ(flash(), "going back…");
  EXPECT_EQ(user_cells(), (std::vector<std::string>{"one", "two"}));
  // A second passes, so the Enter below is clear of the confirm; it still sends nothing because
  // the rewind is under way.
  clock_->advance(1s);
  type(U'x');
  press(KeyCode::enter);
  EXPECT_TRUE(conversation_->prompts.empty());

  (void)tx.send(std::optional(conversation::Rewound{"two", {}, 2}));
  // The answer is posted from the task's thread, so the test waits for it rather than pumping.
  auto answered = made_.second.recv_until(std::chrono::steady_clock::now() + 60s, {});
  ASSERT_TRUE(answered);
  app_.apply(std::move(*answered));
  EXPECT_EQ(user_cells(), std::vector<std::string>{"one"});
  // The restored prompt replaces what was typed meanwhile, so the "x" is gone.
  EXPECT_EQ(app_.input.text(), "two");
  EXPECT_EQ(flash(), "wound back — edit it and press enter to ask again");
}

TEST_F(RewindFlow, APromptPastTheTranscriptStillFillsTheInput) {
  app_.transcript.push(Cell::user("shown"));
  // Turn 7 is the newest point and has no user cell in the transcript; the first Enter picks it.
  conversation_->points = std::vector<RewindPoint>{{"shown", 0, false}, {"from before the resume", 7, false}};
  open();
  press(KeyCode::enter);
  pump();
  press(KeyCode::enter);
  pump();
  // With no matching cell nothing is cut, but the input still gets the prompt.
  EXPECT_EQ(user_cells(), std::vector<std::string>{"shown"});
  EXPECT_EQ(app_.input.text(), "from before the resume");
}

TEST_F(RewindFlow, FailuresAreShownAndLateAnswersDropped) {
  app_.transcript.push(Cell::user("one"));
  // Every rewind_points call fails while points holds this error.
  conversation_->points = std::unexpected(ConversationError::unreachable("gone"));
  open();
  ASSERT_TRUE(app_.rewind);
  // A failed list leaves the overlay open in its loading stage and adds an error cell with the
  // reason.
  EXPECT_TRUE(std::holds_alternative<rewind::Loading>(stage()));
  EXPECT_EQ(app_.transcript.cells.back(), Cell::error("the agent is no longer reachable: gone"));

  // An answer that comes after the overlay was closed, from the task's own thread.
  press(KeyCode::escape);
  EXPECT_FALSE(app_.rewind);
  auto [tx, rx] = support::oneshot<Answer<std::vector<RewindPoint>>::Result>();
  conversation_->late_points = std::move(rx);
  open();
  ASSERT_TRUE(app_.rewind);
  // Closed before the answer is sent, so the answer below arrives with no overlay to take it.
  press(KeyCode::escape);
  (void)tx.send(std::vector<RewindPoint>{{"one", 0, true}});
  auto late = made_.second.recv_until(std::chrono::steady_clock::now() + 60s, {});
  ASSERT_TRUE(late);
  app_.apply(std::move(*late));
  // Applying the stale answer must not reopen the overlay.
  EXPECT_FALSE(app_.rewind);
}

TEST_F(RewindFlow, ControlChordsStillReachTheMainInput) {
  converse({"one"});
  open();
  ASSERT_TRUE(app_.rewind);
  // Control-D with an empty input quits, even while the overlay takes the other keys.
  press(terminal::char_key(U'd', {.control = true}));  // an empty input: quits
  EXPECT_TRUE(app_.quit);
}

// Draws a whole frame and returns the rows of one layout area, each trimmed of trailing spaces. An
// all-blank row becomes empty, because find_last_not_of gives npos and npos + 1 wraps to 0.
std::vector<std::string> panel_rows(App& app, terminal::Size size) {
  terminal::Buffer buffer(size);
  draw::draw_frame(app, buffer);
  std::vector<std::string> rows;
  // Uses the same app and size that draw_frame drew with, so the rows read are the ones the panel
  // was drawn in.
  const auto area = draw::frame_layout(app, terminal::Rect{0, 0, size.columns, size.rows})[9];
  for (std::uint16_t y = area.y; y < area.y + area.height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < size.columns; ++x) row += buffer.at(x, y).symbol;
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return rows;
}

TEST_F(RewindFlow, ThePanelShowsEachStage) {
  converse({"fix the\nbuild", "add tests"});
  // The fourth field decides which turn shows "changed files" in the list: turn 0 does, turn 1
  // does not.
  conversation_->points = std::vector<RewindPoint>{{"fix the\nbuild", 0, true, true}, {"add tests", 1, true, false}};
  conversation_->changed = {{0, {"a.c", "b.c", "c.c", "d.c", "e.c"}}};
  const terminal::Size size{60, 30};
  // A freshly made overlay with no points is drawn as the loading stage.
  app_.rewind.emplace();
  EXPECT_EQ(panel_rows(app_, size), (std::vector<std::string>{"┌ go back to ──────────────────────────────────────────────┐",
                                                              "│  looking…                                                │",
                                                              "└──────────────────────────────────────────────────────────┘"}));
  app_.rewind.reset();
  open();
  // Newest first, numbered from the oldest as 1; the newline in "fix the\nbuild" is drawn as a
  // space.
  EXPECT_EQ(panel_rows(app_, size),
            (std::vector<std::string>{"┌ go back to — enter chooses, esc cancels ─────────────────┐",
                                      "│ 2. add tests                                             │",
                                      "│ 1. fix the build ·  changed files                        │",
                                      "└──────────────────────────────────────────────────────────┘"}));
  // Down selects "fix the build", turn 0; its five files are shown as a count with only the first
  // three named.
  press(KeyCode::down);
  press(KeyCode::enter);
  pump();
  EXPECT_EQ(panel_rows(app_, size),
            (std::vector<std::string>{"┌ put back — enter confirms, esc goes back ────────────────┐",
                                      "│ 1. fix the build                                         │",
                                      "│  5 files changed since: a.c, b.c, c.c                    │",
                                      "│ conversation only                                        │",
                                      "│ files only                                               │",
                                      "│ conversation and files                                   │",
                                      "└──────────────────────────────────────────────────────────┘"}));
}

// A store that cannot be used is shown as such: no file choice is offered
// for a rewind that could not run.
TEST_F(RewindFlow, AStoreThatCannotBeUsedOffersNoFileChoice) {
  converse({"one", "two"});
  // changed_since fails for turn 1, the newest, which the Enter below picks.
  conversation_->unreadable = {{1, "/home/p/checkpoints.git/restoring/s1: Not a directory"}};
  open();
  press(KeyCode::enter);
  pump();
  const auto& deciding = std::get<rewind::Decide>(stage());
  EXPECT_EQ(deciding.unreadable, "/home/p/checkpoints.git/restoring/s1: Not a directory");
  const auto choices = app_.rewind->choices();
  // Both file choices carry a note, so neither can be chosen.
  EXPECT_TRUE(choices[1].note && choices[2].note);
  press(KeyCode::down);
  // Down finds no available choice past 0 and stays there.
  EXPECT_EQ(std::get<rewind::Decide>(stage()).choice, 0u);
  EXPECT_EQ(app_.rewind->decision()->scope, RewindScope::conversation);
}

// Files in neither state: the transcript says what is wrong, the choice is
// put in front of the person, and what came of it is said.
TEST_F(RewindFlow, FilesInNeitherStateAreShownWithTheChoiceToMake) {
  converse({"one"});
  using Unfinished = conversation::Update::UnfinishedRewind;
  // No rewind was asked for: this update alone opens the settle stage. Its first field is the
  // reason shown as an error; a later update with an empty reason and a file list reports files
  // left alone.
  app_.apply(conversation::Update{Unfinished{"git read-tree failed: no space left on device", {}}});
  ASSERT_FALSE(app_.transcript.cells.empty());
  const auto* shown = app_.transcript.cells.back().get_if<Cell::Error>();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->text.find("no space left on device"), std::string::npos) << shown->text;
  ASSERT_TRUE(app_.rewind);
  ASSERT_TRUE(std::holds_alternative<rewind::Settle>(stage()));

  press(KeyCode::escape);  // closed; a prompt is held back and the choice shown again
  EXPECT_FALSE(app_.rewind);
  clock_->advance(1s);
  type(U'x');
  // While files are in neither state, a prompt is held in the input, the flash asks for the
  // choice, and the settle stage reopens.
  press(KeyCode::enter);
  EXPECT_TRUE(conversation_->prompts.empty());
  EXPECT_EQ(app_.input.text(), "x");
  EXPECT_EQ(flash(), "choose what happens to the files first");
  ASSERT_TRUE(app_.rewind && std::holds_alternative<rewind::Settle>(stage()));
  press(KeyCode::escape);  // closed again; two presses bring the choice back too
  // The first Escape closed the stage; this quick pair reopens the settle stage rather than the
  // turn list.
  press(KeyCode::escape);
  press(KeyCode::escape);
  ASSERT_TRUE(app_.rewind && std::holds_alternative<rewind::Settle>(stage()));
  press(KeyCode::down);
  press(KeyCode::enter);  // too soon after the choice was shown: not a choice yet
  EXPECT_TRUE(app_.rewind);
  // Once kSettleArmDelay has passed since the choice was shown, Enter takes the choice that down
  // selected, which is sent as false.
  clock_->advance(kSettleArmDelay);
  press(KeyCode::enter);
  pump();
  EXPECT_EQ(conversation_->settled, std::vector<bool>{false});
  EXPECT_FALSE(app_.rewind);
  // The conversation's report that settling finished with nothing left, which clears
  // unsettled_rewind.
  app_.apply(conversation::Update{Unfinished{std::nullopt, {}}});
  EXPECT_EQ(flash(), "kept the files as they are");
  EXPECT_FALSE(app_.unsettled_rewind);

  // A later report naming files left alone adds an info cell and does not reopen the overlay.
  app_.apply(conversation::Update{Unfinished{std::nullopt, {"b.txt", "second.txt"}}});
  const auto* told = app_.transcript.cells.back().get_if<Cell::Info>();
  ASSERT_TRUE(told);
  EXPECT_NE(told->text.find("left 2 files as they are — changed since it began: b.txt, second.txt"), std::string::npos)
      << told->text;
  EXPECT_FALSE(app_.rewind);
}

// The choice may open while the person is typing a prompt: what they type
// stays in the input, and the Enter that ends it chooses nothing. The same
// word from the session again is not a second error.
TEST_F(RewindFlow, APromptTypedAsTheFilesChoiceOpensMakesNoChoice) {
  converse({"one"});
  using Unfinished = conversation::Update::UnfinishedRewind;
  const std::string why = "git read-tree failed: the process was killed by a signal before it finished";
  app_.apply(conversation::Update{Unfinished{why, {}}});
  // Counts error cells, to show that a repeated reason adds none.
  const auto errors = [&] {
    return std::count_if(app_.transcript.cells.begin(), app_.transcript.cells.end(),
                         [](const Cell& c) { return c.get_if<Cell::Error>() != nullptr; });
  };
  ASSERT_EQ(errors(), 1);
  // Typed 150ms apart, as a person would be typing when the choice opens.
  for (char32_t c : std::u32string(U"go on")) {
    clock_->advance(150ms);
    type(c);
  }
  clock_->advance(150ms);
  // The Enter that ends the typing neither settles nor sends, and the typed text stays in the
  // input.
  press(KeyCode::enter);
  pump();
  EXPECT_TRUE(conversation_->settled.empty());
  EXPECT_TRUE(conversation_->prompts.empty());
  EXPECT_EQ(app_.input.text(), "go on");
  ASSERT_TRUE(app_.rewind && std::holds_alternative<rewind::Settle>(stage()));

  // The whole reason is in the panel, wrapped rather than cut at its edge.
  std::string panel;
  // A 40-column panel is narrower than the reason, so finding words from both ends of it shows the
  // text was wrapped rather than cut.
  for (const auto& row : panel_rows(app_, {40, 30})) panel += row + "\n";
  EXPECT_NE(panel.find("git read-tree"), std::string::npos) << panel;
  EXPECT_NE(panel.find("killed"), std::string::npos) << panel;

  app_.apply(conversation::Update{Unfinished{why, {}}});  // a choice that failed says the same again
  EXPECT_EQ(errors(), 1);
  // After the arm delay, Enter takes the default choice, which is sent as true.
  clock_->advance(kSettleArmDelay);
  press(KeyCode::enter);
  pump();
  EXPECT_EQ(conversation_->settled, std::vector<bool>{true});
}

}  // namespace rewind_flow_test
}  // namespace vesk::tui
