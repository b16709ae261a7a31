/*
 * Tests for the request readers. They cover how prompt text blocks are joined and how duplicate or
 * missing members are reported. They check how MCP servers are kept or dropped under each protocol
 * version, including the content of the warning. They also cover config values, the version
 * negotiated from `protocolVersion`, and when the notices capability counts as present.
 */
#include "acp/requests.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vesk::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The parse result is dereferenced without a check, so every text given to this helper must be
// valid JSON.
support::json::Node node(std::string_view text) { return *support::json::parse(text); }

TEST(Requests, PromptTextJoinsTheTextBlocksOnly) {
  struct Case {
    const char* prompt;
    std::string text;
  };
  // The cases are: text blocks around an image, only a non-text block, a trailing empty text, and
  // an empty prompt.
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"a"},{"type":"image","data":"x","mimeType":"image/png"},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"resource_link","uri":"file:///x","name":"x"}])", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""}])", "a\n"},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    // Each prompt array is wrapped in a request with sessionId "s".
    auto read = read_prompt(node(std::string(R"({"sessionId":"s","prompt":)") + c.prompt + "}"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->text, c.text) << c.prompt;
  }
  EXPECT_EQ(read_prompt(node(R"({"sessionId":"s"})")).error(), "missing field `prompt`");
  // A repeated `sessionId` is refused even though both copies are valid strings.
  EXPECT_EQ(read_prompt(node(R"({"sessionId":"s","prompt":[],"sessionId":"t"})")).error(), "duplicate field `sessionId`");
}

TEST(Requests, McpServersOfEachVersion) {
  // The three servers are stdio (no `type`), sse carrying a secret header, and http.
  const char* params = R"({"cwd":"/w","mcpServers":[
      {"name":"one","command":"srv","args":["-v"],"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]},
      {"type":"sse","name":"two","url":"http://x","headers":[{"name":"Authorization","value":"Bearer secret"}]},
      {"type":"http","name":"three","url":"http://y","headers":[]}]})";
  auto v1 = read_open(Version::v1, node(params), false);
  ASSERT_TRUE(v1) << v1.error();
  // Version 1 keeps all three, including sse.
  ASSERT_EQ(v1->mcp_servers.size(), 3u);
  const auto& stdio = std::get<ClientMcpServer::Stdio>(v1->mcp_servers[0].transport);
  EXPECT_EQ(stdio.env, (std::vector<NameValue>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(transport_word(v1->mcp_servers[1]), "sse");

  // The capture starts before the version 2 read, so it sees only that read's warning.
  support::logging::LogCapture logs("warn");
  auto v2 = read_open(Version::v2, node(params), false);
  ASSERT_TRUE(v2) << v2.error();
  // Version 2 drops the sse server, so http moves from index 2 to index 1.
  ASSERT_EQ(v2->mcp_servers.size(), 2u);
  EXPECT_EQ(transport_word(v2->mcp_servers[1]), "http");
  const auto warned = logs.matching("ignoring an MCP server with an unsupported transport");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("two"));
  // The warning must name the server but must never echo its header values.
  EXPECT_THAT(warned[0], Not(HasSubstr("secret")));
}

TEST(Requests, ConfigValuesAndVersions) {
  // A boolean value is accepted but yields no text.
  EXPECT_FALSE(read_config(node(R"({"sessionId":"s","configId":"model","value":true})"))->value);
  EXPECT_EQ(read_config(node(R"({"sessionId":"s","configId":"model","value":"a"})"))->value, "a");
  // No value at all is the option's own refusal, not a malformed request.
  for (const char* params :
       {R"({"sessionId":"s","configId":"model"})", R"({"sessionId":"s","configId":"model","value":null})"}) {
    const auto read = read_config(node(params));
    ASSERT_TRUE(read) << params << ": " << read.error();
    EXPECT_FALSE(read->value) << params;
  }
  // A request without `configId` fails, because that member is required.
  EXPECT_FALSE(read_config(node(R"({"sessionId":"s","value":"a"})")));
  EXPECT_EQ(requested_version(node(R"({"protocolVersion":1})")), Version::v1);
  // Any version from 2 on is answered with version 2.
  EXPECT_EQ(requested_version(node(R"({"protocolVersion":3})")), Version::v2);
  EXPECT_FALSE(requested_version(node(R"({"protocolVersion":"1"})")));
  // Zero is neither 1 nor at least 2, so it is refused.
  EXPECT_FALSE(requested_version(node(R"({"protocolVersion":0})")));
}

// Only an object at `clientCapabilities.session.notices` says the editor presents notices.
TEST(Requests, NoticesArePresentedOnlyWhenTheClientSaysSo) {
  // Each pair holds an initialize request and whether it should count as presenting notices; only
  // an object at the end of the path does.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"protocolVersion":1,"clientCapabilities":{"session":{"notices":{}}}})", true},
      {R"({"protocolVersion":1,"clientCapabilities":{"session":{"notices":{"x":1}}}})", true},
      {R"({"protocolVersion":1,"clientCapabilities":{"session":{"notices":null}}})", false},
      {R"({"protocolVersion":1,"clientCapabilities":{"session":{"notices":true}}})", false},
      {R"({"protocolVersion":1,"clientCapabilities":{"session":{}}})", false},
      {R"({"protocolVersion":1,"clientCapabilities":{"session":[]}})", false},
      {R"({"protocolVersion":1,"clientCapabilities":{}})", false},
      {R"({"protocolVersion":1})", false},
      {R"(null)", false},
  };
  for (const auto& [params, presents] : cases) EXPECT_EQ(presents_notices(node(params)), presents) << params;
}

}  // namespace
}  // namespace vesk::acp
