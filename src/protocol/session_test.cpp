/*
 * Tests the transcript line format declared in session.hpp. Every line of a golden transcript must
 * read and then write back byte for byte. Malformed lines must fail with an exact message and key
 * path, and keys outside a line's kind are skipped. Absent and defaulted fields follow per-field
 * presence rules, and deep nesting is refused. Test lines are built with `line()`, which puts the
 * fixed `at` member first, matching where write_line puts it. The last test checks that reading
 * from a node given up moves its long strings into the event instead of copying them.
 */
#include "protocol/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"

namespace vesk::protocol {
namespace {

// A fixed turn id that must parse as a UUID wherever a kind needs `turn`, unlike the refused
// "not-a-uuid".
const std::string kTurn = "0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9e";
// The `at` member with its key, ready to splice after the opening brace; since `at` is kept as
// read, it is written back unchanged.
const std::string kAt = R"("at":"2026-12-12T07:43:11.123+00:00")";

// Splits the golden transcript into lines, each keeping its own line feed so it compares directly
// with write_line output. A missing file reads as empty, which the first test's size check
// catches.
std::vector<std::string> golden_lines() {
  // Binary mode keeps the bytes exactly as stored, so the byte-for-byte comparison would also see
  // any carriage return.
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/rollout.jsonl", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines;
  std::string text = all.str();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));  // with its line feed
    start = end + 1;
  }
  return lines;
}

// Wraps a kind's fields after the fixed `at`: for example, line(R"("kind":"error","message":"x")")
// gives {"at":…,"kind":"error","message":"x"}. `rest` carries no braces of its own.
std::string line(const std::string& rest) { return "{" + kAt + "," + rest + "}"; }

// Each golden line is read, written back, compared with the original bytes, and read again; the
// two reads must be equal. The kinds seen must cover all of kSessionEventKinds.
TEST(SessionEvent, GoldenTranscriptReadsAndWritesBackByteForByte) {
  auto lines = golden_lines();
  // The golden file needs at least one line per kind for the coverage check at the end, so it can
  // never hold fewer than 17 lines.
  ASSERT_GE(lines.size(), 17u);
  std::set<std::string_view> kinds;
  for (const auto& text : lines) {
    ASSERT_EQ(text.back(), '\n');
    // read_line takes the line without its line feed, so the last character is cut off first.
    auto envelope = read_line(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(envelope) << text << envelope.error().to_string();
    kinds.insert(kind_word(envelope->event));
    std::string written = write_line(*envelope);
    EXPECT_EQ(written, text);
    // The only line feed is the final one, so line feeds inside strings must have been escaped.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
    auto again = read_line(std::string_view(written).substr(0, written.size() - 1));
    ASSERT_TRUE(again);
    // Equality of values, not only of bytes: the written text must carry every field of the parsed
    // envelope.
    EXPECT_EQ(*again, *envelope);
  }
  // The set holds each kind once, so equal sizes mean every kind appeared at least once.
  EXPECT_EQ(kinds.size(), kSessionEventKinds.size());
}

// Each case is a line read_line must refuse, together with the exact error message and the key
// path where the fault sits.
TEST(SessionEvent, RefusedLinesNameWhatIsWrong) {
  // Appended after any unknown kind word, in kSessionEventKinds order. Kind matching is exact and
  // case-sensitive, as the three misspellings of turn_end show.
  const std::string all_kinds =
      "expected one of `session_start`, `turn_start`, `model_request`, `model_response`, `tool_call_start`, "
      "`tool_call_end`, `hosted_tool_call`, `guardian_review`, `context_fragment`, `context_message`, "
      "`compacted`, `turn_end`, `subagent_start`, `subagent_end`, `checkpoint`, `rewound`, `error`";
  const std::string turn = R"("turn":")" + kTurn + R"(")";
  const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})";
  struct Case {
    std::string text;
    std::string message;
    // Empty when the fault belongs to the whole line: a missing or repeated key, a line that is
    // not an object, or a parse failure.
    std::string path = "";
  };
  // Duplicate keys are refused even with equal values. -1 is an invalid value for u64, while 1.5
  // is an invalid type. Null is refused where a sequence or string is required. Anything after the
  // object is refused, even on a following line. The rewound case reports only `prompt` as
  // missing, because removed_messages defaults and history is optional.
  const Case cases[] = {
      {R"({"kind":"error","message":"x"})", "missing field `at`"},
      {line(R"("message":"x")"), "missing field `kind`"},
      {line(R"("kind":"error","kind":"error","message":"x")"), "duplicate field `kind`"},
      {R"({"at":"a","at":"b","kind":"error","message":"x"})", "duplicate field `at`"},
      {R"({"at":5,"kind":"error","message":"x"})", "invalid type: integer `5`, expected a string", "at"},
      {line(R"("kind":"Turn_end")"), "unknown variant `Turn_end`, " + all_kinds, "kind"},
      {line(R"("kind":"turn-end")"), "unknown variant `turn-end`, " + all_kinds, "kind"},
      {line(R"("kind":"TURN_END")"), "unknown variant `TURN_END`, " + all_kinds, "kind"},
      {line(R"("kind":7)"), "invalid type: integer `7`, expected variant identifier", "kind"},
      {line(R"("kind":"turn_end",)" + turn + R"(,"stop_reason":"end_turn")"), "missing field `usage`"},
      {line(R"("kind":"model_response",)" + turn + R"(,"message":{"role":"assistant","content":[]},)" + usage),
       "missing field `stop_reason`"},
      {line(R"("kind":"compacted",)" + turn + R"(,"summary":{"role":"user","content":[]})"),
       "missing field `removed_messages`"},
      {line(R"("kind":"rewound","scope":"both")"), "missing field `prompt`"},
      {line(R"("kind":"rewound","scope":"all","prompt":"")"),
       "unknown variant `all`, expected one of `conversation`, `files`, `both`", "scope"},
      {line(R"("kind":"checkpoint",)" + turn + R"(,"user_turn":-1,"snapshot":"s")"),
       "invalid value: integer `-1`, expected u64", "user_turn"},
      {line(R"("kind":"checkpoint",)" + turn + R"(,"user_turn":1.5,"snapshot":"s")"),
       "invalid type: floating point `1.5`, expected u64", "user_turn"},
      {line(R"("kind":"checkpoint",)" + turn + R"(,"user_turn":0,"user_turn":0,"snapshot":"s")"),
       "duplicate field `user_turn`"},
      {line(R"("kind":"checkpoint","turn":"not-a-uuid","user_turn":0,"snapshot":"s")"),
       "invalid value: string \"not-a-uuid\", expected a UUID string", "turn"},
      {line(R"("kind":"session_start","cwd":"/","provider":"p","model":"m","parent":"0190f3a2")"),
       "invalid value: string \"0190f3a2\", expected a UUID string", "parent"},
      {line(R"("kind":"turn_start",)" + turn + R"(,"input":{"role":"user","content":[{"type":"Text","text":"x"}]})"),
       "unknown variant `Text`, expected one of `text`, `image`, `thinking`, `tool_call`, `tool_result`",
       "input.content[0].type"},
      {line(R"("kind":"model_request",)" + turn + R"(,"messages":[],"tools":[],"reasoning_effort":"High")"),
       "unknown variant `High`, expected one of `low`, `medium`, `high`, `xhigh`, `max`, `ultra`", "reasoning_effort"},
      {line(R"("kind":"turn_end",)" + turn + R"(,"stop_reason":"refusal",)" + usage),
       "invalid type: string \"refusal\", expected struct variant StopReason::Refusal", "stop_reason"},
      {line(R"("kind":"guardian_review",)" + turn + R"(,"tool_name":"t","model":"m","allow":"yes")"),
       "invalid type: string \"yes\", expected a boolean", "allow"},
      {line(R"("kind":"rewound","scope":"both","prompt":"","restored_files":null)"),
       "invalid type: null, expected a sequence", "restored_files"},
      {line(R"("kind":"error","message":null)"), "invalid type: null, expected a string", "message"},
      {R"(["at","kind"])", "invalid type: sequence, expected struct SessionEventEnvelope"},
      {R"("error")", "invalid type: string \"error\", expected struct SessionEventEnvelope"},
      {"", "EOF while parsing a value"},
      {line(R"("kind":"error","message":"x")") + "}", "trailing characters"},
      {line(R"("kind":"error","message":"x")") + "\n{}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_line(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // Paths run into nested records and arrays, as in "input.content[0].type" for a bad content
    // block inside turn_start.
    EXPECT_EQ(r.error().path, c.path) << c.text;
    // Every error carries a line of at least 1, even for empty input.
    EXPECT_GE(r.error().line, 1u) << c.text;
  }
}

// Keys from other kinds (message, usage, scope, history) hold values that would be invalid for
// those kinds, yet they are skipped unchecked. An unknown key may even come before `kind`; only
// checkpoint's own fields are read.
TEST(SessionEvent, KeysOutsideTheKindAreIgnored) {
  std::string text = line(R"("extra":{"deep":[1,2,{"x":null}]},"kind":"checkpoint","turn":")" + kTurn +
                          R"(","message":5,"usage":"nonsense","user_turn":3,"scope":"nope","snapshot":"abc","history":7)");
  auto envelope = read_line(text);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  const auto& checkpoint = std::get<events::Checkpoint>(envelope->event);
  EXPECT_EQ(checkpoint.user_turn, 3u);
  EXPECT_EQ(checkpoint.snapshot, "abc");
  // Only checkpoint's fields are written back, in their declared order; the ignored keys are gone.
  EXPECT_EQ(write_line(*envelope), line(R"("kind":"checkpoint","turn":")" + kTurn +
                                        R"(","user_turn":3,"snapshot":"abc")") + "\n");
}

// Each case pairs a line as read with its expected written form, showing how each optional field
// treats null and absence.
TEST(SessionEvent, PresenceRules) {
  struct Case {
    const char* what;
    std::string text;     // a line as read
    std::string written;  // as written back (without `at`)
  };
  const std::string turn = R"("turn":")" + kTurn + R"(")";
  // parent, context_fragment's turn and undo accept null and are left out when written. error's
  // turn and subagent_end's session are always written, with null when absent. removed_messages is
  // written even at 0, and an empty restored_files is dropped.
  const Case cases[] = {
      {"parent null reads as absent and is left out", R"("kind":"session_start","cwd":"/","provider":"p","model":"m","parent":null)",
       R"("kind":"session_start","cwd":"/","provider":"p","model":"m")"},
      {"error without turn is written with null", R"("kind":"error","message":"boom")",
       R"("kind":"error","turn":null,"message":"boom")"},
      {"subagent_end without session is written with null",
       R"("kind":"subagent_end",)" + turn +
           R"(,"agent":"a","status":"failed","summary":"","usage":{"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"reasoning_tokens":0})",
       R"("kind":"subagent_end",)" + turn +
           R"(,"agent":"a","session":null,"status":"failed","summary":"","usage":{"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"reasoning_tokens":0})"},
      {"context_fragment without turn leaves it out", R"("kind":"context_fragment","turn":null,"name":"n","text":"t")",
       R"("kind":"context_fragment","name":"n","text":"t")"},
      {"rewound defaults", R"("kind":"rewound","scope":"files","prompt":"p")",
       R"("kind":"rewound","scope":"files","prompt":"p","removed_messages":0)"},
      {"rewound empty restored_files is left out",
       R"("kind":"rewound","scope":"both","history":[],"prompt":"p","removed_messages":2,"restored_files":[],"undo":null)",
       R"("kind":"rewound","scope":"both","history":[],"prompt":"p","removed_messages":2)"},
      {"any string is an at", R"("kind":"error","turn":null,"message":"")", R"("kind":"error","turn":null,"message":"")"},
  };
  for (const auto& c : cases) {
    // Both forms go through line(), so the written line must also begin with the same `at`.
    auto envelope = read_line(line(c.text));
    ASSERT_TRUE(envelope) << c.what << ": " << envelope.error().to_string();
    EXPECT_EQ(write_line(*envelope), line(c.written) + "\n") << c.what;
  }

  // `at` is any string, with no date check, and it may come last: key order in the object does not
  // matter.
  auto odd_at = read_line(R"({"kind":"error","message":"x","at":"yesterday, roughly"})");
  ASSERT_TRUE(odd_at);
  EXPECT_EQ(odd_at->at, "yesterday, roughly");
  // A files-scope rewound with only scope and prompt reads removed_messages as 0, restored_files
  // as empty and history as absent.
  auto rewound = read_line(line(R"("kind":"rewound","scope":"files","prompt":"p")"));
  const auto& r = std::get<events::Rewound>(rewound->event);
  EXPECT_EQ(r.removed_messages, 0u);
  EXPECT_TRUE(r.restored_files.empty());
  EXPECT_FALSE(r.history);
}

// Events built in code, several with line feeds inside strings (input text, command, prompt, file
// name, error, tool arguments), must write as one line and read back equal.
TEST(SessionEvent, WrittenEventsReadBackEqualWithTheSameAt) {
  // Parsed as ordered JSON so the argument members keep the order given, as ToolCall::arguments
  // does.
  ToolCall call{.id = ToolCallId("c1"), .name = "write_file",
                .arguments = nlohmann::ordered_json::parse(R"({"path":"a.txt","content":"one\ntwo\n"})")};
  // The ids are fresh each run, so this test checks the round trip rather than fixed text.
  std::vector<SessionEvent> events = {
      events::SessionStart{.cwd = "/w", .provider = "zozi", .model = "m", .parent = SessionId::new_v7()},
      events::TurnStart{.turn = TurnId::new_v7(), .input = Message::of_text(Role::user, "line one\nline two"),
                        .approval_policy = "auto"},
      events::ToolCallStart{.turn = TurnId::new_v7(), .call = call},
      events::GuardianReview{.turn = TurnId::new_v7(), .tool_name = "bash_unsandboxed", .model = "m", .allow = true,
                             .reason = std::nullopt, .command = "rm -rf build\n", .justification = std::nullopt},
      events::ModelRequest{.turn = TurnId::new_v7(), .messages = {Message::of_text(Role::user, "q")}, .tools = {},
                           .reasoning_effort = std::nullopt, .model = "m", .next_user_turn = 7},
      events::Rewound{.scope = RewindScope::both, .history = std::vector<Message>{}, .prompt = "p\n",
                      .removed_messages = 4, .restored_files = {"a\nb"}, .undo = "u", .next_user_turn = 3},
      events::Error{.turn = std::nullopt, .message = "multi\nline"},
  };
  for (const auto& event : events) {
    // `at` has six fractional digits and, being kept as text, must survive exactly.
    SessionEventEnvelope envelope{.at = "2026-12-12T07:43:11.123456+00:00", .event = event};
    std::string text = write_line(envelope);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // Every written line starts with `at` and then `kind`.
    EXPECT_TRUE(text.starts_with(R"({"at":"2026-12-12T07:43:11.123456+00:00","kind":")")) << text;
    auto back = read_line(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, envelope);
  }
}

// Builds depth copies of `open`, then `inner`, then depth copies of `close`: nested(2, "[", "x",
// "]") gives "[[x]]". The reserve avoids repeated growth for depths up to 100000.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Overly deep input must fail with "recursion limit exceeded" rather than exhausting the stack.
// This is checked both for raw tool arguments and for tool results nested inside tool results.
TEST(SessionEvent, DeepNestingFailsCleanly) {
  const std::string start = R"("kind":"tool_call_start","turn":")" + kTurn + R"(","call":{"id":"c","name":"n","arguments":)";
  // 100000 nested arrays inside the arguments value, which the reader must stop at its depth
  // limit.
  auto deep_arguments = read_line(line(start + nested(100000, "[", "", "]") + "}"));
  ASSERT_FALSE(deep_arguments);
  EXPECT_EQ(deep_arguments.error().message, "recursion limit exceeded");

  const std::string result_open = R"({"type":"tool_result","id":"r","status":"ok","content":[)";
  const std::string end_start = R"("kind":"tool_call_end","turn":")" + kTurn + R"(","result":{"id":"r","status":"ok","content":[)";
  // Already 100 nested results fail, while 60 below read, so the limit lies between them. Each
  // nested result adds both an object level and an array level.
  for (std::size_t depth : {std::size_t{100}, std::size_t{50000}}) {
    // The final "]}" closes the outermost result's content array and its result object.
    auto deep_results = read_line(line(end_start + nested(depth, result_open, "", "]}") + "]}"));
    ASSERT_FALSE(deep_results);
    EXPECT_EQ(deep_results.error().message, "recursion limit exceeded");
  }

  // Nesting within the limit reads, writes and reads back.
  std::string ok = line(end_start + nested(60, result_open, R"({"type":"text","text":"x"})", "]}") + "]}");
  auto shallow = read_line(ok);
  ASSERT_TRUE(shallow) << shallow.error().to_string();
  // The accepted nesting writes back identically, so no nested result is lost.
  EXPECT_EQ(write_line(*shallow), ok + "\n");
}

// Where the one string of `big` characters sits in a parsed line.
const char* big_string_in(const support::json::Node& node, const std::string& big) {
  // Searches depth first for the big string and returns the address of its characters inside the
  // node, or nullptr if absent. Comparing that address with the event's string shows whether the
  // buffer was moved.
  if (node.is_string() && node.as_string() == big) return node.as_string().data();
  for (const auto& item : node.items()) {
    if (const char* found = big_string_in(item, big)) return found;
  }
  return nullptr;
}

// A line's strings move into its event, so a long reply is not held twice
// while its line is read; the event is the one a const node gives.
TEST(SessionEvent, ANodeGivenUpMovesItsStringsIntoTheEvent) {
  // Long enough that its characters sit in a heap buffer, which a move hands over; a short string
  // could be copied into an inline buffer and change address.
  const std::string big(4096, 'r');
  const std::string turn = R"("turn":")" + kTurn + R"(",)";
  struct Case {
    std::string rest;
    // Returns where the big string ends up inside the event read for this case's kind.
    std::function<const std::string&(const SessionEvent&)> text;
  };
  // The four places a long text can arrive: a response message, a request's history, a tool
  // result's content, and tool call arguments.
  const std::vector<Case> cases = {
      {R"("kind":"model_response",)" + turn + R"("message":{"role":"assistant","content":[{"type":"text","text":")" +
           big + R"("}]},"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2,)" +
           R"("cached_input_tokens":0,"reasoning_tokens":0})",
       [](const SessionEvent& e) -> const std::string& {
         return std::get<events::ModelResponse>(e).message.content[0].get_if<ContentBlock::Text>()->text;
       }},
      {R"("kind":"model_request",)" + turn + R"("messages":[{"role":"user","content":[{"type":"text","text":")" + big +
           R"("}]}],"tools":[])",
       [](const SessionEvent& e) -> const std::string& {
         return std::get<events::ModelRequest>(e).messages[0].content[0].get_if<ContentBlock::Text>()->text;
       }},
      {R"("kind":"tool_call_end",)" + turn + R"("result":{"id":"c","status":"ok","content":[{"type":"text","text":")" +
           big + R"("}]})",
       [](const SessionEvent& e) -> const std::string& {
         return std::get<events::ToolCallEnd>(e).result.content[0].get_if<ContentBlock::Text>()->text;
       }},
      {R"("kind":"tool_call_start",)" + turn + R"("call":{"id":"c","name":"n","arguments":{"content":")" + big +
           R"("}})",
       [](const SessionEvent& e) -> const std::string& {
         return std::get<events::ToolCallStart>(e).call.arguments->at("content").get_ref<const std::string&>();
       }},
  };
  for (const Case& c : cases) {
    // Parsed once, so the same node can be read as const first and then given up.
    auto node = support::json::parse(line(c.rest));
    ASSERT_TRUE(node) << c.rest;
    SessionEvent copied;
    // The const read gives the reference event and leaves the node's strings in place for
    // big_string_in to find.
    ASSERT_TRUE(read_json(std::as_const(*node), copied)) << c.rest;
    // The address is taken before the move read, because the node gives up its strings afterwards.
    const char* where = big_string_in(*node, big);
    ASSERT_NE(where, nullptr) << c.rest;
    SessionEvent taken;
    ASSERT_TRUE(read_json(std::move(*node), taken)) << c.rest;
    EXPECT_EQ(taken, copied) << c.rest;
    // The same data pointer means the characters were moved into the event, not copied.
    EXPECT_EQ(c.text(taken).data(), where) << c.rest;
  }
  // Every kind reads the same either way.
  for (const auto& text : golden_lines()) {
    auto node = support::json::parse(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(node) << text;
    SessionEvent copied;
    SessionEvent taken;
    ASSERT_TRUE(read_json(std::as_const(*node), copied)) << text;
    ASSERT_TRUE(read_json(std::move(*node), taken)) << text;
    EXPECT_EQ(taken, copied) << text;
  }
}

}  // namespace
}  // namespace vesk::protocol
