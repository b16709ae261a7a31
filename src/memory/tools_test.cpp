/*
 * Drives both memory tools through the dynamic tool interface using JSON argument text. The tests
 * check the model-visible output strings, the argument errors, approval and capabilities, and the
 * generated input schemas. The fixture shares one store between both tools; it is rooted at a
 * `mem` subdirectory that does not exist yet and has a 1024-byte limit.
 */
#include "memory/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/test_dir.hpp"

namespace vesk::memory {
namespace {

using nlohmann::ordered_json;
using testing::MemoryDir;

class MemoryToolsTest : public ::testing::Test {
 protected:
  MemoryDir dir;
  // The `mem` directory stays absent until the first write, which the first test checks.
  std::shared_ptr<const Store> store = std::make_shared<const Store>(dir.root() / "mem", 1024);
  std::shared_ptr<tool::ToolDyn> read_tool = tool::into_dyn(MemoryRead(store));
  std::shared_ptr<tool::ToolDyn> write_tool = tool::into_dyn(MemoryWrite(store));

  // The text the model reads: the output, or the error's text.
  std::string call(const tool::ToolDyn& tool, std::string_view args) {
    tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
    auto out = tool.call(ctx, support::JsonValue(ordered_json::parse(args)));
    // Errors are prefixed "error " so a single string comparison covers both outcomes.
    if (!out) return "error " + out.error().message();
    EXPECT_EQ(out->content.size(), 1u);
    // The serialized output must hold a `text` field, and the rendered content must be exactly
    // that text as one block.
    const std::string text = (*out->value)["text"].get<std::string>();
    EXPECT_EQ(out->content, std::vector{protocol::ContentBlock::text(text)});
    return text;
  }
};

TEST_F(MemoryToolsTest, ListsReadsAndWrites) {
  EXPECT_EQ(call(*read_tool, "{}"), "No memories saved yet.");
  EXPECT_FALSE(std::filesystem::exists(dir / "mem"));
  // 20 is the length of the content, counting both newlines.
  EXPECT_EQ(call(*write_tool, R"({"name":"prefs","content":"# Likes tabs\nreally\n"})"), "Saved memory `prefs` (20 bytes).");
  EXPECT_EQ(call(*write_tool, R"(["blank","",{"append":null}])"), "Saved memory `blank` (0 bytes).");
  // An unknown field such as `extra` is ignored rather than refused.
  EXPECT_EQ(call(*write_tool, R"({"name":"prefs","content":"more","mode":"append","extra":1})"),
            "Saved memory `prefs` (24 bytes).");
  // A null name behaves like an omitted one and lists the entries.
  EXPECT_EQ(call(*read_tool, R"({"name":null})"), "blank (0 bytes): \nprefs (24 bytes): Likes tabs");
  EXPECT_EQ(call(*read_tool, R"({"name":"prefs"})"), "# Likes tabs\nreally\nmore");
  EXPECT_EQ(call(*write_tool, R"({"name":"blank","content":""})"), "Deleted memory `blank`.");
  EXPECT_EQ(call(*write_tool, R"({"name":"blank","content":""})"),
            "error no_such_memory: no memory named `blank`; existing memories: prefs");
}

TEST_F(MemoryToolsTest, RefusesBadArguments) {
  struct Case {
    const tool::ToolDyn* tool;
    std::string args;
    std::string text;
  } cases[] = {
      {read_tool.get(), R"({"name":""})", "error invalid_name: `` is not a valid memory name"},
      {write_tool.get(), R"({"name":"a","content":"x","mode":"Append"})",
       "error invalid arguments for `memory_write`: unknown variant `Append`, expected `replace` or `append`"},
      {write_tool.get(), R"({"name":"a","content":"x","mode":null})", "error invalid arguments for `memory_write`: invalid type: null, expected string or map"},
      {write_tool.get(), R"({"name":"a","content":"x","mode":{}})", "error invalid arguments for `memory_write`: invalid value: map, expected map with a single key"},
      {write_tool.get(), R"(["a"])", "error invalid arguments for `memory_write`: invalid length 1, expected struct MemoryWriteArgs with 3 elements"},
      {write_tool.get(), R"({"content":"x"})", "error invalid arguments for `memory_write`: missing field `name`"},
      {write_tool.get(), R"({"name":"a","content":")" + std::string(1025, 'x') + R"("})", "error entry_too_large: `a` would be 1025 bytes"},
  };
  // The comparison checks only a prefix of each message; on failure the call is made again to show
  // the full text.
  for (const auto& c : cases) EXPECT_TRUE(call(*c.tool, c.args).starts_with(c.text)) << c.args << "\n" << call(*c.tool, c.args);
}

TEST_F(MemoryToolsTest, NeverAsksAndNeverSnapshots) {
  const auto root = paths::AbsPath::from_bytes("/tmp").value();
  // The approval comes from the capabilities whatever the arguments, even an empty array the write
  // tool could not parse.
  EXPECT_EQ(write_tool->call_approval(root, support::JsonValue(ordered_json::parse("[]"))), tool::ApprovalRequirement::Never);
  EXPECT_EQ(read_tool->call_approval(root, support::JsonValue(ordered_json::parse("{}"))), tool::ApprovalRequirement::ByPolicy);
  EXPECT_EQ(write_tool->capabilities().kind, tool::ToolKind::Other);
  EXPECT_EQ(read_tool->capabilities().kind, tool::ToolKind::Other);
  EXPECT_TRUE(read_tool->capabilities().read_only);
  EXPECT_FALSE(write_tool->capabilities().read_only);
}

TEST_F(MemoryToolsTest, WriteSchema) {
  const auto schema = *write_tool->input_schema();
  EXPECT_EQ(schema["title"], "MemoryWriteArgs");
  // Only `content` and `name` are required, listed in the order they are declared.
  EXPECT_EQ(schema["required"], ordered_json::parse(R"(["content","name"])"));
  EXPECT_EQ(schema["properties"]["mode"],
            ordered_json::parse(R"({"description":"`replace` (default) or `append`.","allOf":[{"$ref":"#/definitions/WriteMode"}]})"));
  EXPECT_EQ(schema["definitions"]["WriteMode"]["oneOf"][1]["enum"], ordered_json::parse(R"(["append"])"));
  const auto read_schema = *read_tool->input_schema();
  // An optional text property allows string or null, and a schema with no required fields has no
  // `required` key at all.
  EXPECT_EQ(read_schema["properties"]["name"]["type"], ordered_json::parse(R"(["string","null"])"));
  EXPECT_FALSE(read_schema.contains("required"));
}

}  // namespace
}  // namespace vesk::memory
