/*
 * Exercises the plan review through the App itself: a fixture builds an App on a recording
 * conversation, a fake clock and a temporary home, feeds it exit_plan_mode permission requests
 * through apply, and drives it with keys through handle_key. PlanConversation keeps every cancel,
 * permission answer, approval policy and session mode it is asked for, so a test can compare each
 * of them as a whole list. The tests cover the saved file's name, contents and permissions, each
 * approval choice, sending a plan back with a note, leaving the review, a withdrawn request,
 * Control chords and the drawn panel.
 */
#include "tui/plan_review.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/utf8.hpp"
#include "terminal/cell_buffer.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/test_conversation.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tui {
namespace plan_review_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conversation::PermissionAnswer;
using conversation::PermissionId;
using terminal::KeyCode;
using terminal::KeyEvent;

// Records what the review asks of the conversation.
class PlanConversation final : public tui::testing::QuietConversation {
 public:
  void cancel() override { ++cancels; }
  // The id is kept as its plain value, so expected answers can be written as string literals.
  void respond_to_permission(const PermissionId& id, PermissionAnswer answer, std::optional<std::string> note) override {
    answers.push_back({id.value, answer, std::move(note)});
  }
  void set_approval_policy(conversation::ApprovalPolicy policy) override { policies.push_back(policy); }
  void set_session_mode(conversation::SessionMode mode) override { modes.push_back(mode); }

  // One recorded answer; the defaulted equality lets a whole vector of answers be checked in one
  // EXPECT_EQ.
  struct Answered {
    std::string id;
    PermissionAnswer answer;
    std::optional<std::string> note;
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  std::vector<Answered> answers;
  std::vector<conversation::ApprovalPolicy> policies;
  std::vector<conversation::SessionMode> modes;
  int cancels = 0;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PlanReview : public ::testing::Test {
 protected:
  // app_ refers into made_, so made_ must be declared before app_; conversation_ and clock_ are
  // declared earlier still because App::create uses them. The home points at the temporary folder
  // so plans land under it.
  PlanReview() : made_(App::create(conversation_, "/work", clock_)), app_(made_.first) {
    app_.home = paths::AbsPath::from_bytes(home_.native()).value();
  }

  // The agent asks to leave plan mode with `input` while its turn waits.
  void propose(const std::string& input, const std::string& id = "perm-plan") {
    // The request arrives while a turn runs, as it would for a real agent; the reducer then sets
    // the run state to waiting.
    app_.mark_busy();
    // The call id is "c-" plus the permission id; the late-result test depends on "c-perm-plan".
    app_.apply(conversation::Update{conversation::Update::PermissionRequested{
        PermissionId{id},
        protocol::ToolCall{protocol::ToolCallId("c-" + id), "exit_plan_mode", nlohmann::ordered_json::parse(input)},
        ""}});
  }
  // Each key is stamped one second after the fake clock's current time.
  void press(KeyEvent key) { handle_key(app_, key, gate_, clock_->now() + 1s); }
  void press(KeyCode code) {
    KeyEvent key;
    key.code = code;
    press(key);
  }
  static KeyEvent ctrl(char32_t c) {
    KeyEvent key = terminal::char_key(c);
    key.mods.control = true;
    return key;
  }
  // Feeds one key per byte, so only ASCII text is typed faithfully; a multi-byte character would
  // arrive as separate bytes.
  void type(std::string_view text) {
    for (char c : text) press(terminal::char_key(static_cast<char32_t>(c)));
  }
  // Only a Plan cell carries a saved path; any other newest cell yields none.
  std::optional<std::string> saved_file() const {
    const auto* plan = app_.transcript.cells.back().get_if<Cell::Plan>();
    return plan ? plan->file : std::nullopt;
  }

  std::shared_ptr<PlanConversation> conversation_ = std::make_shared<PlanConversation>();
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::pair<App, support::Receiver<conversation::Update>> made_;
  App& app_;
  PermissionGate gate_;
  test_support::TempDir tmp_{"vesk-plan-review"};
  // Initialised from tmp_, which is declared just before it.
  fs::path home_ = tmp_.path();
};

TEST_F(PlanReview, APlanIsSavedUnderItsTitleAsAPrivateFile) {
  // The expected fallback name, built from the fake clock's wall time in local time with the same
  // pattern used when a title gives no slug.
  std::tm local{};
  const std::time_t t = std::chrono::system_clock::to_time_t(clock_->wall_now());
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "plan-%Y%m%d-%H%M%S.md", &local);
  const std::string sixty(60, 'a');

  struct Case {
    std::string input;                 // the call's input, as JSON
    std::string plan;                  // the plan under review
    std::optional<std::string> file;   // the saved file's name
  };
  // "# Add caching" gives "add-caching"; the leading CRLF line is skipped and "## 1. Fix: the
  // parser!" gives "1-fix-the-parser"; "###" is empty and "!!!" leaves no slug, so the stamp is
  // used; a number under plan falls through to text; 60 "a" plus "bbb" is cut at 60 bytes;
  // non-ASCII letters are kept in lower case; a blank plan and an array save nothing.
  const std::vector<Case> cases = {
      {R"({"plan":"# Add caching\n1. measure  \n\n"})", "# Add caching\n1. measure  \n\n", "add-caching.md"},
      {R"("\r\n## 1. Fix: the parser!\r\nbody")", "\r\n## 1. Fix: the parser!\r\nbody", "1-fix-the-parser.md"},
      {R"({"plan":"###\n!!!\nrest"})", "###\n!!!\nrest", stamp},
      {R"({"plan":3,"text":"Use the text"})", "Use the text", "use-the-text.md"},
      {R"({"plan":"# )" + sixty + "bbb\"}", "# " + sixty + "bbb", sixty + ".md"},
      {R"({"plan":"Émile's Ünïcode ПЛАН"})", "Émile's Ünïcode ПЛАН", "émile-s-ünïcode-план.md"},
      {R"({"plan":"  \n "})", "  \n ", std::nullopt},
      {R"([1,2])", "", std::nullopt},
  };
  // A zero umask makes the checked permissions those the code itself asks for, not whatever the
  // process umask would remove.
  const mode_t old_umask = ::umask(0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.input);
    // Each case uses its own permission id, so each adds its own plan cell.
    propose(c.input, "perm-" + std::to_string(i));
    EXPECT_EQ(app_.plan_review, c.plan);
    // Every review opens with choice 2, "Yes, manually approve edits", highlighted.
    EXPECT_EQ(app_.plan_choice, 2);
    const auto file = saved_file();
    ASSERT_EQ(file.has_value(), c.file.has_value());
    if (!file) continue;
    EXPECT_EQ(*file, (home_ / "plans" / *c.file).native());
    // The file holds the plan with trailing white space removed and one newline added.
    EXPECT_EQ(slurp(*file), std::string(support::utf8::trim_white_space_end(c.plan)) + "\n");
    EXPECT_EQ(fs::status(*file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(old_umask);
  // The plans folder is created readable only by its owner.
  EXPECT_EQ(fs::status(home_ / "plans").permissions(), fs::perms::owner_all);
  // Each request adds its own cell; the answers go to the newest.
  EXPECT_EQ(app_.transcript.cells.size(), cases.size());
}

TEST_F(PlanReview, SavingReplacesALinkInsteadOfWritingThroughItAndAFailureOnlyLosesTheFile) {
  // A link named like the saved plan points at a file outside the plans folder.
  fs::create_directories(home_ / "plans");
  std::ofstream(home_ / "victim") << "keep";
  fs::create_symlink(home_ / "victim", home_ / "plans" / "add-caching.md");
  propose(R"({"plan":"# Add caching"})");
  // The link is replaced rather than written through, so its target keeps its text.
  EXPECT_EQ(slurp(home_ / "victim"), "keep");
  EXPECT_EQ(slurp(home_ / "plans" / "add-caching.md"), "# Add caching\n");

  // A file where the folder should be: the review opens without a saved plan.
  fs::remove_all(home_ / "plans");
  // A plain file named plans makes creating the folder fail, yet the review still opens.
  std::ofstream(home_ / "plans") << "in the way";
  propose(R"({"plan":"# Add caching"})", "perm-2");
  EXPECT_EQ(saved_file(), std::nullopt);
  EXPECT_TRUE(app_.plan_review.has_value());
  press(ctrl(U'g'));
  EXPECT_EQ(app_.flash->text, "no plan file to edit");
  EXPECT_EQ(app_.pending_edit, std::nullopt);
}

TEST_F(PlanReview, EachApprovalSetsItsPolicyAllowsOnceAndLeavesPlanMode) {
  using conversation::ApprovalPolicy;
  // From the first highlighted choice (2): up twice, up once, stay.
  const std::vector<std::pair<int, ApprovalPolicy>> cases = {
      {2, ApprovalPolicy::auto_}, {1, ApprovalPolicy::accept_edits}, {0, ApprovalPolicy::on_request}};
  for (const auto& [ups, policy] : cases) {
    SCOPED_TRACE(ups);
    *conversation_ = PlanConversation();
    propose(R"({"plan":"# Go"})");
    for (int i = 0; i < ups; ++i) press(KeyCode::up);
    type("c");  // not a key of the choices
    press(KeyCode::enter);
    EXPECT_EQ(conversation_->policies, std::vector{policy});
    EXPECT_EQ(conversation_->answers, (std::vector<PlanConversation::Answered>{{"perm-plan", PermissionAnswer::AllowOnce, std::nullopt}}));
    EXPECT_EQ(conversation_->modes, std::vector{conversation::SessionMode::default_mode});
    EXPECT_FALSE(app_.plan_review.has_value());
    // Approving returns the run to running, since the turn carries on.
    EXPECT_EQ(app_.run_state, RunState::running);
    EXPECT_FALSE(app_.input.has_text());
  }
  // Both directions wrap.
  propose(R"({"plan":"# Go"})", "perm-wrap");
  // Three ups from 2 go 1, 0, then wrap to 3; one down from 3 wraps to 0.
  for (int i = 0; i < 3; ++i) press(KeyCode::up);
  EXPECT_EQ(app_.plan_choice, 3);
  press(KeyCode::down);
  EXPECT_EQ(app_.plan_choice, 0);
}

TEST_F(PlanReview, ASentBackPlanCarriesTheTypedNoteOrAsksForOne) {
  for (const char* typed : {"  add tests ", " "}) {
    SCOPED_TRACE(typed);
    *conversation_ = PlanConversation();
    propose(R"({"plan":"# Go"})");
    // Down from 2 reaches choice 3, which opens the note box instead of answering.
    press(KeyCode::down);
    press(KeyCode::enter);
    ASSERT_TRUE(app_.plan_note);
    type("x");
    press(KeyCode::escape);  // back to the choices, the text kept
    EXPECT_FALSE(app_.plan_note);
    EXPECT_TRUE(app_.plan_review.has_value());
    press(KeyCode::enter);
    // Removes the "x" kept from the first visit, so the note is exactly the text typed next.
    press(KeyCode::backspace);
    type(typed);
    press(KeyCode::enter);
    // "  add tests " is trimmed into the note and shown as a user cell; a blank note sends the
    // plan back without one and asks for it in a flash.
    const bool noted = std::string_view(typed) == "  add tests ";
    EXPECT_EQ(conversation_->answers,
              (std::vector<PlanConversation::Answered>{
                  {"perm-plan", PermissionAnswer::Deny, noted ? std::optional<std::string>("add tests") : std::nullopt}}));
    EXPECT_TRUE(conversation_->modes.empty()) << "plan mode stays";
    EXPECT_FALSE(app_.plan_review.has_value());
    EXPECT_FALSE(app_.input.has_text());
    if (noted) {
      EXPECT_EQ(app_.transcript.cells.back().get_if<Cell::User>()->text, "add tests");
    } else {
      EXPECT_EQ(app_.flash->text, "plan sent back — type what should change");
    }
  }
}

TEST_F(PlanReview, LeavingTheReviewRefusesThePlanAndStopsTheTurnQuietly) {
  // A running tool cell, to check that leaving the review settles it.
  app_.transcript.push(Cell::Tool{"t1", "bash", "ls", "", std::nullopt, std::nullopt});
  propose(R"({"plan":"# Go"})");
  const std::size_t cells = app_.transcript.cells.size();
  press(KeyCode::escape);
  EXPECT_EQ(conversation_->answers,
            (std::vector<PlanConversation::Answered>{{"perm-plan", PermissionAnswer::Deny, std::nullopt}}));
  EXPECT_EQ(conversation_->modes, std::vector{conversation::SessionMode::default_mode});
  EXPECT_EQ(conversation_->cancels, 1);
  EXPECT_EQ(app_.run_state, RunState::idle);
  EXPECT_FALSE(app_.quit);
  // Stopping this way adds no cell of its own; only the running tool cell turns Cancelled.
  EXPECT_EQ(app_.transcript.cells.size(), cells) << "no cancelled line";
  EXPECT_EQ(app_.transcript.cells.front().get_if<Cell::Tool>()->status, protocol::ToolStatus::Cancelled);
}

// The cancelled call's own result arrives after the review was left; the
// interface has already settled that call's cell.
TEST_F(PlanReview, TheLateResultOfTheLeftCallIsAbsorbed) {
  using U = conversation::Update;
  const protocol::ToolCallId call("c-perm-plan");
  app_.apply(U{U::ToolCallStarted{protocol::ToolCall{call, "exit_plan_mode", nlohmann::ordered_json::object()}}});
  propose(R"({"plan":"# Go"})");
  press(KeyCode::escape);
  const std::size_t cells = app_.transcript.cells.size();
  // The denied result arrives for a call whose cell is already settled: no "unknown call" error is
  // added and the status stays Cancelled.
  app_.apply(U{U::ToolCallFinished{protocol::ToolResult{call, protocol::ToolStatus::Denied, {}, {}}}});
  EXPECT_EQ(app_.transcript.cells.size(), cells);
  EXPECT_EQ(app_.transcript.cells.front().get_if<Cell::Tool>()->status, protocol::ToolStatus::Cancelled);
}

// Told to write the plan file and leave the plan out of the call, the agent
// proposes what that file holds; a plan given in the call is the plan.
TEST_F(PlanReview, APlanLeftOutOfTheCallIsReadFromThePlanFile) {
  // With no plan text in the call, the review reads the plan file through this hook.
  app_.plan_file_text = [] { return std::optional<std::string>("# From the file\n1. step\n"); };
  propose("{}");
  EXPECT_EQ(app_.plan_review, "# From the file\n1. step\n");
  EXPECT_EQ(saved_file(), (home_ / "plans" / "from-the-file.md").native());
  EXPECT_EQ(slurp(home_ / "plans" / "from-the-file.md"), "# From the file\n1. step\n");
  // A plan given in the call wins over the file.
  propose(R"({"plan":"# Given"})", "perm-2");
  EXPECT_EQ(app_.plan_review, "# Given");
}

TEST_F(PlanReview, ControlChordsReachTheMainInputAndCtrlGOpensTheSavedPlan) {
  propose(R"({"plan":"# Go"})");
  // Ctrl+G queues the saved file for the editor and leaves the review open.
  press(ctrl(U'g'));
  EXPECT_EQ(app_.pending_edit, (home_ / "plans" / "go.md").native());
  EXPECT_TRUE(app_.plan_review.has_value());
  handle_paste(app_, "pasted");
  EXPECT_EQ(app_.input.text(), "pasted");
  // Ctrl+C reaches the main input's handling and cancels the turn.
  press(ctrl(U'c'));
  EXPECT_EQ(conversation_->cancels, 1);
}

TEST_F(PlanReview, AWithdrawnPlanNoLongerTakesTheKeys) {
  propose(R"({"plan":"# Go"})");
  // Ending the turn withdraws the request, so typed keys go to the input box again.
  app_.apply(conversation::Update{conversation::Update::TurnFinished{protocol::StopReason::Cancelled}});
  EXPECT_FALSE(app_.plan_review.has_value());
  type("yes");
  EXPECT_EQ(app_.input.text(), "yes");
  EXPECT_TRUE(conversation_->answers.empty());
}

// Every row of a drawn frame, as text.
std::string screen_of(App& app, terminal::Size size) {
  // Each cell's symbol is appended in row order, one newline ending each row.
  terminal::Buffer buffer(size);
  draw::draw_frame(app, buffer);
  std::string out;
  for (std::uint16_t y = 0; y < size.rows; ++y) {
    for (std::uint16_t x = 0; x < size.columns; ++x) out += buffer.at(x, y).symbol;
    out += "\n";
  }
  return out;
}

TEST_F(PlanReview, ThePanelShowsTheHighlightedChoiceAndWhatTheKeysDo) {
  propose(R"({"plan":"# Go"})");
  std::string screen = screen_of(app_, {80, 30});
  EXPECT_NE(screen.find("carry the plan out — ↑↓ picks, enter confirms"), std::string::npos) << screen;
  EXPECT_NE(screen.find("› Yes, manually approve edits"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Yes, and use auto mode"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ctrl+g  edit in vim"), std::string::npos) << screen;
  press(KeyCode::down);
  press(KeyCode::enter);
  screen = screen_of(app_, {80, 30});
  EXPECT_NE(screen.find("what should change? — enter sends the plan back, esc goes back"), std::string::npos) << screen;
  EXPECT_NE(screen.find("› Tell Vesk what to change"), std::string::npos) << screen;
  EXPECT_NE(screen.find("esc  back to the plan"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("edit in vim"), std::string::npos) << screen;
  // Too narrow for the panel: nothing of it is drawn.
  screen = screen_of(app_, {23, 30});
  EXPECT_EQ(screen.find("Tell"), std::string::npos) << screen;
}

}  // namespace plan_review_test
}  // namespace vesk::tui
