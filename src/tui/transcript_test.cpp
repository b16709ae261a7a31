/*
 * Unit tests for the transcript model and its text helpers. They cover how streamed reply text,
 * tool calls and results, permission requests, plans, banners and replayed history or recorded
 * events become cells. They also cover the free functions that produce headlines, one-line
 * folding, value summaries, relative paths, joined result text, grouping words, compact detail and
 * the last expandable step. call_of and result_of build protocol values from JSON text, while
 * tool_at and texts_of read cells back, so most checks compare a tagged string list or one tool
 * cell's fields. One test draws through draw::render and golden::show to inspect a step's first
 * line. The fixture at the end builds a real directory tree, with a symlink, for with_cwd.
 */
#include "tui/transcript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "tui/render_golden.hpp"
#include "tui/transcript_view.hpp"

namespace vesk::tui {
namespace {

using Json = nlohmann::ordered_json;
using protocol::ContentBlock;
using protocol::ToolStatus;

// Parses the argument text with Json::parse, so malformed text throws and fails the test.
// Non-object texts such as "null", "[1,2]" or a bare string are how tests reach the helpers'
// non-object branches.
protocol::ToolCall call_of(std::string id, std::string name, std::string_view arguments) {
  return {protocol::ToolCallId(std::move(id)), std::move(name), Json::parse(arguments)};
}

// Status defaults to Ok. An empty text adds no content block at all, so result_of(id, "") stands
// for a result with nothing to show. A given value becomes the structured payload that patch,
// edit, write and bash results are read from.
protocol::ToolResult result_of(std::string id, std::string text, ToolStatus status = ToolStatus::Ok,
                               std::optional<Json> value = std::nullopt) {
  protocol::ToolResult result{protocol::ToolCallId(std::move(id)), status, {}, std::nullopt};
  if (!text.empty()) result.content.push_back(ContentBlock::text(std::move(text)));
  if (value) result.value = support::JsonValue(std::move(*value));
  return result;
}

// at() and std::get both throw on a wrong index or a non-tool cell, so a bad expectation fails the
// test with an exception.
const Cell::Tool& tool_at(const Transcript& t, std::size_t i) { return std::get<Cell::Tool>(t.cells.at(i).value()); }

// Each cell kind gets a one-letter prefix; tool cells contribute their id rather than any text,
// and kinds not listed here, such as banners and plans, contribute nothing.
std::vector<std::string> texts_of(const Transcript& t) {
  std::vector<std::string> out;
  for (const auto& cell : t.cells) {
    if (auto a = cell.get_if<Cell::Assistant>()) out.push_back("A:" + a->text);
    if (auto u = cell.get_if<Cell::User>()) out.push_back("U:" + u->text);
    if (auto i = cell.get_if<Cell::Info>()) out.push_back("I:" + i->text);
    if (auto e = cell.get_if<Cell::Error>()) out.push_back("E:" + e->text);
    if (auto tool = cell.get_if<Cell::Tool>()) out.push_back("T:" + tool->id);
  }
  return out;
}

// A white-space-only delta is appended while a reply cell is open but dropped when it would open a
// new one (after the tool cell). A non-blank delta after a tool opens a fresh reply and keeps its
// leading spaces; pushing any other cell then seals the transcript again.
TEST(Transcript, DeltasJoinUntilSealedAndBlankDeltasOpenNothing) {
  Transcript t;
  t.push(Cell::user("hi"));
  t.push_text_delta("Hel");
  t.push_text_delta("lo");
  t.push_text_delta("  \n");  // continues the open cell: kept
  t.start_tool(call_of("c1", "read_file", R"({"path":"a.txt"})"));
  t.push_text_delta(" \t");  // would open a cell: dropped
  t.push_text_delta("  next");
  EXPECT_EQ(texts_of(t), (std::vector<std::string>{"U:hi", "A:Hello  \n", "T:c1", "A:  next"}));
  EXPECT_FALSE(t.sealed);
  t.push(Cell::info("note"));
  EXPECT_TRUE(t.sealed);
}

// bash_unsandboxed is displayed under the name "bash". The headline folds the doubled space and
// the trailing newline through one_line, while the detail keeps the command byte for byte.
// Starting a call seals the transcript, so a later delta would open a new reply.
TEST(Transcript, BashCallKeepsCommandAsDetailAndFoldsHeadline) {
  Transcript t;
  t.start_tool(call_of("c1", "bash_unsandboxed", R"({"command":"ls  -la\n"})"));
  const auto& cell = tool_at(t, 0);
  EXPECT_EQ(cell.name, "bash");
  EXPECT_EQ(cell.headline, "ls -la");
  EXPECT_EQ(cell.detail, "ls  -la\n");
  EXPECT_TRUE(cell.running());
  EXPECT_TRUE(t.sealed);
}

// A command that ended with a non-zero status, or was stopped (-1), is no
// success: its step shows no tick, though the call itself succeeded.
// A command's own exit status is its answer; a stopped command is no success.
TEST(Transcript, ACommandThatWasStoppedShowsNoTick) {
  struct Case {
    std::optional<Json> value;
    std::string head;
  };
  // Per these cases only exit_code -1 draws the failed head; exit code 3, a missing value and a
  // value without exit_code (a task_id) all draw the tick. The expected heads are written in
  // golden::show's notation.
  const Case cases[] = {
      {Json{{"exit_code", 0}, {"output", "x"}, {"truncated", false}}, "<✓ Ran ><make>"},
      {Json{{"exit_code", 3}, {"output", "x"}, {"truncated", false}}, "<✓ Ran ><make>"},
      {Json{{"exit_code", -1}, {"output", "x"}, {"truncated", false}}, "<✗ Failed ><make>"},
      {std::nullopt, "<✓ Ran ><make>"},
      {Json{{"task_id", "t1"}}, "<✓ Ran ><make>"},
  };
  for (const auto& c : cases) {
    Transcript t;
    t.start_tool(call_of("c", "bash", R"({"command":"make"})"));
    ASSERT_TRUE(t.finish_tool(result_of("c", "x", ToolStatus::Ok, c.value)));
    // A fixed width of 40 keeps the first line stable; no cells are toggled.
    draw::RenderSettings settings;
    settings.width = 40;
    const auto lines = draw::golden::show(draw::render(t.cells, {}, settings).lines);
    ASSERT_FALSE(lines.empty());
    // The value's JSON, or "none", goes into the failure message so a failing case can be
    // identified.
    EXPECT_TRUE(lines[0].starts_with(c.head)) << (c.value ? c.value->dump() : "none") << ": " << lines[0];
  }
}

// Because Json is ordered_json, pairs come out in the order the model sent them. String values
// print raw and unquoted, while other values print as compact JSON; non-object arguments give the
// string itself, nothing for null, or compact JSON for an array.
TEST(Transcript, DetailOfOtherToolsListsArgumentsInOrder) {
  Transcript t;
  t.start_tool(call_of("c1", "grep", R"({"pattern":"a b","max":3,"opts":{"x":1}})"));
  t.start_tool(call_of("c2", "web_fetch", R"("plain")"));
  t.start_tool(call_of("c3", "web_fetch", "null"));
  t.start_tool(call_of("c4", "web_fetch", "[1,2]"));
  EXPECT_EQ(tool_at(t, 0).detail, R"(pattern=a b max=3 opts={"x":1})");
  EXPECT_EQ(tool_at(t, 1).detail, "plain");
  EXPECT_EQ(tool_at(t, 2).detail, "");
  EXPECT_EQ(tool_at(t, 3).detail, "[1,2]");
}

// The headline takes the first rule that applies: patch headers (one path shown relative to cwd,
// several as a count), then a non-blank command, then path or file_path relative to cwd, then
// pattern, query or url. Otherwise it falls back to key=summary pairs. Blank strings are skipped,
// as the "  " command, the empty path and the " " pattern show. The 200-character command is cut
// at 120 characters: 119 plus an ellipsis.
TEST(Transcript, HeadlineRules) {
  const std::vector<std::string> cwd = {"docs", "guide"};
  const std::string long_command(200, 'x');
  struct Case {
    std::string arguments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"patch":"*** Begin Patch\n*** Add File: a\n*** Update File: b\r\n*** Delete File: c\n"})", "3 files"},
      {R"({"patch":"*** Update File: docs/guide/intro.md\n"})", "intro.md"},
      {R"({"patch":"no headers","command":"make"})", "make"},
      {R"({"command":"  ","path":"docs/api/index.md"})", "../api/index.md"},
      {R"({"file_path":"notes.md"})", "../../notes.md"},
      {R"({"path":"","file_path":"docs/guide"})", "."},
      {R"({"pattern":" ","query":"q  r","url":"u"})", "q r"},
      {R"({"a":"x","b":[1,2],"c":{"d":1},"e":true})", "a=x b=[2 items] c={1 fields} e=true"},
      {R"({})", ""},
      {"null", ""},
      {"42", "42"},
      {R"("some   text")", "some text"},
      {"[1,2,3]", "[3 items]"},
      {R"({"command":")" + long_command + R"("})", std::string(119, 'x') + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headline(Json::parse(c.arguments), cwd), c.want) << c.arguments;
  }
  // The size is in bytes: 119 one-byte characters plus the ellipsis's UTF-8 length, which shows
  // the cut counts characters, not bytes.
  auto long_headline = headline(Json::parse(R"({"command":")" + long_command + R"("})"), cwd);
  EXPECT_EQ(long_headline.size(), 119 + std::string("…").size());
}

// A no-break space counts as white space and folds with its neighbours, and leading and trailing
// runs vanish. Five "é" fit max 5 exactly; six exceed it, so max - 1 = 4 are kept and an ellipsis
// is added. With max 1 only the ellipsis is left.
TEST(Transcript, OneLineCountsCharactersNotBytes) {
  EXPECT_EQ(one_line("  a \u00a0 b\n\nc  ", 10), "a b c");
  EXPECT_EQ(one_line("ééééé", 5), "ééééé");
  EXPECT_EQ(one_line("éééééé", 5), "éééé…");
  EXPECT_EQ(one_line("abc", 1), "…");
  EXPECT_EQ(one_line("", 3), "");
}

// Strings are capped at 60 characters, so 70 "y" become 59 plus an ellipsis. Objects and arrays
// give counts, and other scalars give their JSON text.
TEST(Transcript, SummarizeValueShapes) {
  EXPECT_EQ(summarize_value(Json::parse(R"({"a":1,"b":2})")), "{2 fields}");
  EXPECT_EQ(summarize_value(Json::parse("[]")), "[0 items]");
  EXPECT_EQ(summarize_value(Json::parse("null")), "null");
  EXPECT_EQ(summarize_value(Json::parse("false")), "false");
  EXPECT_EQ(summarize_value(Json(std::string(70, 'y'))), std::string(59, 'y') + "…");
}

// For each cwd component past the common prefix, one ".." is added; repeated slashes produce no
// empty components. An empty cwd returns the path untouched, "./" and doubled slashes included.
TEST(Transcript, RelativeToCwd) {
  const std::vector<std::string> cwd = {"docs", "guide"};
  EXPECT_EQ(relative_to_cwd("docs/guide/intro.md", cwd), "intro.md");
  EXPECT_EQ(relative_to_cwd("docs/api/index.md", cwd), "../api/index.md");
  EXPECT_EQ(relative_to_cwd("docs/guide", cwd), ".");
  EXPECT_EQ(relative_to_cwd("notes.md", cwd), "../../notes.md");
  EXPECT_EQ(relative_to_cwd("//docs///guide/x", cwd), "x");
  EXPECT_EQ(relative_to_cwd("./a//b", {}), "./a//b");
}

// finish_tool matches the newest running call with the id. The first "dup" result lands on cell 1
// with its text trimmed, and the second lands on cell 0. Once neither is running, a third returns
// false. A Denied result with no content leaves result empty.
TEST(Transcript, FinishToolMatchesNewestRunningCallOnly) {
  Transcript t;
  t.start_tool(call_of("dup", "read_file", R"({"path":"a"})"));
  t.start_tool(call_of("dup", "read_file", R"({"path":"b"})"));
  EXPECT_FALSE(t.finish_tool(result_of("other", "x")));
  EXPECT_TRUE(t.finish_tool(result_of("dup", "  second  ")));
  EXPECT_TRUE(tool_at(t, 0).running());
  EXPECT_EQ(tool_at(t, 1).result, "second");
  EXPECT_TRUE(t.finish_tool(result_of("dup", "", ToolStatus::Denied)));
  EXPECT_EQ(tool_at(t, 0).status, ToolStatus::Denied);
  EXPECT_EQ(tool_at(t, 0).result, std::nullopt);
  EXPECT_FALSE(t.finish_tool(result_of("dup", "again")));
}

// Text blocks are joined with newlines and image blocks are skipped without adding a separator.
// Only the ends of the joined text are trimmed, and all-blank text gives nullopt.
TEST(Transcript, ResultTextJoinsTextBlocksAndIgnoresOthers) {
  protocol::ToolResult result{protocol::ToolCallId("c"), ToolStatus::Ok, {}, std::nullopt};
  result.content.push_back(ContentBlock::text("\n one"));
  result.content.push_back(ContentBlock(protocol::ImageBlock{"AAAA", "image/png"}));
  result.content.push_back(ContentBlock::text("two \n"));
  EXPECT_EQ(full_text(result.content), "one\ntwo");
  EXPECT_EQ(full_text({ContentBlock::text(" \n ")}), std::nullopt);
}

// Each change becomes "Kind path[ → moved_to] (+added -removed)" followed by its trimmed hunk,
// with Updated when kind is absent. Per these cases a blank hunk leaves an empty line, and counts
// that are negative or not integers show as 0. An element lacking a hunk, an empty list or a
// non-array changes field makes the result fall back to the plain text content.
TEST(Transcript, PatchResultTextFromStructuredChanges) {
  // extra is spliced in before the closing brace, so it adds sibling keys next to path and diff.
  auto change = [](std::string extra) {
    return Json::parse(R"({"path":"lib/a.txt","diff":{"added":3,"removed":1,"hunk":"@@ -1 +1 @@\n-a\n+b\n\n"})" +
                       extra + "}");
  };
  struct Case {
    std::string name;
    Json value;
    std::string want;
  };
  auto with_changes = [](std::vector<Json> changes) { return Json{{"changes", Json(changes)}}; };
  auto moved = change(R"(,"moved_to":"lib/b.txt")");
  auto added = change(R"(,"kind":"added")");
  // A hunk of newlines only, which trims to nothing.
  added["diff"]["hunk"] = "\n\n";
  auto no_hunk = Json::parse(R"({"path":"x","diff":{"added":1}})");
  // Counts of -2 and 1.5, which are expected to display as +0 and -0.
  auto negative = Json::parse(R"({"path":"d","kind":"deleted","diff":{"added":-2,"removed":1.5,"hunk":"h"}})");
  const std::vector<Case> cases = {
      {"updated", with_changes({change("")}), "Updated lib/a.txt (+3 -1)\n@@ -1 +1 @@\n-a\n+b"},
      {"moved", with_changes({moved}), "Updated lib/a.txt → lib/b.txt (+3 -1)\n@@ -1 +1 @@\n-a\n+b"},
      {"empty hunk, two files", with_changes({added, negative}), "Added lib/a.txt (+3 -1)\n\nDeleted d (+0 -0)\nh"},
      {"one element lacks a hunk", with_changes({change(""), no_hunk}), "plain text"},
      {"no changes", with_changes({}), "plain text"},
      {"changes not an array", Json{{"changes", 1}}, "plain text"},
  };
  for (const auto& c : cases) {
    Transcript t;
    t.start_tool(call_of("p", "apply_patch", R"({"patch":"*** Update File: lib/a.txt\n"})"));
    ASSERT_TRUE(t.finish_tool(result_of("p", "plain text", ToolStatus::Ok, c.value))) << c.name;
    EXPECT_EQ(tool_at(t, 0).result, c.want) << c.name;
  }
}

// For edit and write_file, a non-blank diff hunk replaces the text content, trimmed ("+x\n"
// becomes "+x"), while a blank hunk falls back to the text. Two calls per transcript check both
// cases against distinct ids.
TEST(Transcript, EditAndWriteShowTheirHunk) {
  for (std::string name : {"edit", "write_file"}) {
    Transcript t;
    t.start_tool(call_of("e", name, R"({"path":"f"})"));
    t.start_tool(call_of("g", name, R"({"path":"f"})"));
    t.finish_tool(result_of("e", "text", ToolStatus::Ok, Json::parse(R"({"diff":{"hunk":"+x\n"}})")));
    t.finish_tool(result_of("g", "text", ToolStatus::Ok, Json::parse(R"({"diff":{"hunk":"\n"}})")));
    EXPECT_EQ(tool_at(t, 0).result, "+x") << name;
    EXPECT_EQ(tool_at(t, 1).result, "text") << name;
  }
  // Other tools never look at the structured value.
  Transcript t;
  t.start_tool(call_of("r", "read_file", R"({"path":"f"})"));
  t.finish_tool(result_of("r", "content", ToolStatus::Ok, Json::parse(R"({"diff":{"hunk":"+x"}})")));
  EXPECT_EQ(tool_at(t, 0).result, "content");
}

// A hosted call is added already finished with Ok status and the id "hosted:" plus its name. Its
// query becomes the headline unfolded and the detail "query=…", and a missing query leaves both
// empty. Since the cell is not running, finish_tool cannot match it.
TEST(Transcript, HostedToolIsBornFinished) {
  Transcript t;
  t.hosted_tool("web_search", std::string("cats  and dogs"));
  t.hosted_tool("web_search", std::nullopt);
  EXPECT_EQ(tool_at(t, 0), (Cell::Tool{"hosted:web_search", "web_search", "cats  and dogs", "query=cats  and dogs",
                                        std::nullopt, ToolStatus::Ok}));
  EXPECT_EQ(tool_at(t, 1).headline, "");
  EXPECT_EQ(tool_at(t, 1).detail, "");
  EXPECT_FALSE(t.finish_tool(result_of("hosted:web_search", "x")));
}

// request_permission records the pending id, the display name, the folded headline and the reason,
// and adds no cell. An answer for an unknown id changes nothing. An answer for the pending id
// clears it and leaves the plan alone. An answer for the plan's id sets its verdict, and a later
// answer replaces it.
TEST(Transcript, PermissionRequestsAndPlanVerdicts) {
  Transcript t;
  t.push(Cell::Plan{"perm-1", "the plan", std::nullopt, std::nullopt});
  t.request_permission({"perm-2"}, call_of("c", "bash_unsandboxed", R"({"command":"rm  x"})"), "outside");
  EXPECT_EQ(t.pending, (PendingApproval{"perm-2", "bash", "rm x", "outside"}));
  EXPECT_EQ(t.cells.size(), 1u);

  t.answer_permission({"perm-9"}, PermissionAnswer::Deny);  // neither pending nor a plan
  EXPECT_TRUE(t.pending.has_value());
  t.answer_permission({"perm-2"}, PermissionAnswer::AllowOnce);
  EXPECT_FALSE(t.pending.has_value());
  EXPECT_EQ(std::get<Cell::Plan>(t.cells[0].value()).verdict, std::nullopt);

  t.answer_permission({"perm-1"}, PermissionAnswer::AllowAlways);
  t.answer_permission({"perm-1"}, PermissionAnswer::Deny);  // a later answer overwrites
  EXPECT_EQ(std::get<Cell::Plan>(t.cells[0].value()).verdict, PermissionAnswer::Deny);
}

// With no banner cell nothing changes, not even sealed. Otherwise only the earliest banner (index
// 1) is replaced and later banners keep their lines.
TEST(Transcript, ReplaceBannerNeedsABannerCell) {
  Transcript t;
  EXPECT_FALSE(t.replace_banner({"x"}));
  EXPECT_TRUE(t.cells.empty());
  EXPECT_FALSE(t.sealed);
  t.push(Cell::user("u"));
  t.push(Cell::Banner{{"a"}});
  t.push(Cell::Banner{{"b"}});
  EXPECT_TRUE(t.replace_banner({"new"}));
  EXPECT_EQ(std::get<Cell::Banner>(t.cells[1].value()).lines, std::vector<std::string>{"new"});
  EXPECT_EQ(std::get<Cell::Banner>(t.cells[2].value()).lines, std::vector<std::string>{"b"});
}

// History replay skips system messages and blank user text, and joins consecutive text blocks of
// one message into one reply. It attaches the tool message's result to call c1 by id. The
// transcript ends sealed, so a new delta opens a fifth cell instead of extending "done".
TEST(Transcript, ReplayOfHistory) {
  using protocol::Message;
  using protocol::Role;
  Message assistant{Role::assistant, {ContentBlock::text("Look"), ContentBlock::text("ing"),
                                      ContentBlock(call_of("c1", "read_file", R"({"path":"a"})"))}};
  std::vector<Message> history = {
      Message::of_text(Role::system, "sys"), Message::of_text(Role::user, "hi"), Message::of_text(Role::user, "  "),
      assistant, Message{Role::tool, {ContentBlock(result_of("c1", "body"))}}, Message::of_text(Role::assistant, "done"),
  };
  Transcript t;
  t.replay(history);
  EXPECT_EQ(texts_of(t), (std::vector<std::string>{"U:hi", "A:Looking", "T:c1", "A:done"}));
  EXPECT_EQ(tool_at(t, 2).result, "body");
  EXPECT_TRUE(t.sealed);
  t.push_text_delta("more");  // a resumed transcript never extends a replayed reply
  EXPECT_EQ(t.cells.size(), 5u);
}

// Recorded replay follows event order, so ToolCallStart places the tool cell before the response's
// text, and the call block inside the response does not add a second one. Unlike history replay,
// each text block becomes its own reply, and thinking shows as an info cell with a "Thinking…"
// line. A tool-role context message is shown while a system one is hidden. Of the two Rewound
// events only the second yields an info line, and Error becomes an error cell.
TEST(Transcript, ReplayOfRecordedEvents) {
  namespace ev = protocol::events;
  using protocol::Message;
  using protocol::Role;
  auto call = call_of("c1", "bash", R"({"command":"ls"})");
  Message response{Role::assistant, {ContentBlock::text("a"), ContentBlock::text("b"),
                                     ContentBlock(protocol::ContentBlock::Thinking{"hmm", std::nullopt}),
                                     ContentBlock(call)}};
  std::vector<protocol::SessionEvent> events = {
      ev::SessionStart{},
      ev::TurnStart{{}, Message::of_text(Role::user, "go"), std::nullopt},
      ev::ToolCallStart{{}, call},
      ev::ModelResponse{{}, response, {}, {}},
      ev::ToolCallEnd{{}, result_of("c1", "out")},
      ev::ContextMessage{{}, "ctx", Message::of_text(Role::tool, "note")},
      ev::ContextMessage{{}, "ctx", Message::of_text(Role::system, "hidden")},
      ev::HostedToolCall{{}, "web_search", std::string("q")},
      ev::Rewound{protocol::RewindScope::files, std::nullopt, "p", 0, {}, std::nullopt, std::nullopt},
      ev::Rewound{protocol::RewindScope::both, std::vector<Message>{}, "p", 0, {}, std::nullopt, std::nullopt},
      ev::Error{std::nullopt, "boom"},
  };
  Transcript t;
  t.replay_recorded(events);
  EXPECT_EQ(texts_of(t), (std::vector<std::string>{"U:go", "T:c1", "A:a", "A:b", "I:Thinking…\nhmm", "I:note",
                                                   "T:hosted:web_search", "I:Conversation rewound", "E:boom"}));
  EXPECT_EQ(tool_at(t, 1).result, "out");
  EXPECT_TRUE(t.sealed);
}

// Unknown names use themselves as the verb and "calls" as the noun. same_run is checked in both
// orders because the grouping must be symmetric: read-style tools group together, bash and edit
// never group even with themselves, and web groups only with web.
TEST(Transcript, GroupingWords) {
  EXPECT_EQ(verb("grep"), (std::pair<std::string_view, std::string_view>{"Searched", "patterns"}));
  EXPECT_EQ(verb("apply_patch"), (std::pair<std::string_view, std::string_view>{"Edited", "files"}));
  EXPECT_EQ(verb("mcp__x"), (std::pair<std::string_view, std::string_view>{"mcp__x", "calls"}));
  struct Case {
    std::string_view a, b;
    bool want;
  };
  for (auto c : std::vector<Case>{{"grep", "read_file", true}, {"list_dir", "grep", true}, {"bash", "bash", false},
                                  {"edit", "edit", false}, {"web", "web", true}, {"web", "grep", false},
                                  {"write_file", "x", false}}) {
    EXPECT_EQ(same_run(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(same_run(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

// Per these cases read_file never has compact detail, bash needs non-empty output, edit without a
// result has none, and web needs a non-empty detail.
TEST(Transcript, CompactDetail) {
  auto cell = [](std::string name, std::string detail, std::optional<std::string> result) {
    return Cell::Tool{"i", std::move(name), "", std::move(detail), std::move(result), ToolStatus::Ok};
  };
  EXPECT_FALSE(has_compact_detail(cell("read_file", "d", "out")));
  EXPECT_TRUE(has_compact_detail(cell("bash", "ls", "out")));
  EXPECT_FALSE(has_compact_detail(cell("bash", "ls", "")));
  EXPECT_FALSE(has_compact_detail(cell("edit", "d", std::nullopt)));
  EXPECT_TRUE(has_compact_detail(cell("web", "d", std::nullopt)));
  EXPECT_FALSE(has_compact_detail(cell("web", "", std::nullopt)));
}

// Per these cases a lone finished read-style call is not expandable, while two adjacent ones are,
// from the run's first index. A bash call is expandable only with non-empty output. The newest
// expandable step's start index is returned.
TEST(Transcript, LastExpandable) {
  auto build = [](std::vector<std::pair<std::string, std::optional<std::string>>> tools) {
    Transcript t;
    // Ids run c0, c1, …; a nullopt result leaves that call running.
    int n = 0;
    for (auto& [name, result] : tools) {
      auto id = "c" + std::to_string(n++);
      t.start_tool(call_of(id, name, R"({"path":"p"})"));
      if (result) t.finish_tool(result_of(id, *result));
    }
    return t;
  };
  using Tools = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(build(Tools{{"read_file", "a"}, {"read_file", "b"}, {"bash", ""}}).last_expandable(), 0u);
  EXPECT_EQ(build(Tools{{"read_file", "a"}}).last_expandable(), std::nullopt);
  EXPECT_EQ(build(Tools{{"bash", "out"}, {"read_file", "a"}}).last_expandable(), 0u);
  EXPECT_EQ(build(Tools{{"grep", "a"}, {"read_file", "b"}, {"bash", "x"}}).last_expandable(), 2u);
  // A running call splits a run.
  EXPECT_EQ(build(Tools{{"grep", "a"}, {"grep", std::nullopt}, {"grep", "b"}}).last_expandable(), std::nullopt);
  // A cell of another kind also ends a run.
  auto t = build(Tools{{"grep", "a"}});
  t.push(Cell::info("n"));
  t.start_tool(call_of("z", "grep", R"({"path":"p"})"));
  t.finish_tool(result_of("z", "b"));
  EXPECT_EQ(t.last_expandable(), std::nullopt);
}

// request_permission adds no cell, so the user prompts sit at indices 0 and 2. clear empties the
// cells and unseals but keeps the pending request.
TEST(Transcript, UserPromptsAndClear) {
  Transcript t;
  t.push(Cell::user("one"));
  t.push_text_delta("reply");
  t.push(Cell::user("two"));
  t.request_permission({"perm-1"}, call_of("c", "bash", "{}"), "");
  EXPECT_EQ(t.user_prompts(), (std::vector<std::pair<std::size_t, std::string>>{{0, "one"}, {2, "two"}}));
  t.clear();
  EXPECT_TRUE(t.cells.empty());
  EXPECT_FALSE(t.sealed);
  EXPECT_TRUE(t.pending.has_value());
}

// Escape sequences and the lone 0x9b byte are stored in the reply exactly as received.
TEST(Transcript, ControlCharactersAreKeptAsGiven) {
  Transcript t;
  t.push_text_delta("\x1b]0;title\x07 \x9b");
  EXPECT_EQ(std::get<Cell::Assistant>(t.cells[0].value()).text, "\x1b]0;title\x07 \x9b");
}

// path() appends to the temporary root and dereferences from_bytes, assuming the joined text is a
// valid absolute path. tmp_ is declared before root_ so it is constructed first, which root_'s
// initializer relies on.
class TranscriptCwd : public ::testing::Test {
 protected:
  paths::AbsPath path(const std::string& rest) { return *paths::AbsPath::from_bytes(root_.string() + rest); }
  test_support::TempDir tmp_{"vesk-transcript"};
  std::filesystem::path root_ = tmp_.path();
};

// repo holds .git, so components are counted below it. The symlink to repo/docs gives the same
// components as the real path. The repo directory itself and a path that does not exist both give
// an empty cwd.
TEST_F(TranscriptCwd, ComponentsBelowTheWorkspaceRoot) {
  std::filesystem::create_directories(root_ / "repo/.git");
  std::filesystem::create_directories(root_ / "repo/docs/guide");
  std::filesystem::create_directory_symlink(root_ / "repo/docs", root_ / "link");
  EXPECT_EQ(Transcript::with_cwd(path("/repo/docs/guide")).cwd, (std::vector<std::string>{"docs", "guide"}));
  EXPECT_EQ(Transcript::with_cwd(path("/link/guide")).cwd, (std::vector<std::string>{"docs", "guide"}));
  EXPECT_TRUE(Transcript::with_cwd(path("/repo")).cwd.empty());
  EXPECT_TRUE(Transcript::with_cwd(path("/missing")).cwd.empty());
}

}  // namespace
}  // namespace vesk::tui
