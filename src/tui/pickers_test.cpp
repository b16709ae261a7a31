/*
 * Tests for the model, provider and MCP pickers, slash completion and "@" file completion, all
 * driven through the app's main key dispatch so that routing into each popup is checked along with
 * its behaviour. The fixture builds an App over a temporary folder and a conversation that records
 * every switch, with three models, two providers and zozi-4 on provider x as current. Drawing
 * tests render whole frames into a cell buffer and search the text. The "@" tests wait on the
 * background file search by polling it until a path shows up.
 */
#include "tui/pickers.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/clock.hpp"
#include "support/utf8.hpp"
#include "terminal/cell_buffer.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/test_conversation.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tui {
namespace pickers_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::KeyCode;
using terminal::KeyEvent;

// Records the switches the pickers make; every answer is "done".
class PickerConversation final : public tui::testing::QuietConversation {
 public:
  // Records the text that Enter sent, so a test can show that a key chose a row rather than
  // sending the input.
  conversation::Answer<std::monostate> prompt(std::string text) override {
    prompts.push_back(std::move(text));
    return done();
  }
  // Each model switch a picker makes lands here in order; an empty list means no switch happened.
  void set_model(std::string model) override { models.push_back(std::move(model)); }
  // The provider picker starts a new session on the chosen route; only the route is kept, and the
  // second argument is ignored.
  conversation::Answer<std::monostate> new_session_on(std::string route, std::optional<std::string>) override {
    routes.push_back(std::move(route));
    return done();
  }

  std::vector<std::string> prompts;
  std::vector<std::string> models;
  std::vector<std::string> routes;
};

// A model row with only an id and an optional display name; the filter matches on either one.
provider_api::ModelInfo picker_model(std::string id, std::string name = "") {
  provider_api::ModelInfo info;
  info.id = std::move(id);
  info.display_name = std::move(name);
  return info;
}

class Pickers : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: tmp_, dir_ and conversation_ come before made_,
  // so they are ready when App::create uses them, and app_ binds to made_.first only after made_
  // exists. Reordering the fields would hand create uninitialized values. zozi-4 is row 1 of the
  // models, which the opening test expects to find selected.
  Pickers() : made_(App::create(conversation_, dir_.string(), std::make_shared<support::FakeClock>())), app_(made_.first) {
    app_.models = {picker_model("gpt-5", "Large"), picker_model("zozi-4", "Quick"), picker_model("mini-1", "Small")};
    // Route and label pairs; the provider filter matches either one.
    app_.providers = {{"x", "Vendor X"}, {"ollama", "Local models"}};
    app_.model = "zozi-4";
    app_.provider = "x";
    app_.session_provider = "x";
  }
  ~Pickers() override {
    made_.first.file_search = FileSearchState{};  // stops the daemon before its folder goes
  }

  // Every key goes through handle_key with the fixture's permission gate, so a test exercises the
  // real dispatch into pickers and popups rather than calling the picker handlers directly.
  void press(KeyEvent key) { handle_key(app_, key, gate_, std::chrono::steady_clock::time_point{} + 1h); }
  void press(KeyCode code) { press(terminal::key(code)); }
  // Sends one character key per decoded code point, so "é" arrives as one key. The text must be
  // valid UTF-8 because the result of decode_at is dereferenced without a check.
  void type(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const auto d = support::utf8::decode_at(text, pos);
      press(terminal::char_key(d->code_point));
      pos += d->length;
    }
  }
  // Falls back to a marker string when the last cell is missing or is not an Info cell, so a
  // failed comparison shows what was there instead of crashing.
  std::string last_info() const {
    const auto* info = app_.transcript.cells.empty() ? nullptr : app_.transcript.cells.back().get_if<Cell::Info>();
    return info ? info->text : "<no info cell>";
  }
  std::vector<std::string> model_ids() const {
    std::vector<std::string> ids;
    for (const auto* m : picker_models(app_)) ids.push_back(m->id);
    return ids;
  }
  // Waits (generously) for the "@" search to offer `path`; its index.
  std::optional<std::size_t> offered(std::string_view path) {
    // Polls every 10 ms for up to 60 seconds and returns the index of the first match whose path
    // equals `path` exactly. It returns nullopt on timeout, which the callers assert against.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      // Pulls whatever results the background search has produced since the last poll.
      app_.file_search.poll();
      const auto& matches = app_.file_search.matches();
      for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i].path == path) return i;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  test_support::TempDir tmp_{"vesk-pickers"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<PickerConversation> conversation_ = std::make_shared<PickerConversation>();
  // The App together with the receiver for its updates; only the App is used here.
  std::pair<App, support::Receiver<Update>> made_;
  App& app_;
  PermissionGate gate_;
};

// Expected ids per filter, in list order. " GP " trims and lower-cases to "gp", which only gpt-5
// holds. "I-" becomes "i-", found in both zozi-4 and mini-1. "quick" matches by display name only.
TEST_F(Pickers, FilterKeepsRowsWhoseTextsHoldTheTrimmedLowerCasedNeedle) {
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", {"gpt-5", "zozi-4", "mini-1"}},
      {"   ", {"gpt-5", "zozi-4", "mini-1"}},
      {" GP ", {"gpt-5"}},
      {"quick", {"zozi-4"}},  // the display name
      {"I-", {"zozi-4", "mini-1"}},
      {"nothing", {}},
  };
  // Opened once; each case rewrites the filter in place, and the rows are recomputed on every
  // read.
  open_model_picker(app_);
  for (const auto& c : cases) {
    app_.picker->filter = c.filter;
    EXPECT_EQ(model_ids(), c.ids) << '"' << c.filter << '"';
    EXPECT_EQ(picker_row_count(app_), c.ids.size());
  }
  // Lower case beyond ASCII, and the provider rows by route or label.
  app_.providers.push_back({"éclair", "ÉCLAIR Cloud"});
  open_provider_picker(app_);
  // The route "éclair" alone does not contain " c", so this row matches only through its label
  // lower-cased to "éclair cloud".
  app_.picker->filter = "éclair c";
  ASSERT_EQ(picker_providers(app_).size(), 1u);
  EXPECT_EQ(picker_providers(app_)[0]->route, "éclair");
  // Matches the label "Local models", not the route "ollama".
  app_.picker->filter = "LOCAL";
  EXPECT_EQ(picker_providers(app_)[0]->route, "ollama");
  EXPECT_TRUE(picker_models(app_).empty());  // another kind is open
}

// Opening highlights the current model or provider. zozi-4 is row 1, an unlisted model falls back
// to row 0, and ollama is row 1 of the providers.
TEST_F(Pickers, OpeningSelectsTheCurrentRowOrExplainsAnEmptyList) {
  open_model_picker(app_);
  ASSERT_TRUE(app_.picker);
  EXPECT_EQ(app_.picker->kind, Picker::Kind::models);
  EXPECT_EQ(app_.picker->selected, 1u);
  app_.model = "not-listed";
  open_model_picker(app_);
  EXPECT_EQ(app_.picker->selected, 0u);
  app_.provider = "ollama";
  open_provider_picker(app_);
  EXPECT_EQ(app_.picker->kind, Picker::Kind::providers);
  EXPECT_EQ(app_.picker->selected, 1u);

  app_.picker.reset();
  app_.models.clear();
  app_.model.clear();
  // With no models the picker stays closed; the explanation names app_.provider, which is ollama
  // since the step above.
  open_model_picker(app_);
  EXPECT_FALSE(app_.picker);
  EXPECT_EQ(last_info(),
            "model: (unset)\n\nNo model list is on hand for ollama, so there is nothing to \nchoose between here. "
            "`/model <id>` still switches to whatever you name.");
  app_.providers.clear();
  open_provider_picker(app_);
  EXPECT_FALSE(app_.picker);
  EXPECT_EQ(last_info(),
            "provider: ollama\n\nThis session was not told which providers are registered, so there \nis nothing to "
            "choose between here. `/provider <name>` still points the next \nsession at whatever you name.");
}

// Each step presses one key, then checks whether the picker is open and, if it is, its filter and
// raw selection.
TEST_F(Pickers, ModelPickerKeys) {
  struct Step {
    KeyEvent key;
    bool open;
    const char* filter;
    std::size_t selected;
  };
  const auto k = [](KeyCode code) { return terminal::key(code); };
  const auto c = [](char32_t ch) { return terminal::char_key(ch); };
  // A copy of the down key marked as a release, which must change nothing.
  KeyEvent released = k(KeyCode::down);
  released.kind = terminal::KeyKind::release;
  // From row 1: down gives 2, tab wraps to 0, and up wraps back to 2. After typing "i" only zozi-4
  // and mini-1 remain, yet `selected` stays 2. The stored index is not clamped when the filter
  // narrows; picker_effective clamps it when it is read.
  const Step steps[] = {
      {k(KeyCode::down), true, "", 2},
      {k(KeyCode::tab), true, "", 0},  // wraps past the last row
      {k(KeyCode::up), true, "", 2},   // and past the first
      {released, true, "", 2},         // releases change nothing
      {c(U'i'), true, "i", 2},         // typing keeps the selection
      {c(U'-'), true, "i-", 2},
      {k(KeyCode::backspace), true, "i", 2},
      {c(U'é'), true, "ié", 2},
      {k(KeyCode::backspace), true, "i", 2},  // a whole character goes
      {k(KeyCode::escape), false, "", 0},
  };
  open_model_picker(app_);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    press(steps[i].key);
    ASSERT_EQ(app_.picker.has_value(), steps[i].open) << "step " << i;
    if (!steps[i].open) continue;
    EXPECT_EQ(app_.picker->filter, steps[i].filter) << "step " << i;
    EXPECT_EQ(app_.picker->selected, steps[i].selected) << "step " << i;
  }
  // Escape closed the picker without switching models.
  EXPECT_TRUE(conversation_->models.empty());
  EXPECT_FALSE(app_.input.has_text());  // nothing typed reached the prompt
}

// Down selects row 2 (mini-1). With "zz" there are no rows, so Enter keeps the picker open and
// switches nothing. After two backspaces and "gp" one row is left; the stored 2 clamps to that
// row, so Enter switches to gpt-5.
TEST_F(Pickers, EnterSwitchesToTheHighlightedRowOrStaysOpenWithoutRows) {
  open_model_picker(app_);
  press(KeyCode::down);  // row 2, mini-1
  type("zz");            // nothing matches
  press(KeyCode::enter);
  ASSERT_TRUE(app_.picker);
  EXPECT_TRUE(conversation_->models.empty());
  press(KeyCode::backspace);
  press(KeyCode::backspace);
  type("gp");  // one row left; selection 2 means that row
  press(KeyCode::enter);
  EXPECT_FALSE(app_.picker);
  EXPECT_EQ(conversation_->models, std::vector<std::string>{"gpt-5"});
  EXPECT_EQ(app_.model, "gpt-5");

  // The provider picker opens on x (row 0); down moves to ollama, and Enter starts a new session
  // on that route.
  open_provider_picker(app_);
  press(KeyCode::down);
  press(KeyCode::enter);
  EXPECT_FALSE(app_.picker);
  EXPECT_EQ(conversation_->routes, std::vector<std::string>{"ollama"});
}

// Control-d reaches the empty main input and sets quit, while the picker stays open with its
// filter untouched.
TEST_F(Pickers, ControlChordsGoToTheMainInputWhileAPickerIsOpen) {
  open_model_picker(app_);
  press(terminal::char_key(U'd', {.control = true}));  // ctrl-d on an empty input ends the session
  EXPECT_TRUE(app_.quit);
  EXPECT_TRUE(app_.picker);
  EXPECT_EQ(app_.picker->filter, "");
}

// With no servers the picker does not open, and an Info cell says how to add one.
TEST_F(Pickers, McpPickerActionsWithoutHandlesSaySoOnTheRow) {
  open_mcp_picker(app_);
  EXPECT_FALSE(app_.picker);
  EXPECT_EQ(last_info(), "no MCP servers configured\n  add one with `vesk mcp add --transport http <name> <url>`");
  // docs is signed in and tracker is not; opening puts the selection on tracker (row 1).
  app_.mcp_servers = {{.name = "docs", .remote = true, .signed_in = true}, {.name = "tracker", .remote = true}};
  open_mcp_picker(app_);
  ASSERT_TRUE(app_.picker);
  EXPECT_EQ(app_.picker->selected, 1u);
  // Space acts on tracker. With no handle to manage servers, the refusal is stored per server in
  // mcp_activity rather than as a transcript cell.
  press(terminal::char_key(U' '));
  EXPECT_EQ(app_.mcp_activity["tracker"], "this interface cannot change `.mcp.json` — edit it directly");
  // "d" is typed into the filter rather than taken as an action. Only docs contains it, so the
  // stored selection of 1 now clamps to docs.
  press(terminal::char_key(U'd'));  // filters
  EXPECT_EQ(app_.picker->filter, "d");
  // "i" acts on the highlighted row, which is docs after the filter. With no sign-in handle, the
  // refusal is recorded on docs.
  press(terminal::char_key(U'i'));
  EXPECT_EQ(app_.mcp_activity["docs"], "this interface cannot sign in — run `vesk mcp login docs` in a terminal");
}

// "/mo" ranks model first, and tab replaces the input with the name and a blank. Completion is
// offered only while the input is one line holding "/" and a single word.
TEST_F(Pickers, SlashCompletion) {
  type("/mo");
  auto rows = completions(app_);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]->name, "model");
  press(KeyCode::tab);
  EXPECT_EQ(app_.input.text(), "/model ");
  EXPECT_TRUE(completions(app_).empty());  // white space after the word
  app_.input.set_text("/model gpt-5");
  EXPECT_TRUE(completions(app_).empty());
  app_.input.set_text("/m\n/m");
  EXPECT_TRUE(completions(app_).empty());

  // A bare "/" lists every command; up from row 0 wraps to the last, down wraps back to 0, and
  // escape clears the input.
  app_.input.set_text("/");
  const std::size_t n = completions(app_).size();
  ASSERT_GT(n, 1u);
  press(KeyCode::up);  // wraps to the last
  EXPECT_EQ(app_.completion_selected, n - 1);
  press(KeyCode::down);
  EXPECT_EQ(app_.completion_selected, 0u);
  press(KeyCode::escape);
  EXPECT_FALSE(app_.input.has_text());
}

// Each case gives a line, a byte cursor and the expected mention. The query holds only the text
// between "@" and the cursor. The second number is the byte offset of "@", the third is where the
// token ends, and the fourth is the cursor. In "@abc,def" with the cursor at 2, the query is "a"
// while the token runs to the comma at 4.
TEST(FileMention, FoundAtTheCursor) {
  struct Case {
    std::string line;
    std::size_t cursor;
    std::optional<Mention> mention;
  };
  // The cursor counts bytes. In "é@x", "é" takes two bytes, so "@" sits at 2 and cursor 4 is after
  // "x"; it gives no mention because a letter comes right before "@".
  const Case cases[] = {
      {"open @src/ma", 12, Mention{"src/ma", 5, 12, 12}},
      {"open @src/ma and", 12, Mention{"src/ma", 5, 12, 12}},
      {"see @", 5, Mention{"", 4, 5, 5}},
      {"@abc,def", 2, Mention{"a", 0, 4, 2}},        // "," ends the token
      {"@!build x", 7, Mention{"!build", 0, 7, 7}},  // "!" kept
      {"mail a@b", 8, std::nullopt},                 // an address
      {"é@x", 4, std::nullopt},                      // a letter before "@", beyond ASCII
      {"(@x", 3, Mention{"x", 1, 3, 3}},
      {"@abc def", 6, std::nullopt},  // past the token
      {"no at sign", 5, std::nullopt},
      {"@x", 0, std::nullopt},  // before the "@"
  };
  for (const auto& c : cases) EXPECT_EQ(find_mention(c.line, c.cursor), c.mention) << c.line << " @" << c.cursor;
}

// The decomposed name has to be inserted exactly as stored, not as the query typed, so the test
// compares bytes after tab.
TEST_F(Pickers, AtCompletionInsertsTheChosenPathByteForByte) {
  // "café" stored decomposed: e and a combining acute accent.
  const std::string decomposed = "cafe\xCC\x81-notes.txt";
  fs::create_directories(dir_ / "src");
  std::ofstream(dir_ / decomposed) << "x";
  std::ofstream(dir_ / "src" / "main.cpp") << "x";

  // The query "cafe" has to match the decomposed name, which must come back as the top match.
  type("look at @cafe");
  ASSERT_TRUE(app_.file_search.mention_active());
  EXPECT_EQ(app_.file_search.mention->query, "cafe");
  ASSERT_EQ(offered(decomposed), 0u);
  press(KeyCode::tab);
  EXPECT_EQ(app_.input.text(), "look at @" + decomposed + " ");
  EXPECT_FALSE(app_.file_search.mention_active());

  // A folder keeps the mention open for what lies inside it.
  app_.input.clear();
  // The index of src among the matches is not fixed, so down is pressed that many times before
  // Enter picks it.
  type("@sr");
  const auto folder = offered("src");
  ASSERT_TRUE(folder);
  for (std::size_t i = 0; i < *folder; ++i) press(KeyCode::down);
  press(KeyCode::enter);
  EXPECT_EQ(app_.input.text(), "@src/");
  ASSERT_TRUE(app_.file_search.mention_active());
  EXPECT_EQ(app_.file_search.mention->query, "src/");
  EXPECT_TRUE(conversation_->prompts.empty());  // Enter chose; it did not send

  // Esc and moving past the token end the mention and drop its results.
  press(KeyCode::escape);
  EXPECT_FALSE(app_.file_search.mention_active());
  EXPECT_EQ(app_.file_search.count(), 0u);
  press(KeyCode::escape);  // stays dismissed while nothing moves
  EXPECT_FALSE(app_.file_search.mention_active());
  type("m");  // typing on takes it up again
  ASSERT_TRUE(app_.file_search.mention_active());
  EXPECT_EQ(app_.file_search.mention->query, "src/m");
  // After set_text, typing "y" lands past the "@src" token, which ends the mention.
  app_.input.set_text("@src x");
  type("y");
  EXPECT_FALSE(app_.file_search.mention_active());
}

// Draws a full frame into a 60-column buffer and joins each row's cell symbols. The popups are
// checked by their title text and rows, not by their exact position.
TEST_F(Pickers, PopupsAndPickerPanelDrawTheirRows) {
  auto row_text = [](const terminal::Buffer& b, std::uint16_t row) {
    std::string out;
    for (std::uint16_t x = 0; x < b.size().columns; ++x) out += b.at(x, row).symbol;
    return out;
  };
  auto screen = [&](std::uint16_t rows) {
    terminal::Buffer buffer(terminal::Size{60, rows});
    draw::draw_frame(app_, buffer);
    std::string all;
    for (std::uint16_t r = 0; r < rows; ++r) all += row_text(buffer, r) + "\n";
    return all;
  };
  type("/mo");
  EXPECT_NE(screen(24).find(" commands — tab completes, enter runs "), std::string::npos) << screen(24);
  EXPECT_NE(screen(24).find(" /model "), std::string::npos);
  app_.input.clear();
  // An id carrying an ESC byte, to check that the drawn frame contains no escape byte.
  app_.models.push_back(picker_model("bad\x1b[2Jid", "Odd"));
  open_model_picker(app_);
  // Filter "o" keeps zozi-4 (in its id) and the new row (through "Odd"); the zozi-4 row is drawn
  // with its display name before its id.
  type("o");
  const std::string shown = screen(30);
  EXPECT_NE(shown.find(" models — type to filter, enter switches, esc cancels "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" * Quick zozi-4"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);  // a listed name cannot drive the terminal
  // The filter becomes "oqqq", which matches nothing, so the panel shows its hint instead of rows.
  type("qqq");
  EXPECT_NE(screen(30).find("  nothing matches — backspace to widen"), std::string::npos);
}

}  // namespace pickers_test
}  // namespace vesk::tui
