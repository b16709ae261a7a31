/*
 * Tests the mapping of tool ids to wire names. It covers the names chosen for plain, colon,
 * non-ASCII, empty and overlong ids, the eight-digit hash suffix, and the counter used on clashes
 * at the 64-byte limit. It checks that the three body builders write wire names for specs and
 * conversation calls alike. It also checks the stream stage that maps names back. with_tools
 * builds requests holding only tool specs, and hash8 recomputes the suffix so that expected names
 * can be written out in full.
 */
#include "wire/tool_names.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wire/chat_completions_body.hpp"
#include "wire/messages_body.hpp"
#include "wire/responses_body.hpp"

namespace vesk::wire::tool_names {
namespace {

using provider_api::ModelRequest;
using provider_api::StreamChunk;

ModelRequest with_tools(std::initializer_list<std::string> names) {
  ModelRequest r;
  for (const auto& name : names) r.tools.push_back({name, "", {}});
  return r;
}

// The same format and cut as the mapping itself, so expected hashed names match byte for byte.
std::string hash8(std::string_view id) { return fmt::format("{:08x}", fnv1a64(id)).substr(0, 8); }

TEST(ToolNames, MapsEachIdToAWireSafeName) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> wire;
  };
  const std::string long64(64, 'a');
  const std::string long65(65, 'b');
  // Ids go in as specs in the order shown, and the order matters because each id reserves its name
  // for the ids after it. In the "caf\xC3\xA9" case the two-byte character becomes a single '_'.
  // long65 is one byte too long, so 55 'b's plus "_" and the eight digits fill exactly 64 bytes.
  const Case cases[] = {
      {{"read_file", "bash"}, {"read_file", "bash"}},
      {{"x:y:z"}, {"x__y__z"}},
      {{"a.b", "caf\xC3\xA9"}, {"a_b", "caf_"}},
      {{""}, {"_"}},
      {{long64}, {long64}},
      {{long65}, {std::string(55, 'b') + "_" + hash8(long65)}},
      {{"a:b", "a__b"}, {"a__b_" + hash8("a:b"), "a__b"}},
      {{"a__b", "a:b"}, {"a__b", "a__b_" + hash8("a:b")}},
      {{"a.b", "a b"}, {"a_b", "a_b_" + hash8("a b")}},
  };
  for (const Case& c : cases) {
    ModelRequest r;
    for (const auto& id : c.ids) r.tools.push_back({id, "", {}});
    ToolNames names = ToolNames::for_request(r);
    // Each wire name must be wire-safe and must lead back to its id, which checks both the reverse
    // map for rewritten ids and the pass-through for safe ones.
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      const std::string wire = names.to_wire(c.ids[i]);
      EXPECT_EQ(wire, c.wire[i]) << c.ids[i];
      EXPECT_TRUE(is_wire_safe(wire)) << wire;
      EXPECT_EQ(names.to_id(wire), c.ids[i]);
    }
  }
}

TEST(ToolNames, HashSuffixIsPaddedToEightDigits) {
  // The first eight digits of the zero-padded lower-case hex form.
  EXPECT_EQ(fmt::format("{:08x}", std::uint64_t{0x0123456789abcdef}).substr(0, 8), "12345678");
  // A small value shows the zero padding that keeps the suffix at eight digits.
  EXPECT_EQ(fmt::format("{:08x}", std::uint64_t{0xabc}).substr(0, 8), "00000abc");
  // The empty input leaves the FNV offset basis unchanged, and a single byte pins one
  // xor-and-multiply step.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(ToolNames, ClashingHashedNamesCountUpAndShrinkAtTheLimit) {
  // "a.b" takes a_b; "a b" would take a_b_<hash>, which a literal id holds already.
  const std::string taken = "a_b_" + hash8("a b");
  // The literal id reserves the counter-0 name of "a b" before any rewriting, so "a b" moves on to
  // counter 1.
  ToolNames names = ToolNames::for_request(with_tools({taken, "a.b", "a b"}));
  EXPECT_EQ(names.to_wire("a.b"), "a_b");
  EXPECT_EQ(names.to_wire("a b"), "a_b_" + hash8("a b") + "1");

  // At the 64-byte limit the kept part shrinks by one byte per counter digit.
  const std::string dotted = std::string(69, 'x') + ".";
  // dotted is 70 bytes and rewrites to 69 'x's plus '_', too long to use, so the hashed form keeps
  // 55 of them to end at 64 bytes.
  const std::string plain = std::string(55, 'x') + "_" + hash8(dotted);
  EXPECT_EQ(ToolNames::for_request(with_tools({dotted})).to_wire(dotted), plain);
  // With plain reserved, counter 1 needs a 10-byte tail, so only 54 'x's are kept.
  ToolNames clashing = ToolNames::for_request(with_tools({plain, dotted}));
  EXPECT_EQ(clashing.to_wire(dotted), std::string(54, 'x') + "_" + hash8(dotted) + "1");
}

TEST(ToolNames, EveryBodyWritesWireNamesForToolsAndConversationCalls) {
  ModelRequest r = with_tools({"read_file", "mcp:fs:stat"});
  protocol::Message m{protocol::Role::assistant, {}};
  // This call names no tool spec, yet collect_ids still gathers it from the conversation, so it
  // too must be renamed in every body.
  m.content.push_back(protocol::ToolCall{protocol::ToolCallId("c1"), "mcp:old:tool", {}});
  r.messages.push_back(m);
  protocol::ToolResult result;
  result.id = protocol::ToolCallId("c1");
  r.messages.push_back({protocol::Role::tool, {result}});
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> bodies = {
      {"chat completions", chat_completions::chat_completions_body(r, true)},
      {"responses", responses::responses_body(r, true, false)},
      {"messages", messages::messages_body_with_cache(r, true, provider_api::PromptCacheTtl::off)},
  };
  for (const auto& [format, body] : bodies) {
    const std::string text = body.dump();
    EXPECT_NE(text.find("\"mcp__fs__stat\""), std::string::npos) << format;
    EXPECT_NE(text.find("\"mcp__old__tool\""), std::string::npos) << format;
    EXPECT_NE(text.find("\"read_file\""), std::string::npos) << format;
    // No id containing a colon may survive anywhere in the serialised body, whatever the format.
    EXPECT_EQ(text.find("mcp:"), std::string::npos) << format;
  }
  // The caller's request is untouched.
  EXPECT_EQ(r.messages[0].content[0].get_if<protocol::ToolCall>()->name, "mcp:old:tool");
  EXPECT_EQ(r.tools[1].name, "mcp:fs:stat");
}

class ListStream final : public provider_api::ChunkStream {
 public:
  explicit ListStream(std::vector<provider_api::StreamItem> items) : items_(std::move(items)) {}
  std::optional<provider_api::StreamItem> next() override {
    if (at_ == items_.size()) return std::nullopt;
    // Returns a copy, so the list can be read again; nullopt marks the end.
    return items_[at_++];
  }

 private:
  std::vector<provider_api::StreamItem> items_;
  std::size_t at_ = 0;
};

TEST(ToolNames, RestoringStageRenamesOnlyCallStarts) {
  ToolNames names = ToolNames::for_request(with_tools({"x:y:z", "bash"}));
  // "made_up" has no mapping and comes back as sent. HostedToolUse keeps its wire name because
  // only ToolCallStart is mapped, and the error item passes through untouched.
  auto stream = restore_tool_names(
      std::make_unique<ListStream>(std::vector<provider_api::StreamItem>{
          StreamChunk::ToolCallStart{protocol::ToolCallId("c1"), "x__y__z"},
          StreamChunk::ToolCallStart{protocol::ToolCallId("c2"), "bash"},
          StreamChunk::ToolCallStart{protocol::ToolCallId("c3"), "made_up"},
          StreamChunk::HostedToolUse{"x__y__z", std::nullopt},
          std::unexpected(provider_api::ProviderError::transient("x")),
      }),
      std::move(names));
  std::vector<std::string> got;
  while (auto item = stream->next()) got.push_back(debug_form(*item));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(Ok(ToolCallStart { id: "c1", name: "x:y:z" }))",
                     R"(Ok(ToolCallStart { id: "c2", name: "bash" }))",
                     R"(Ok(ToolCallStart { id: "c3", name: "made_up" }))",
                     R"(Ok(HostedToolUse { name: "x__y__z", query: None }))",
                     R"(Err(Transient("x")))",
                 }));
}

}  // namespace
}  // namespace vesk::wire::tool_names
