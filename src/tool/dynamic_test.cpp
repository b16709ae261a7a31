/*
 * Tests the typed-to-dynamic adapter from the outside. An Echo tool defines call_approval, and a
 * Chatty tool overrides only execute; each is wrapped by into_dyn and called with raw JSON
 * arguments. The cases check the rendered content and the kept JSON value, argument-reader
 * messages, body errors passing through, the approval fallback, forwarded defaults, stream
 * draining and the exact schema text. The last tests check schema definitions and the kind and
 * requirement reason texts.
 */
#include "tool/dynamic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::tool {
namespace {

using nlohmann::ordered_json;
using support::json::Node;
using support::json::Read;

// Covers the three reader shapes read_record is given below: a required text, an optional unsigned
// integer and a defaulted boolean.
struct EchoArgs {
  std::string path;
  std::optional<std::uint64_t> limit;
  bool loud = false;

  static ArgsSchema schema() {
    return {.title = "EchoArgs",
            .properties = {text_property("path", "Path to echo."), optional_uint_property("limit", "Most bytes."),
                           bool_property("loud", "Shout.", false)}};
  }
};

// Reads either an object or a positional array in the field order path, limit, loud, as the tests
// below show. A missing path fails, an absent limit stays empty and an absent loud stays false;
// args_shape supplies the "expected struct EchoArgs" wording of type errors.
Read<void> read_json(const Node& node, EchoArgs& out) {
  using namespace support::json;
  return read_record(node, args_shape("struct EchoArgs"),
                     {required("path", out.path), optional("limit", out.limit), defaulted("loud", out.loud)});
}

// limit is a plain integer, so an absent argument limit is written out as 0, not null.
struct EchoOutput {
  std::string path;
  std::uint64_t limit = 0;

  std::vector<protocol::ContentBlock> render() const { return text_content("echo " + path); }
};

// Writes path, then limit; the kept value keeps this order, and the dump comparisons in the tests
// depend on it.
void write_json(support::json::Writer& w, const EchoOutput& out) {
  w.begin_object();
  support::json::write_field(w, "path", out.path);
  support::json::write_field(w, "limit", out.limit);
  w.end_object();
}

// Defines call_approval, so approval depends on the arguments; it has no should_list or execute,
// so the adapter uses their defaults.
struct Echo {
  using Args = EchoArgs;
  using Output = EchoOutput;
  static constexpr std::string_view kId = "echo";

  // The text depends on which tools are listed; for example, a context holding
  // {"echo","read_file"} gives "Echo, then read.".
  std::string description(const ListToolsContext& ctx) const {
    return ctx.has("read_file") ? "Echo, then read." : "Echo.";
  }
  // OutsideSandbox is what the adapter's call_approval falls back to when the arguments do not
  // read.
  ToolCapabilities capabilities() const {
    return {.timeout_ms = std::nullopt,
            .read_only = true,
            .approval = ApprovalRequirement::OutsideSandbox,
            .kind = ToolKind::Read};
  }
  // Used only once the arguments read: loud true asks a person, and anything else is auto-allowed.
  ApprovalRequirement call_approval(const paths::AbsPath&, const EchoArgs& args) const {
    return args.loud ? ApprovalRequirement::NeedsPerson : ApprovalRequirement::AutoAllowed;
  }
  // Cancellation is checked first, so a cancelled token wins even when the path is valid.
  ToolResultOf<EchoOutput> run(EchoArgs args, ToolCallContext ctx) const {
    if (ctx.cancelled()) return std::unexpected(ToolError::cancelled());
    if (args.path == "fail") return std::unexpected(ToolError::custom("echo_failed", "fail: asked to"));
    // An absent limit becomes 0 in the output record.
    return EchoOutput{args.path, args.limit.value_or(0)};
  }
};

// A tool without the optional operations, whose stream reports progress.
struct Chatty {
  using Args = EchoArgs;
  using Output = EchoOutput;
  static constexpr std::string_view kId = "chatty";

  std::string description(const ListToolsContext&) const { return "Chatty."; }
  // Default capabilities; the approval test below expects their approval to be ByPolicy.
  ToolCapabilities capabilities() const { return {}; }
  // Not reached through the adapter, because typed_execute prefers the execute below when it
  // exists.
  ToolResultOf<EchoOutput> run(EchoArgs, ToolCallContext) const { return EchoOutput{"run", 0}; }
  // Yields a terminal, a progress item, then a second terminal. into_terminal keeps the last one,
  // so the argument path replaces "first".
  ToolStream<EchoOutput> execute(EchoArgs args, ToolCallContext) const {
    std::vector<ToolStreamItem<EchoOutput>> items;
    items.push_back(ToolStreamItem<EchoOutput>::terminal(EchoOutput{"first", 0}));
    items.push_back(ToolStreamItem<EchoOutput>::progress("half way"));
    items.push_back(ToolStreamItem<EchoOutput>::terminal(EchoOutput{args.path, 1}));
    return ToolStream<EchoOutput>::of_items(std::move(items));
  }
};

// Every call in these tests runs under the workspace root "/w".
paths::AbsPath root() { return *paths::AbsPath::from_bytes("/w"); }

// A call with id call-1; passing a token from a cancelled source makes the tool see cancellation.
ToolCallContext context(support::CancelToken cancel = {}) {
  return ToolCallContext{std::nullopt, protocol::ToolCallId("call-1"), root(), std::move(cancel)};
}

// Parses raw argument text, so each case string here must be valid JSON.
support::JsonValue args(std::string_view text) { return support::JsonValue(ordered_json::parse(text)); }

// Checks the three parts of TypedToolOutput: the tool id, the rendered blocks and the written JSON
// with its field order.
TEST(ToolAdapter, CallRendersAndKeepsTheJson) {
  auto tool = into_dyn(Echo{});
  auto out = tool->call(context(), args(R"({"path":"a.txt","limit":5})"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->tool, "echo");
  ASSERT_EQ(out->content.size(), 1u);
  EXPECT_EQ(out->content[0], protocol::ContentBlock::text("echo a.txt"));
  EXPECT_EQ(out->value->dump(), R"({"path":"a.txt","limit":5})");
}

// Each reader message comes back behind the prefix ToolError::message adds with the tool id;
// arrays are measured against the three fields of EchoArgs.
TEST(ToolAdapter, ArgumentErrorsCarryTheReaderMessage) {
  struct Case {
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {R"({"path":1})", "invalid arguments for `echo`: invalid type: integer `1`, expected a string"},
      {R"({})", "invalid arguments for `echo`: missing field `path`"},
      {R"({"path":"a","limit":-1})", "invalid arguments for `echo`: invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","limit":1.5})", "invalid arguments for `echo`: invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","loud":"yes"})",
       "invalid arguments for `echo`: invalid type: string \"yes\", expected a boolean"},
      {R"("a.txt")", "invalid arguments for `echo`: invalid type: string \"a.txt\", expected struct EchoArgs"},
      {R"(null)", "invalid arguments for `echo`: invalid type: null, expected struct EchoArgs"},
      {R"([])", "invalid arguments for `echo`: invalid length 0, expected struct EchoArgs with 3 elements"},
      {R"(["a",1,true,4])", "invalid arguments for `echo`: invalid length 4, expected fewer elements in array"},
      {R"([1])", "invalid arguments for `echo`: invalid type: integer `1`, expected a string"},
  };
  auto tool = into_dyn(Echo{});
  for (const Case& c : cases) {
    auto out = tool->call(context(), args(c.arguments));
    ASSERT_FALSE(out) << c.arguments;
    EXPECT_EQ(out.error().message(), c.text) << c.arguments;
    // Every argument failure maps to the InvalidArguments alternative, never to Custom.
    EXPECT_TRUE(out.error().is<ToolError::InvalidArguments>());
  }
}

// Positional arrays may leave out trailing fields, and objects may carry unknown keys in any
// order; all of these give the same record.
TEST(ToolAdapter, ArrayFormAndExtraKeysRead) {
  auto tool = into_dyn(Echo{});
  for (const char* arguments : {R"(["a.txt",5])", R"(["a.txt",5,false])", R"({"path":"a.txt","limit":5,"x":[1]})",
                                R"({"x":null,"limit":5,"path":"a.txt"})"}) {
    auto out = tool->call(context(), args(arguments));
    ASSERT_TRUE(out) << arguments << ": " << out.error();
    EXPECT_EQ(out->value->dump(), R"({"path":"a.txt","limit":5})") << arguments;
  }
  // A one-element array leaves limit absent, which the output writes as 0.
  auto absent = tool->call(context(), args(R"(["a.txt"])"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->value->dump(), R"({"path":"a.txt","limit":0})");
}

// Errors from run are returned as they are, not wrapped as invalid arguments.
TEST(ToolAdapter, BodyErrorsPassUnchanged) {
  auto tool = into_dyn(Echo{});
  auto failed = tool->call(context(), args(R"({"path":"fail"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ToolError::custom("echo_failed", "fail: asked to"));
  // Cancelling the source before the call makes Echo's first check fail, even though the path is
  // valid.
  support::CancelSource turn;
  turn.cancel();
  auto cancelled = tool->call(context(turn.token()), args(R"({"path":"a"})"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ToolError::cancelled());
}

// Unreadable arguments fall back to capabilities().approval (OutsideSandbox); readable ones go to
// Echo's own call_approval.
TEST(ToolAdapter, CallApprovalFallsBackToCapabilitiesWhenArgumentsDoNotRead) {
  auto tool = into_dyn(Echo{});
  EXPECT_EQ(tool->call_approval(root(), args(R"({"path":1})")), ApprovalRequirement::OutsideSandbox);
  EXPECT_EQ(tool->call_approval(root(), args(R"({"path":"a"})")), ApprovalRequirement::AutoAllowed);
  EXPECT_EQ(tool->call_approval(root(), args(R"({"path":"a","loud":true})")), ApprovalRequirement::NeedsPerson);

  // Chatty has no call_approval, so typed_call_approval returns the approval of its default
  // capabilities.
  auto plain = into_dyn(Chatty{});
  EXPECT_EQ(plain->call_approval(root(), args(R"({"path":"a"})")), ApprovalRequirement::ByPolicy);
}

// should_list gives true because Echo does not define it; the other checks are plain forwarding.
TEST(ToolAdapter, DefaultsAndForwarding) {
  auto tool = into_dyn(Echo{});
  EXPECT_EQ(tool->id(), "echo");
  EXPECT_TRUE(tool->should_list({}));
  EXPECT_EQ(tool->description({}), "Echo.");
  EXPECT_EQ(tool->description(ListToolsContext{{"echo", "read_file"}}), "Echo, then read.");
  EXPECT_EQ(tool->capabilities().approval, ApprovalRequirement::OutsideSandbox);
}

// Chatty's last terminal carries the argument path, so the rendered "echo second" shows the first
// terminal was replaced.
TEST(ToolAdapter, OverriddenExecuteIsDrainedToItsLastTerminal) {
  auto tool = into_dyn(Chatty{});
  auto out = tool->call(context(), args(R"({"path":"second"})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content[0], protocol::ContentBlock::text("echo second"));
}

// Root keys come in a fixed order, and properties are sorted by name. Only path is required: loud
// has a default and limit is optional.
TEST(ToolAdapter, InputSchemaIsDraft07WithSortedFields) {
  auto tool = into_dyn(Echo{});
  EXPECT_EQ(
      tool->input_schema()->dump(),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"EchoArgs","type":"object",)"
      R"("required":["path"],"properties":{)"
      R"("limit":{"description":"Most bytes.","default":null,"type":["integer","null"],"format":"uint","minimum":0},)"
      R"("loud":{"description":"Shout.","default":false,"type":"boolean"},)"
      R"("path":{"description":"Path to echo.","type":"string"}}})");
}

// Inner's fields b and a come out sorted as a, b, and both are required. The ref property has no
// description, and names is optional with the default [].
TEST(Schema, NestedRecordsGoUnderDefinitions) {
  ArgsSchema schema{.title = "OuterArgs",
                    .properties = {ref_property("inner", "Inner"), text_list_property("names", "Names.")},
                    .definitions = {{"Inner", object_schema({text_property("b", "B."), text_property("a", "A.")})}}};
  EXPECT_EQ(root_schema(std::move(schema))->dump(),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"OuterArgs","type":"object",)"
            R"("required":["inner"],"properties":{"inner":{"$ref":"#/definitions/Inner"},)"
            R"("names":{"description":"Names.","default":[],"type":"array","items":{"type":"string"}}},)"
            R"("definitions":{"Inner":{"type":"object","required":["a","b"],"properties":{)"
            R"("a":{"description":"A.","type":"string"},"b":{"description":"B.","type":"string"}}}}})");
}

// Kinds map to reason texts (Other to an empty one), and only some kinds, such as Network, take a
// snapshot before running.
TEST(ToolKinds, ReasonsAndSnapshots) {
  EXPECT_EQ(kind_reason(ToolKind::Edit), "modifies files");
  EXPECT_EQ(kind_reason(ToolKind::Execute), "runs a command");
  EXPECT_EQ(kind_reason(ToolKind::Network), "reaches the network");
  EXPECT_EQ(kind_reason(ToolKind::Other), "");
  EXPECT_EQ(requirement_reason(ApprovalRequirement::OutsideSandbox), "runs a command outside the sandbox");
  EXPECT_EQ(requirement_reason(ApprovalRequirement::NeedsPerson), "needs a person's answer");
  EXPECT_TRUE(snapshots_before(ToolKind::Network));
  EXPECT_FALSE(snapshots_before(ToolKind::Other));
  EXPECT_FALSE(snapshots_before(ToolKind::Search));
}

}  // namespace
}  // namespace vesk::tool
