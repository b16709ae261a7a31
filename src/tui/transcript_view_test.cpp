/*
 * Tests the transcript renderer by comparing its styled lines, shown as text by `golden::show`,
 * with expected rows. The cases cover word wrapping by terminal cells, how tool calls group into
 * runs that fold and open, each tool's compact and full step, the other cell kinds at a narrow
 * width, and plan row reporting. The last two tests check that a render through a `RenderCache`
 * matches a fresh render. They compare it with `joined_spans` of the fresh one, because the cache
 * joins neighbouring spans of one style.
 */
#include <gtest/gtest.h>

#include <random>

#include "tui/render_golden.hpp"
#include "tui/transcript_view.hpp"

namespace vesk::tui::draw {
namespace {

using Lines = std::vector<std::string>;

// The call id is built from the headline, so two cells with one headline share an id; with no
// arguments past the headline the call succeeded with no result.
Cell tool_cell(std::string name, std::string headline, std::optional<std::string> result = std::nullopt,
               std::optional<protocol::ToolStatus> status = protocol::ToolStatus::Ok, std::string detail = {}) {
  return Cell::Tool{"id-" + headline, std::move(name), std::move(headline), std::move(detail), std::move(result), status};
}

// Defaults to a 40-cell width, nothing toggled and the compact view.
RenderedTranscript rendered(const std::vector<Cell>& cells, std::size_t width = 40, std::set<std::size_t> toggled = {},
                            bool full = false) {
  RenderSettings s;
  s.width = width;
  s.full = full;
  return render(cells, toggled, s);
}

TEST(TranscriptWrap, WordsCountCells) {
  // Leading spaces are dropped, but the spaces between words stay as written.
  EXPECT_EQ(wrap_words_by_cells("  a  b", 10), Lines{"a  b"});
  // Wide characters take two cells each, so no row passes the width.
  EXPECT_EQ(wrap_words_by_cells("字字字字字", 4), (Lines{"字字", "字字", "字"}));
  // Each word is 4 cells, and two words with their space need 9, so at width 5 each word takes its
  // own row and END fits alone.
  EXPECT_EQ(wrap_words_by_cells("提示 提示 END", 5), (Lines{"提示", "提示", "END"}));
  EXPECT_EQ(wrap_words_by_cells("a字", 1), (Lines{"a", "字"}));  // too wide: alone in its row
  // The zero-width space counts no cells, so the text measures 4 + 0 + 5 + 1 + 2 = 12 cells and
  // fits a 12-cell row exactly.
  EXPECT_EQ(wrap_words_by_cells("zero\u200bwidth ok", 12), (Lines{"zero\u200bwidth ok"}));
  // "a  b" would need 4 cells at width 3, so it breaks inside the run of spaces, and each row
  // keeps one trailing space.
  EXPECT_EQ(wrap_words_by_cells("  a  b ", 3), (Lines{"a ", "b "}));
  // A word longer than the width is cut into width-sized pieces: 7 letters at width 3 give 3, 3
  // and 1.
  EXPECT_EQ(wrap_words_by_cells("abcdefg", 3), (Lines{"abc", "def", "g"}));
  // "ab cd" needs 5 cells: at width 4 it breaks, and at width 5 it fits, so a row may fill the
  // width exactly.
  EXPECT_EQ(wrap_words_by_cells("ab cd", 4), (Lines{"ab", "cd"}));
  EXPECT_EQ(wrap_words_by_cells("ab cd", 5), Lines{"ab cd"});
  // Empty input still yields one empty row, not zero rows.
  EXPECT_EQ(wrap_words_by_cells("", 5), Lines{""});
}

TEST(TranscriptView, ExploringRunsOpenAndToggle) {
  const std::vector<Cell> cells{tool_cell("read_file", "src/a.rs"), tool_cell("read_file", "src/b.rs"),
                                tool_cell("read_file", "src/c.rs")};
  const auto open = rendered(cells);
  EXPECT_EQ(golden::show(open.lines),
            (Lines{"[fg2:✓ ][fg2,b:Read]< >[fg8:3 files][fg8:  ▾]", "[fg2:    ✓ ][fg8:src/a.rs]", "",
                   "[fg2:    ✓ ][fg8:src/b.rs]", "", "[fg2:    ✓ ][fg8:src/c.rs]", ""}));
  // The open run reports six rows: the three calls and their blank lines below the header.
  EXPECT_EQ(open.run_rows.size(), 6u);
  // The toggle set holds the index of the run's first cell; toggling it closes a run that opens by
  // default.
  const auto closed = rendered(cells, 40, {0});
  EXPECT_EQ(golden::show(closed.lines), (Lines{"[fg2:✓ ][fg2,b:Read]< >[fg8:3 files][fg8:  ▸]", ""}));

  // Mixed exploring calls: one line per call, consecutive reads merged by name.
  const std::vector<Cell> mixed{tool_cell("grep", "todo"), tool_cell("read_file", "x/a.rs"),
                                tool_cell("read_file", "y/b.rs"), tool_cell("read_file", "z/a.rs")};
  const auto lines = golden::show(rendered(mixed).lines);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[fg2:✓ ][fg2,b:Explored]< >[fg8:4 steps][fg8:  ▾]");
  EXPECT_EQ(lines[1], "[fg2:    ✓ ][fg8:Searched ][fg8:todo]");
  // The third read, z/a.rs, has the same file name as x/a.rs and adds nothing to the merged list,
  // yet the header still counts 4 steps.
  EXPECT_EQ(lines[2], "[fg2:    ✓ ][fg8:Read ][fg8:a.rs, b.rs]");
}

// Output of up to five rows shows whole. Past that, the first two and the last two rows stay, with
// a marker between them: 6 rows hide 6 − 4 = 2.
TEST(TranscriptView, BashOutputFoldsPastFiveRows) {
  auto bash = [](std::string out) { return tool_cell("bash", "make", std::move(out), protocol::ToolStatus::Ok, "make"); };
  const auto five = golden::show(rendered({bash("1\n2\n3\n4\n5")}).lines);
  EXPECT_EQ(five, (Lines{"<✓ Ran ><make>[fg8:  ▾]", "[fg8:  └ ][fg8:1]", "[fg8:    ][fg8:2]", "[fg8:    ][fg8:3]",
                         "[fg8:    ][fg8:4]", "[fg8:    ][fg8:5]", ""}));
  const auto six = golden::show(rendered({bash("1\n2\n3\n4\n5\n6")}).lines);
  EXPECT_EQ(six, (Lines{"<✓ Ran ><make>[fg8:  ▾]", "[fg8:  └ ][fg8:1]", "[fg8:    ][fg8:2]",
                        "[fg8:    ][fg8:… +2 lines]", "[fg8:    ][fg8:5]", "[fg8:    ][fg8:6]", ""}));
  // An earlier successful call that is not git is closed; git opens it.
  const auto two = rendered({bash("x"), tool_cell("bash", "gitk", "y"), bash("z")});
  EXPECT_EQ(golden::show(two.lines)[0], "[fg2:✓ ][fg2,b:Ran]< >[fg8:make][fg8:  ▸]");
  // Row 1 is the blank line under the closed first call. The headline "gitk" does not count as
  // git, so this earlier call closes too.
  EXPECT_EQ(golden::show(two.lines)[2], "[fg2:✓ ][fg2,b:Ran]< >[fg8:gitk][fg8:  ▸]");
  const auto git = rendered({tool_cell("bash", "  git status", "ok", protocol::ToolStatus::Ok, "git status"), bash("z")});
  // The leading spaces of the headline do not stop the call counting as git, so it stays open even
  // though a later call follows it.
  EXPECT_EQ(golden::show(git.lines)[0], "<✓ Ran ><git status>[fg8:  ▾]");
}

// Each tool's step as the compact and the full transcript show it: its
// title while running and once failed, whether its detail and result show,
// diffs, and which steps open.
TEST(TranscriptView, EachToolShowsItsStepAsItsRuleSays) {
  using protocol::ToolStatus;
  // One hunk replacing a with b. The patch results below put a file name line before it and a
  // second file name after a blank line.
  const std::string diff = "@@ -1 +1 @@\n-a\n+b";
  struct Case {
    std::string name;
    std::vector<Cell> cells;
    bool full;
    Lines lines;
  };
  // Diff rows are padded to the full width: at width 40 the patch's 8-cell indent leaves "-a" plus
  // 30 spaces, and the edit's 6-cell indent leaves 34 cells. A path like "a/b/" is listed by its
  // last name "b", and one failed step turns the run's header into ✗.
  const std::vector<Case> cases = {
      {"bash_running", {tool_cell("bash", "make", std::nullopt, std::nullopt, "make")}, false,
       Lines{"<… Running ><make>", ""}},
      {"bash_failed", {tool_cell("bash", "make", "boom", ToolStatus::Error, "make"), tool_cell("bash", "ls", "x")}, false,
       Lines{"<✗ Failed ><make>[fg8:  ▾]",
             "[fg8:  └ ][fg8:boom]",
             "",
             "<✓ Ran ><ls>[fg8:  ▾]",
             "[fg8:  └ ][fg8:x]",
             ""}},
      {"bash_full", {tool_cell("bash", "make", "ok", ToolStatus::Ok, "make")}, true,
       Lines{"<✓ Ran ><make>", "[fg8:  └ ][fg8:ok]", ""}},
      {"patch_running", {tool_cell("apply_patch", "a.rs", std::nullopt, std::nullopt, "detail")}, false,
       Lines{"[fg5:… ][fg5,b:Editing]< >[fg8:a.rs]", ""}},
      {"patch_done", {tool_cell("apply_patch", "a.rs", "a.rs\n" + diff + "\n\nb.rs", ToolStatus::Ok, "detail")}, false,
       Lines{"[fg2:✓ ][fg2,b:Edited]< >[fg8:a.rs][fg8:  ▾]",
             "[fg8:      ][fg8:a.rs]",
             "<        >[fg8:][fg8:@@ -1 +1 @@]",
             "<        >[fg8:][fg1,bg#381818:-a                              ]",
             "<        >[fg8:][fg2,bg#142e1a:+b                              ]",
             "",
             "[fg8:      ][fg8:b.rs]",
             ""}},
      {"patch_full", {tool_cell("apply_patch", "a.rs", "a.rs\n" + diff, ToolStatus::Ok, "detail")}, true,
       Lines{"[fg2:    ✓ ][fg8:a.rs]",
             "[fg8:      ][fg8:detail]",
             "[fg8:      ][fg8:a.rs]",
             "<        >[fg8:][fg8:@@ -1 +1 @@]",
             "<        >[fg8:][fg1,bg#381818:-a                              ]",
             "<        >[fg8:][fg2,bg#142e1a:+b                              ]",
             ""}},
      {"edit_done", {tool_cell("edit", "a.rs", diff, ToolStatus::Ok, "detail")}, false,
       Lines{"[fg2:✓ ][fg2,b:edit]< >[fg8:a.rs][fg8:  ▾]",
             "<      >[fg8:][fg8:@@ -1 +1 @@]",
             "<      >[fg8:][fg1,bg#381818:-a                                ]",
             "<      >[fg8:][fg2,bg#142e1a:+b                                ]",
             ""}},
      {"write_no_result", {tool_cell("write_file", "a.rs", std::nullopt, ToolStatus::Ok, "detail")}, false,
       Lines{"[fg2:✓ ][fg2,b:Wrote]< >[fg8:a.rs]", ""}},
      {"grep_compact", {tool_cell("grep", "todo", "a.rs:1", ToolStatus::Ok, "detail")}, false,
       Lines{"[fg2:✓ ][fg2,b:Searched]< >[fg8:todo]", ""}},
      {"grep_full", {tool_cell("grep", "todo", "a.rs:1", ToolStatus::Ok, "detail")}, true,
       Lines{"[fg2:    ✓ ][fg8:todo]", "[fg8:      ][fg8:detail]", "[fg8:      ][fg8:a.rs:1]", ""}},
      {"other_tool", {tool_cell("web_fetch", "u", "page", ToolStatus::Ok, "detail")}, false,
       Lines{"[fg2:✓ ][fg2,b:web_fetch]< >[fg8:u][fg8:  ▸]", ""}},
      {"other_denied", {tool_cell("web_fetch", "u", "page", ToolStatus::Denied, "detail")}, false,
       Lines{"[fg3:⊘ ][fg3,b:web_fetch]< >[fg8:u][fg8:  ▾]",
             "[fg8:      ][fg8:detail]",
             "[fg8:      ][fg8:page]",
             ""}},
      {"mixed_listed", {tool_cell("list_dir", "a/b/"), tool_cell("list_dir", "c"), tool_cell("grep", "x", "hit", ToolStatus::Error)}, false,
       Lines{"[fg1:✗ ][fg1,b:Explored]< >[fg8:3 steps][fg8:  ▾]",
             "[fg2:    ✓ ][fg8:Listed ][fg8:b, c]",
             "[fg1:    ✗ ][fg8:Searched ][fg8:x]",
             ""}},
  };
  for (const auto& c : cases) {
    // Every case renders at width 40 with nothing toggled, and a failure names its case.
    const auto lines = golden::show(rendered(c.cells, 40, {}, c.full).lines);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(TranscriptView, CellKindsAndBlankLines) {
  const std::vector<Cell> cells{Cell::assistant("\n\n"), Cell::user("hi"), Cell::error("bad"),
                                Cell::Plan{"p", "step one\nstep two\n", std::nullopt, std::nullopt}};
  // With width 8, "error: " takes 7 cells and leaves 1 for the text, so "bad" wraps one letter per
  // row under a 7-space indent. The reply made only of newlines draws no rows at all.
  const auto out = rendered(cells, 4);  // below 8 counts as 8
  EXPECT_EQ(golden::show(out.lines),
            (Lines{"[bg#1e1e1e:› ][bg#1e1e1e:hi    ]", "", "[fg1:error: ][fg1:b]", "[fg1:       ][fg1:a]",
                   "[fg1:       ][fg1:d]", "", "[fg0,bg3,b: plan ]", "[fg8:   1 ]<step one>",
                   "[fg8:   2 ]<step two>", "", ""}));
  // Each pair is a plan line's index and its row in the transcript: "step one" is row 7, after the
  // prompt, a blank, three error rows, a blank and the plan header.
  EXPECT_EQ(out.plan_rows, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 7}, {1, 8}}));
}

// The cells a render draws: neighbouring spans of one style joined and empty
// spans left out, as the cache keeps them.
RenderedTranscript joined_spans(RenderedTranscript out) {
  for (auto& line : out.lines) {
    std::vector<terminal::Span> spans;
    for (auto& span : line.spans) {
      // Empty spans are dropped before merging, so an empty span between two spans of one style
      // does not keep them apart.
      if (span.text.empty()) continue;
      if (!spans.empty() && spans.back().style == span.style) spans.back().text += span.text;
      else spans.push_back(std::move(span));
    }
    line.spans = std::move(spans);
  }
  return out;
}

// The cache must never change a frame: random edits anywhere (through the
// cells' change access, copies of other cells, cuts and insertions), a reply
// streaming in pieces, toggles and widths, each compared with a render
// without a cache.
TEST(TranscriptView, CachedRenderEqualsFreshRender) {
  // A fixed seed makes any failing step reproducible by its number.
  std::mt19937 rng(7);
  std::vector<Cell> cells;
  std::set<std::size_t> toggled;
  RenderCache cache;
  RenderSettings settings;
  for (int step = 0; step < 1000; ++step) {
    switch (rng() % 10) {
      case 0: cells.push_back(Cell::assistant("# h\n\nsome *text* | a |\n|---|\n| b |")); break;
      case 1:
        // Appending only to a reply that is the last cell exercises the cache's streaming path,
        // where finished blocks are kept while the text grows.
        if (auto* a = cells.empty() ? nullptr : cells.back().get_if<Cell::Assistant>()) {
          static const std::vector<std::string> pieces{" more words", "\n\n- item", "\n| c |", "\n\n```\ncode",
                                                       "\n> quote", "\n\n# head\n", "\n\n漢字 ✓ text"};
          a->text += pieces[rng() % pieces.size()];
        }
        break;
      // The step number makes each headline, and so each call id, distinct.
      case 2: cells.push_back(tool_cell(rng() % 2 ? "read_file" : "bash", "f" + std::to_string(step), "out\nput")); break;
      // The index may be one past the last cell. Toggles are never removed, so later cuts and
      // insertions leave them pointing at other cells.
      case 3: toggled.insert(rng() % (cells.size() + 1)); break;
      // Widths range from 8 to 107.
      case 4: settings.width = 8 + rng() % 100; break;
      case 5: settings.full = !settings.full; break;
      case 6:
        if (!cells.empty()) {
          Cell& cell = cells[rng() % cells.size()];
          // Edits go through the cell in place; the cache must still see them change.
          if (auto* t = cell.get_if<Cell::Tool>()) t->result = "changed " + std::to_string(step);
          if (auto* a = cell.get_if<Cell::Assistant>()) a->text = "*changed* " + std::to_string(step);
        }
        break;
      case 7:
        if (!cells.empty()) cells[rng() % cells.size()] = cells[rng() % cells.size()];
        break;
      case 8:
        if (!cells.empty()) cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(rng() % cells.size()));
        break;
      // Inserting at the front moves every cell's index, so entries kept by a step's first cell no
      // longer line up with their cells.
      case 9: cells.insert(cells.begin(), Cell::user("early " + std::to_string(step))); break;
    }
    // The cached lines are flattened into the same record a fresh render returns, then compared
    // with the fresh render after its spans are joined.
    const auto cached = render_transcript(cells, toggled, settings, &cache).flatten();
    ASSERT_EQ(cached, joined_spans(render(cells, toggled, settings))) << "step " << step;
  }
}

// A reply too long to keep as lines is laid out again from its text as it
// is drawn: the same lines as a fresh render, at any width and scroll.
TEST(TranscriptView, ALongReplyDrawsAsAFreshRenderFromItsText) {
  std::string text = "\n";
  // The text grows until it reaches 700 KiB. Every 40th line adds a heading, and every 97th adds a
  // fenced code block and a list.
  for (int n = 0; text.size() < 700 * 1024; ++n) {
    if (n % 40 == 0) text += "\n## Part " + std::to_string(n) + "\n\n";
    if (n % 97 == 0) text += "\n```\ncode " + std::to_string(n) + "\n```\n\n- item\n- *item*\n\n";
    text += "Line " + std::to_string(n) + " says `value` is **checked** before it is stored.\n";
  }
  std::vector<Cell> cells{Cell::user("explain"), Cell::assistant(text), Cell::user("next")};
  RenderCache cache;
  RenderSettings settings;
  // The cache is kept across the width change, so the second width must replace the lines laid out
  // at the first.
  for (const std::size_t width : {100u, 37u}) {
    settings.width = width;
    // The first frame fills the cache and the second draws from it; both must match a fresh
    // render.
    for (int frame = 0; frame < 2; ++frame) {
      const auto lines = render_transcript(cells, {}, settings, &cache);
      const auto fresh = joined_spans(render(cells, {}, settings));
      ASSERT_EQ(lines.size(), fresh.lines.size());
      // From the bottom up, as scrolling back reads them, then a row far back.
      for (std::size_t row = lines.size(); row-- > 0;) ASSERT_EQ(lines.line(row), fresh.lines[row]) << row;
      // A row a third of the way down is read last, after the bottom-up pass.
      ASSERT_EQ(lines.line(fresh.lines.size() / 3), fresh.lines[fresh.lines.size() / 3]);
    }
  }
}

}  // namespace
}  // namespace vesk::tui::draw
