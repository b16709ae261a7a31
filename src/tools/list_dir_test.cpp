/*
 * Tests the list_dir tool through its dynamic wrapper, the way a model's call reaches it. The
 * tests cover schema, description and capabilities, argument forms and path resolution, and the
 * filtering of hidden and ignored entries, including rules from parent directories. They also
 * cover the empty note, directory marking and byte-order sorting, lossy names, the 500-entry cut
 * and unreadable directories. Harness pairs a temporary workspace with the wrapped tool and offers
 * several views of one call's result: the JSON value, its entries, the rendered text or the error
 * message.
 */
#include "tools/list_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_unprivileged.hpp"
#include "tools/test_dir.hpp"

namespace vesk::tools::list_dir {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;

struct Harness {
  TestDir dir;
  std::shared_ptr<tool::ToolDyn> tool = tool::into_dyn(ListDir{});

  // Each call gets a fresh context rooted at the harness directory.
  std::expected<tool::TypedToolOutput, tool::ToolError> call(const ordered_json& args) const {
    return tool->call(tool::ToolCallContext{std::nullopt, protocol::ToolCallId("c"), dir.abs(), {}},
                      support::JsonValue(args));
  }
  ordered_json value(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // On failure this records a test failure and returns null JSON, so later comparisons fail
    // instead of dereferencing an error.
    return out ? *out->value : ordered_json();
  }
  std::vector<std::string> entries(const ordered_json& args) const {
    return value(args).value("entries", std::vector<std::string>{});
  }
  std::string rendered(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // The text of the first content block.
    return out ? std::get<protocol::ContentBlock::Text>(out->content.at(0).value).text : std::string();
  }
  std::string error(const ordered_json& args) const {
    auto out = call(args);
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message();
  }
};

TEST(ListDir, SchemaDescriptionAndCapabilities) {
  const auto tool = tool::into_dyn(ListDir{});
  EXPECT_EQ(tool->id(), "list_dir");
  EXPECT_EQ(tool->input_schema()->dump(),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"ListDirArgs","type":"object",)"
            R"("properties":{"path":{"description":"Directory to list. Defaults to the workspace root.",)"
            R"("default":null,"type":["string","null"]}}})");
  EXPECT_EQ(tool->description(tool::ListToolsContext{{"read_file"}}),
            "List the immediate entries of a directory, one per line, with a trailing `/` on directories. "
            "Gitignored and hidden entries are omitted.");
  EXPECT_EQ(tool->capabilities(), (tool::ToolCapabilities{.timeout_ms = std::nullopt,
                                                          .read_only = true,
                                                          .approval = tool::ApprovalRequirement::ByPolicy,
                                                          .kind = tool::ToolKind::Read}));
  EXPECT_TRUE(tool->should_list(tool::ListToolsContext{}));
  const auto root = *paths::AbsPath::from_bytes("/w");
  // ByPolicy comes back both for an ill-typed path and for no path at all.
  EXPECT_EQ(tool->call_approval(root, support::JsonValue(ordered_json{{"path", 1}})),
            tool::ApprovalRequirement::ByPolicy);
  EXPECT_EQ(tool->call_approval(root, support::JsonValue(ordered_json::object())),
            tool::ApprovalRequirement::ByPolicy);
}

TEST(ListDir, ArgumentsAndPathsAsTheModelGivesThem) {
  Harness h;
  TestDir outside;
  h.dir.write("sub/inner.txt", "");
  h.dir.write("top.txt", "");
  outside.write("far.txt", "");
  // The root is shown as "." and entries come sorted, with directories marked.
  EXPECT_EQ(h.value(ordered_json::object()).dump(), R"({"path":".","entries":["sub/","top.txt"],"truncated":false})");
  // A null path and an empty path both mean the workspace root.
  EXPECT_EQ(h.value({{"path", nullptr}})["path"], ".");
  EXPECT_EQ(h.value({{"path", ""}})["path"], ".");
  // An array is read positionally, so an empty one matches an empty object and ["sub"] names the
  // path.
  EXPECT_EQ(h.value(ordered_json::array()).dump(), h.value(ordered_json::object()).dump());
  EXPECT_EQ(h.value(ordered_json::array({"sub"})).dump(), R"({"path":"sub","entries":["inner.txt"],"truncated":false})");
  // The path is normalized and the unknown depth key is ignored.
  EXPECT_EQ(h.value({{"path", "./sub/../sub"}, {"depth", 3}})["path"], "sub");
  // An absolute path outside the workspace is listed and shown as given.
  EXPECT_EQ(h.value({{"path", outside.str()}}).dump(),
            fmt::format(R"({{"path":"{}","entries":["far.txt"],"truncated":false}})", outside.str()));

  // A missing path and a file both report not_a_directory.
  const std::vector<std::pair<ordered_json, std::string>> errors = {
      {{{"path", 1}}, "invalid arguments for `list_dir`: invalid type: integer `1`, expected a string"},
      {ordered_json::array({"a", "b"}),
       "invalid arguments for `list_dir`: invalid length 2, expected fewer elements in array"},
      {{{"path", "top.txt"}}, "not_a_directory: top.txt: not a directory"},
      {{{"path", "missing"}}, "not_a_directory: missing: not a directory"},
      {{{"path", "/nowhere/at/all"}}, "not_a_directory: /nowhere/at/all: not a directory"},
  };
  for (const auto& [args, message] : errors) EXPECT_EQ(h.error(args), message) << args.dump();
}

// Both .gitignore and .ignore are honoured without a repository. Hidden names, the ignore files
// among them, are left out, and src/ is listed even though it holds only a nested directory.
TEST(ListDir, LeavesOutHiddenAndIgnoredEntriesOutsideARepository) {
  Harness h;
  h.dir.write(".gitignore", "*.log\nbuild/\n");
  h.dir.write(".ignore", "scratch.txt\n");
  for (const char* f : {"a.log", "build/x", "scratch.txt", ".env", ".config/x", "keep.txt", "src/deep/nested.txt"}) {
    h.dir.write(f, "");
  }
  EXPECT_EQ(h.entries(ordered_json::object()), (std::vector<std::string>{"keep.txt", "src/"}));
}

// Rules from the parent's .gitignore apply inside sub, including the one anchored to the parent's
// directory.
TEST(ListDir, KeepsTheRulesOfTheDirectoriesAbove) {
  Harness h;
  h.dir.write(".gitignore", "*.tmp\n/sub/only-here.txt\n");
  for (const char* f : {"sub/a.tmp", "sub/only-here.txt", "sub/b.txt"}) h.dir.write(f, "");
  EXPECT_EQ(h.entries({{"path", "sub"}}), std::vector<std::string>{"b.txt"});
}

TEST(ListDir, EmptyAndHiddenOnlyDirectoriesRenderTheEmptyNote) {
  Harness h;
  h.dir.mkdir("empty");
  h.dir.write("dots/.a", "");
  h.dir.write("dots/.b/c", "");
  EXPECT_EQ(h.value({{"path", "empty"}}).dump(), R"({"path":"empty","entries":[],"truncated":false})");
  EXPECT_EQ(h.rendered({{"path", "empty"}}), "empty:\n(empty)\n");
  // dots holds only hidden entries, so it renders the same note as a truly empty directory.
  EXPECT_EQ(h.rendered({{"path", "dots"}}), "dots:\n(empty)\n");
}

TEST(ListDir, MarksDirectoriesButNotLinksAndSortsByBytes) {
  Harness h;
  for (const char* f : {"B", "a.txt", "a/inner", "Z/x", "\xC3\xA9t\xC3\xA9", "_u"}) h.dir.write(f, "");
  h.dir.symlink(h.dir.at("a"), "link-to-dir");
  h.dir.symlink(h.dir.at("nowhere"), "dangling");
  // Byte values decide the order: 'B' 0x42, 'Z' 0x5A, '_' 0x5F, then "a.txt" before "a/" because
  // '.' is 0x2E and '/' is 0x2F, and the name starting with 0xC3 comes last. Neither link is
  // marked as a directory.
  EXPECT_EQ(h.rendered(ordered_json::object()), ".:\n"
                            "B\nZ/\n_u\na.txt\na/\ndangling\nlink-to-dir\n\xC3\xA9t\xC3\xA9\n");
}

TEST(ListDir, NamesThatAreNotUtf8AreShownWithReplacements) {
  Harness h;
  h.dir.write("bad\xFFname", "");
  // The byte 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(h.entries(ordered_json::object()), std::vector<std::string>{"bad\xEF\xBF\xBDname"});
}

TEST(ListDir, StopsAfterFiveHundredEntries) {
  // Exactly 500 entries is not truncated; 501 and 700 are, and each listing holds 500 entries.
  for (int count : {500, 501, 700}) {
    Harness h;
    for (int i = 0; i < count; ++i) h.dir.write(fmt::format("f{:04}", i), "");
    auto v = h.value(ordered_json::object());
    EXPECT_EQ(v["entries"].size(), 500u) << count;
    EXPECT_EQ(v["truncated"], count > 500) << count;
    const std::string text = h.rendered(ordered_json::object());
    EXPECT_EQ(text.ends_with("\n\u2026 more than 500 entries, list truncated\n"), count > 500) << count;
  }
}

// Run as an ordinary user even under root, who could read it.
TEST(ListDir, AnUnreadableDirectoryFailsWithTheReason) {
  support::testing::run_unprivileged([] {
    Harness h;
    h.dir.write("locked/x", "");
    h.dir.write("open/inner/x", "");
    h.dir.write("open/.gitignore", "*.log\n");
    ::chmod(h.dir.at("locked").c_str(), 0);
    ::chmod(h.dir.at("open/inner").c_str(), 0);
    ::chmod(h.dir.at("open/.gitignore").c_str(), 0);
    // The listed directory itself cannot be read, so the call fails with read_failed and the
    // system's reason.
    EXPECT_EQ(h.error({{"path", "locked"}}), "read_failed: locked: Permission denied");
    // What cannot be read inside a listed directory (an entry, an ignore file) leaves the listing standing.
    EXPECT_EQ(h.value({{"path", "open"}}).dump(), R"({"path":"open","entries":["inner/"],"truncated":false})");
    ::chmod(h.dir.at("locked").c_str(), 0755);
    ::chmod(h.dir.at("open/inner").c_str(), 0755);
  });
}

// render is called directly on hand-built outputs. The truncation note depends only on the flag,
// not on how many entries are present.
TEST(ListDirOutput, RendersTheHeadingEntriesAndNotes) {
  const auto text = [](const ListDirOutput& out) {
    return std::get<protocol::ContentBlock::Text>(out.render().at(0).value).text;
  };
  EXPECT_EQ(text({.path = "src", .entries = {}, .truncated = false}), "src:\n(empty)\n");
  EXPECT_EQ(text({.path = ".", .entries = {"a/", "b"}, .truncated = false}), ".:\na/\nb\n");
  EXPECT_EQ(text({.path = ".", .entries = {"a"}, .truncated = true}),
            ".:\na\n\u2026 more than 500 entries, list truncated\n");
}

}  // namespace
}  // namespace vesk::tools::list_dir
