/*
 * Tests reading entries into transports, the text render produces after an edit, opening a missing
 * or malformed file, the temporary-file sweep in open_for_edit, saving through a link, and the
 * mode a saved file ends up with. Most cases compare whole strings, so any change to the rendering
 * order or format shows up here.
 */
#include "plugin/mcp_entries.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugin/component_files.hpp"
#include "plugin/plugin_test_dir.hpp"
#include "support/atomic_file.hpp"

namespace vesk::plugin {
namespace {

using testing::PluginTestDir;

// Wraps one entry under the name s, and returns "invalid" when reading fails and "none" when the
// entry yields no transport.
std::string transport_of(std::string_view entry) {
  auto node = support::json::parse(std::string("{\"s\":") + std::string(entry) + "}");
  auto servers = read_server_map(*node);
  if (!servers) return "invalid";
  auto transport = servers->at("s").transport();
  return transport ? transport->describe() : "none";
}

TEST(McpEntry, TransportTable) {
  EXPECT_EQ(transport_of(R"({"command":"npx","args":["-y","srv"],"env":{"TOKEN":"secret"}})"), "npx -y srv (env: TOKEN)");
  // Headers come out sorted by name, Authorization before X-Team, and their values never appear.
  EXPECT_EQ(transport_of(R"({"type":"http","url":"U","headers":{"X-Team":"t","Authorization":"a"}})"),
            "http U (headers: Authorization, X-Team)");
  EXPECT_EQ(transport_of(R"({"type":"sse","url":"U","headers":{}})"), "sse U");
  EXPECT_EQ(transport_of(R"({"type":null,"command":"c","args":["a b"]})"), "c a b");
  EXPECT_EQ(transport_of(R"({"url":"U"})"), "none");
  EXPECT_EQ(transport_of(R"({"type":"HTTP","url":"U"})"), "none");
  // Only the fields of the chosen kind count; url and disabled do not change the description.
  EXPECT_EQ(transport_of(R"({"type":"stdio","command":"c","url":"U","disabled":true})"), "c");
  EXPECT_EQ(transport_of(R"({"command":null})"), "invalid");
  EXPECT_EQ(transport_of(R"({"args":[1]})"), "invalid");
  EXPECT_EQ(transport_of(R"({"env":{"A":1}})"), "invalid");
}

TEST(McpDocument, RoundTripKeepsOtherKeysAndRewritesEntries) {
  PluginTestDir dir;
  // The document mixes members before and after mcpServers, an unknown entry key, and a false
  // disabled.
  const auto path = dir.write(".mcp.json",
                              R"({"before":1.5,"mcpServers":{"z":{"command":"c","odd":1,"disabled":false},)"
                              R"("a":{"type":"http","url":"U"}},"after":[true,null]})");
  auto doc = McpDocument::open(path);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->remove("a"));
  EXPECT_FALSE(doc->remove("a"));
  doc->servers["m"] = McpServerEntry::from(McpTransport{McpTransport::Sse{"S", {{"H", "1"}, {"H", "2"}}}});
  ASSERT_TRUE(doc->save(path));
  // Expected result: before and after stay in place, a is gone, m sorts before z, the repeated
  // header keeps 2, type is written for the entry built by from, and odd and the false disabled
  // are dropped.
  EXPECT_EQ(read_text_file(path).value(),
            "{\n  \"before\": 1.5,\n  \"mcpServers\": {\n    \"m\": {\n      \"type\": \"sse\",\n"
            "      \"url\": \"S\",\n      \"headers\": {\n        \"H\": \"2\"\n      }\n    },\n"
            "    \"z\": {\n      \"command\": \"c\"\n    }\n  },\n  \"after\": [\n    true,\n    null\n  ]\n}\n");
  auto again = McpDocument::open(path);
  ASSERT_TRUE(again);
  // The saved text reads back to servers equal to those in memory.
  EXPECT_EQ(again->servers, doc->servers);
}

TEST(McpDocument, MissingFileAndFaults) {
  PluginTestDir dir;
  auto empty = McpDocument::open(dir / "none.json");
  ASSERT_TRUE(empty);
  // Saving creates the missing sub directory.
  ASSERT_TRUE(empty->save(dir / "sub/new.json"));
  EXPECT_EQ(read_text_file(dir / "sub/new.json").value(), "{\n  \"mcpServers\": {}\n}\n");
  dir.write("null.json", R"({"mcpServers":null})");
  EXPECT_EQ(McpDocument::open(dir / "null.json").error().kind, PluginError::Kind::Json);
  // A failed save names the write, not a read.
  auto refused = empty->save(dir / "null.json/x.json");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("writing " + (dir / "null.json/x.json").string())) << refused.error().message();
}

// Opening for an edit takes the lock every save holds, so a temporary file
// left by a save that was killed before its rename is cleared then.
TEST(McpDocument, OpeningForAnEditClearsWhatAKilledSaveLeft) {
  PluginTestDir dir;
  const auto path = dir.path() / ".mcp.json";
  dir.write(".mcp.json", R"({"mcpServers":{}})");
  // The file is named the way a save's temporary file for .mcp.json would be, and holds a
  // truncated document.
  const auto abandoned = dir.path() / support::detail::default_temp_name(".mcp.json", 0);
  dir.write(abandoned.filename().string(), "{\"mcpSer");
  auto document = McpDocument::open_for_edit(path, false);
  ASSERT_TRUE(document.has_value());
  EXPECT_FALSE(std::filesystem::exists(abandoned));
}

// Kept in a dotfiles checkout behind a link, the document stays there.
TEST(McpDocument, SaveWritesThroughALinkAndKeepsIt) {
  PluginTestDir dir;
  const auto target = dir.write("elsewhere.json", "{}");
  std::filesystem::create_symlink(target, dir / ".mcp.json");
  McpDocument doc;
  // through_links defaults to true, so the text lands in the target and the link remains.
  ASSERT_TRUE(doc.save(dir / ".mcp.json"));
  EXPECT_EQ(read_text_file(target).value(), doc.render());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".mcp.json"));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks to the permission, setuid, setgid and sticky bits so the file-type bits stay out of the
  // comparison.
  return st.st_mode & 07777;
}

// A document may hold a literal secret in a header: a new file takes the
// umask's word, and a file its owner narrowed stays narrowed.
TEST(McpDocument, SaveKeepsTheModeOfTheFileItReplaces) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> before;
    mode_t after;
  } cases[] = {
      {022, std::nullopt, 0644},
      {077, std::nullopt, 0600},
      {022, 0600, 0600},
      {022, 0640, 0640},
  };
  for (const auto& c : cases) {
    PluginTestDir dir;
    const auto path = dir / ".mcp.json";
    if (c.before) {
      dir.write(".mcp.json", "{}");
      std::filesystem::permissions(path, static_cast<std::filesystem::perms>(*c.before));
    }
    // umask is process-wide, so it is set only around the save and restored before any assertion
    // can return from the test.
    const mode_t old_umask = ::umask(c.umask);
    McpDocument doc;
    doc.servers["s"] = McpServerEntry::from(McpTransport{McpTransport::Http{"U", {{"Authorization", "Bearer t"}}}});
    const bool saved = doc.save(path).has_value();
    ::umask(old_umask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(path), c.after) << std::oct << "umask " << c.umask << " before " << c.before.value_or(0);
  }
}

}  // namespace
}  // namespace vesk::plugin
