// The texts the model reads for the outputs of the tools built here.
#include <gtest/gtest.h>

#include "tools/edit.hpp"
#include "tools/read_file.hpp"
#include "tools/web_search.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {
namespace {

// Renders an output, expects exactly one block and returns its text. std::get throws when the
// block is not Text, and at(0) throws on an empty render instead of reading past the end.
template <class Output>
std::string text_of(const Output& out) {
  const auto blocks = out.render();
  EXPECT_EQ(blocks.size(), 1u);
  return std::get<protocol::ContentBlock::Text>(blocks.at(0).value).text;
}

TEST(OutputTexts, AsTheModelReadsThem) {
  using write_file::WriteFileOutput;
  // The flag selects "created" or "updated". A diff with counts is shown as "+added -removed",
  // while a zero diff or none leaves only the byte count.
  EXPECT_EQ(text_of(WriteFileOutput{"a.txt", 12, true, LineDiff{1, 0, "…"}}), "created a.txt (12 bytes, +1 -0)");
  EXPECT_EQ(text_of(WriteFileOutput{"a.txt", 12, true, LineDiff{0, 0, ""}}), "created a.txt (12 bytes)");
  EXPECT_EQ(text_of(WriteFileOutput{"a.txt", 3, false, std::nullopt}), "updated a.txt (3 bytes)");

  using read_file::ReadFileOutput;
  // The truncated flag adds a blank line and a note. The offset offered is the second field plus
  // the third, 1 + 2000 = 2001.
  EXPECT_EQ(text_of(ReadFileOutput{"f", 1, 2000, true, "x\n"}), "x\n\n\u2026 truncated; continue with offset 2001");
  // Untruncated, the stored text comes back exactly, line-number prefix included.
  EXPECT_EQ(text_of(ReadFileOutput{"f", 5, 1, false, "     5\tx\n"}), "     5\tx\n");

  using edit::EditOutput;
  // The count chooses singular or plural: 1 gives "replacement", 3 gives "replacements".
  EXPECT_EQ(text_of(EditOutput{"f.txt", 1, LineDiff{1, 1, ""}}), "edited f.txt (+1 -1, 1 replacement)");
  EXPECT_EQ(text_of(EditOutput{"f.txt", 3, LineDiff{3, 3, ""}}), "edited f.txt (+3 -3, 3 replacements)");

  using web_search::WebSearchOutput;
  // With no sources only the summary is returned. Each source adds a line: "title — url" when
  // titled, the bare url otherwise.
  EXPECT_EQ(text_of(WebSearchOutput{"q", "S", {}}), "S");
  EXPECT_EQ(text_of(WebSearchOutput{"q", "S", {{"https://a", "A"}, {"https://b", std::nullopt}}}),
            "S\n\nSources:\n- A \u2014 https://a\n- https://b\n");
}

TEST(ToolDescriptions, AreFixedTexts) {
  const tool::ListToolsContext ctx{{"read_file", "write_file"}};
  // Each description is compared whole, so any change of wording must be mirrored in these
  // expected texts.
  EXPECT_EQ(read_file::ReadFile{}.description(ctx),
            "Read a UTF-8 text file. Paths may be absolute or relative to the workspace root, and may point outside "
            "it. Returns lines prefixed with their 1-based numbers. Use `offset` and `limit` to page through a long "
            "file.");
  EXPECT_EQ(write_file::WriteFile{}.description(ctx),
            "Write a file inside the workspace, replacing any existing contents and creating parent directories. "
            "Supply the complete file, not a fragment.");
  EXPECT_EQ(edit::Edit{}.description(ctx),
            "Replace an exact text match inside an existing file. `old_string` must match exactly once in the file "
            "unless `replace_all` is set, and must differ from `new_string`. Use `write_file` instead for a new "
            "file or a full rewrite.");
  // Built from nullptr here, since only its description is asked for.
  EXPECT_EQ(web_search::WebSearch(nullptr).description(ctx),
            "Search the web for current information from outside this workspace \u2014 releases, documentation, "
            "announcements, error messages, anything published after the model's training cut-off. Returns a "
            "summary with source URLs. Prefer this over shelling out to `curl` for anything on the public web.");
}

TEST(ToolCapabilities, OfTheToolsBuiltHere) {
  using tool::ApprovalRequirement;
  using tool::ToolKind;
  // Only read_file has true in the second field; the two writers share the Edit kind, and
  // web_search is Network.
  EXPECT_EQ(read_file::ReadFile{}.capabilities(),
            (tool::ToolCapabilities{std::nullopt, true, ApprovalRequirement::ByPolicy, ToolKind::Read}));
  EXPECT_EQ(write_file::WriteFile{}.capabilities(),
            (tool::ToolCapabilities{std::nullopt, false, ApprovalRequirement::ByPolicy, ToolKind::Edit}));
  EXPECT_EQ(edit::Edit{}.capabilities(),
            (tool::ToolCapabilities{std::nullopt, false, ApprovalRequirement::ByPolicy, ToolKind::Edit}));
  EXPECT_EQ(web_search::WebSearch(nullptr).capabilities(),
            (tool::ToolCapabilities{std::nullopt, false, ApprovalRequirement::ByPolicy, ToolKind::Network}));
}

}  // namespace
}  // namespace vesk::tools
