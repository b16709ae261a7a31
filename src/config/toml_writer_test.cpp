// The TOML writer: which string form a text gets, how keys and sections are
// laid out, and that what it writes reads back (with our parser and with
// tomllib) to the same values, and renders again to the same text.
#include "config/toml_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/toml_parser.hpp"
#include "config/toml_test_util.hpp"
#include "config/toml_write_back.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::config::toml {
namespace {

namespace fs = std::filesystem;
using toml_test::json;

// Each expected text follows quoted(): it's "x" holds both quote kinds and no backslash, so it
// goes to """ with the closing quotes right after its own; back\slash 'n' quote" also has a
// backslash and falls through to '''.
TEST(TomlWriter, TextTakesTheFirstFormThatNeedsNoEscapes) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"o3", R"("o3")"},
      {"", R"("")"},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", R"('say "hi"')"},
      {R"(C:\Users)", R"('C:\Users')"},
      {R"(it's "x")", "\"\"\"\nit's \"x\"\"\"\""},
      {"line one\nline two", "\"\"\"\nline one\nline two\"\"\""},
      {"\nstarts with a break", "\"\"\"\n\nstarts with a break\"\"\""},
      {"ends with \"\"", "'ends with \"\"'"},
      {"it's \"\"\"", "'''\nit's \"\"\"'''"},
      {R"(back\slash 'n' quote")", "'''\nback\\slash 'n' quote\"'''"},
      {"ends with '", "\"ends with '\""},
      {"both \\ and '\nand '''", "\"\"\"\nboth \\\\ and '\nand '''\"\"\""},
      {"bell\x07", R"("bell\u0007")"},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"del\x7f", R"("del\u007F")"},
      {"c1\u0085", R"("c1\u0085")"},
      {"q\"\x01", R"("q\"\u0001")"},
      {"é 漢字 😀", "\"é 漢字 😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_string(c.text), c.written) << c.text;
}

TEST(TomlWriter, KeysAreBareOnlyWhenTomlAllowsIt) {
  EXPECT_EQ(format_key("max_output_tokens"), "max_output_tokens");
  EXPECT_EQ(format_key("X-Key_9"), "X-Key_9");
  EXPECT_EQ(format_key("my.lab"), R"("my.lab")");
  EXPECT_EQ(format_key("my lab"), R"("my lab")");
  EXPECT_EQ(format_key(""), R"("")");
  // é is made of two non-ASCII bytes, so it is quoted even though it is a letter.
  EXPECT_EQ(format_key("é"), R"("é")");
  EXPECT_EQ(format_key("a\"b"), R"('a"b')");
  // Keys never take a multi-line form, so a text that as a value would go to """ is escaped on one
  // line here.
  EXPECT_EQ(format_key("a\nb"), R"("a\nb")");
}

TEST(TomlWriter, SectionsFollowTheOrderOfOpening) {
  {
    Writer w;
    w.table({"providers"});
    // A lone empty table has no later header to name it, so its header is kept.
    EXPECT_EQ(w.render(), "[providers]\n");
  }
  {
    Writer w;
    w.root().text("provider", "lab");
    w.table({"providers"});
    EXPECT_EQ(w.render(), "provider = \"lab\"\n\n[providers]\n");
  }
  {
    Writer w;
    w.root().text("model", "m");
    w.table({"compaction"});
    w.table({"skills"}).texts("disabled", std::vector<std::string>{"a", "plugin:*"});
    // [providers] and [providers.only-headers] have no lines and are followed by headers that
    // extend their path, so render leaves them out; [compaction] and [providers.alpha] stay
    // because nothing after them extends theirs.
    w.table({"providers"});
    w.table({"providers", "alpha"});
    w.table({"providers", "my.lab"});
    w.table({"providers", "only-headers"});
    w.table({"providers", "only-headers", "headers"}).text("X-Key", "k");
    // Each array_table call opens a new [[dir]] item, even with the same path.
    w.array_table({"dir"}).text("match", "~/work/**").text("provider", "alpha");
    w.array_table({"dir"}).text("match", "~/work/api");
    // Added after every section, yet rendered right after model, because render writes all root
    // lines first.
    w.root().integer("max_output_tokens", 4096).boolean("require_plan_approval", false);
    EXPECT_EQ(w.render(),
              "model = \"m\"\n"
              "max_output_tokens = 4096\n"
              "require_plan_approval = false\n"
              "\n[compaction]\n"
              "\n[skills]\n"
              "disabled = [\"a\", \"plugin:*\"]\n"
              "\n[providers.alpha]\n"
              "\n[providers.\"my.lab\"]\n"
              "\n[providers.only-headers.headers]\n"
              "X-Key = \"k\"\n"
              "\n[[dir]]\n"
              "match = \"~/work/**\"\n"
              "provider = \"alpha\"\n"
              "\n[[dir]]\n"
              "match = \"~/work/api\"\n");
  }
}

// An empty table's header may be left out only when a later header names
// the table on its way; after a new item of an array table above it, a later
// header names the new item's table instead.
TEST(TomlWriter, AnEmptyTableKeepsItsHeaderWhenANewArrayItemFollows) {
  Writer w;
  w.array_table({"a"});
  // For this empty [a.b], named_later meets the second [[a]] first: that path is a prefix of a.b
  // and it is an array table, so the search stops and the header is written.
  w.table({"a", "b"});
  w.array_table({"a"});
  w.table({"a", "b", "c"}).integer("d", 1);
  // [x] and [x.y] are skipped: [x.y] and then [[x.y.z]] extend their paths with no new array item
  // in between.
  w.table({"x"});
  w.table({"x", "y"});
  w.array_table({"x", "y", "z"});
  EXPECT_EQ(w.render(),
            "[[a]]\n"
            "\n[a.b]\n"
            "\n[[a]]\n"
            "\n[a.b.c]\n"
            "d = 1\n"
            "\n[[x.y.z]]\n");
}

// Each document places tables under two items of [[a]], through dotted keys, inline tables or
// headers, so a header written into the wrong item would show up as a changed tag.
TEST(TomlWriter, NestedTablesInArrayItemsReadBackUnchanged) {
  const std::string_view docs[] = {
      "[[a]]\nb.b.c=2\n[[a]]\nb={}",
      "[[a]]\n[a.b]\n[[a]]\n[a.b.c]\nd=1",
      "[[a]]\nb={}\n[[a]]\nb={}",
      "[[a]]\n[[a.b]]\n[a.b.c]\n[[a.b]]\n[a.b.c.d]",
      "[[a]]\nb.c={}\n[[a]]\nb.c.d.e=1",
  };
  for (std::string_view doc : docs) {
    auto original = parse(doc);
    ASSERT_TRUE(original) << original.error().render();
    // These documents keep what write_back requires: integers that fit std::uint64_t and arrays
    // holding only strings or only tables.
    const std::string written = write_back(*original);
    auto read_back = parse(written);
    ASSERT_TRUE(read_back) << read_back.error().render() << written;
    EXPECT_EQ(toml_test::tag(*read_back), toml_test::tag(*original)) << doc << "\n---\n" << written;
  }
}

// EXPECT_TRUE rather than ASSERT_TRUE, since gtest's ASSERT macros return from the function and
// need a void return type; on failure it returns an empty text.
std::string rewrite(std::string_view text) {
  auto root = parse(text);
  EXPECT_TRUE(root) << root.error().render() << text;
  if (!root) return "";
  return write_back(*root);
}

// Texts at the edges of quoted(): runs of quotes that rule out the multi-line forms, leading and
// trailing line feeds, backslashes beside quotes or line feeds, control characters, non-ASCII
// letters with a zero-width space, and text that looks like TOML syntax.
const std::vector<std::string> kTrickyTexts = {
    "",
    "plain",
    " padded ",
    "\"",
    "'",
    "\"\"",
    "''",
    "\"\"\"",
    "'''",
    "\"\"\"\"\"",
    "'''''",
    "a\"\"\"b'''c",
    "\\",
    "\\\\n",
    "\\'",
    "\\\"",
    "\n",
    "\n\n",
    "a\n",
    "\na",
    "a\n\"",
    "a\n'",
    "a\n\"\"",
    "a\n''",
    "a\n\\",
    "a\n\\\"\"\"'''",
    "tab\tin",
    "\t",
    "cr\r",
    "\r\n",
    "nul\x00x",
    "esc\x1b[0m",
    "del\x7f",
    "c1\u0080\u009f",
    "é 漢字 😀 \u200b",
    "ends with \\",
    "ends with \\\n",
    "# not a comment",
    "[not] = a table",
};

// Each text is tried both as a value through format_string and as a key through format_key, whose
// one-line rule picks different forms.
TEST(TomlWriter, EveryTextReadsBackUnchanged) {
  std::vector<std::string> texts = kTrickyTexts;
  // Every ASCII character alone and next to a quote or a line feed.
  for (int ch = 0; ch < 128; ++ch) {
    texts.push_back(std::string(1, static_cast<char>(ch)));
    // The suffix puts a double quote, a line feed and a single quote after each character, which
    // rules out both one-line raw forms.
    texts.push_back(std::string(1, static_cast<char>(ch)) + "\"\n'");
  }
  for (const std::string& text : texts) {
    const std::string as_value = "k = " + format_string(text) + "\n";
    auto value = parse(as_value);
    ASSERT_TRUE(value) << value.error().render();
    EXPECT_EQ(value->find("k")->as_string(), text) << as_value;
    const std::string as_key = format_key(text) + " = 1\n";
    auto key = parse(as_key);
    ASSERT_TRUE(key) << key.error().render();
    // find looks the key up by its unquoted text, so a key that read back as different text gives
    // null.
    EXPECT_TRUE(key->find(text)) << as_key;
  }
}

TEST(TomlWriter, RenderReadRenderIsStableAndTomllibAgrees) {
  std::string doc =
      "provider = \"lab\"\nmodel = 'o3'\nmax_output_tokens = 4096\nrequire_plan_approval = true\n"
      "instructions = \"\"\"\nBe brief.\nUse \"quotes\" and 'apostrophes'.\n\"\"\"\n"
      "[sandbox_workspace_write]\nwritable_roots = [\"/tmp\", \"/a b/\"]\nnetwork_access = false\n"
      "[compaction]\n[providers.\"my.lab\"]\nbase_url = \"http://x\"\n"
      "[providers.\"my.lab\".headers]\n\"X Key\" = 'v\"'\nZ = \"1\"\n"
      "[providers.\"my.lab\".web_search.user_location]\ncity = \"Zürich\"\n"
      "[[dir]]\nmatch = \"~/work/**\"\n[[dir]]\nmatch = \" spaced \"\nmodel = \"m\"\n";
  // Each tricky text as a value and as a key.
  for (std::size_t i = 0; i < kTrickyTexts.size(); ++i) {
    // The [texts.tN] tables hold each tricky text as the value v and as a key whose value is its
    // index.
    doc += "[texts.t" + std::to_string(i) + "]\nv = " + format_string(kTrickyTexts[i]) + "\n" +
           format_key(kTrickyTexts[i]) + " = " + std::to_string(i) + "\n";
  }

  const std::string first = rewrite(doc);
  const std::string second = rewrite(first);
  // second rewrites first, so equality shows that the written form stays the same once it has been
  // rewritten.
  EXPECT_EQ(first, second);

  // tomllib reads what we wrote to the values we read from it.
  const test_support::TempDir dir("vesk-toml-writer");
  const fs::path file = dir / "written.toml";
  // Binary mode keeps the bytes as written, with no newline translation.
  std::ofstream(file, std::ios::binary) << first;
  const json theirs = toml_test::run_tomllib({file});
  auto ours = parse(first);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs.contains(file.string()));
  ASSERT_TRUE(theirs[file.string()].contains("ok")) << theirs.dump() << "\n" << first;
  // The "ok" member of tomllib's result for this file must equal our parser's tags for the same
  // text.
  EXPECT_EQ(theirs[file.string()]["ok"], toml_test::tag(*ours));
  auto original = parse(doc);
  ASSERT_TRUE(original);
  // Rewriting changed no value: the source document and the written one give the same tags.
  EXPECT_EQ(toml_test::tag(*original), toml_test::tag(*ours));
}

TEST(TomlWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string written = format_string("a\xff");
  // \xff is not UTF-8, so valid_text replaces it with U+FFFD (bytes EF BF BD), and the result is a
  // plain basic string that parses.
  EXPECT_EQ(written, "\"a\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse("k = " + written));
}

}  // namespace
}  // namespace vesk::config::toml
