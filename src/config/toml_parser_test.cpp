// What the parser keeps of a document (byte ranges, integers as written, key
// order) and how it refuses one (first fault, "duplicate key" at the second
// occurrence, a nesting limit instead of a deep stack).
#include "config/toml_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vesk::config::toml {
namespace {

// Cuts out the bytes a span covers: begin is included, end is not.
std::string_view text_of(std::string_view doc, Span span) {
  return doc.substr(span.begin, span.end - span.begin);
}

TEST(TomlParser, ValuesAndKeysCarryTheirByteRanges) {
  const std::string doc = "a = \"x\" # c\n[t]\nb.c = 0x10\nd = [1, { e = 1979-05-27 }]\n";
  auto root = parse(doc);
  ASSERT_TRUE(root) << root.error().render();
  // The root spans the whole text. A header table spans only its header, "[t]" here.
  EXPECT_EQ(root->span(), (Span{0, doc.size()}));
  const Value* a = root->find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(text_of(doc, a->span()), "\"x\"");
  EXPECT_EQ(text_of(doc, root->entries()[0].key.span), "a");
  const Value* t = root->find("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(text_of(doc, t->span()), "[t]");
  const Value* b = t->find("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(text_of(doc, t->entries()[0].key.span), "b");
  // Through the dotted key b.c, the table b gets its own key span, and the value's span keeps the
  // literal as written, 0x10.
  EXPECT_EQ(text_of(doc, b->find("c")->span()), "0x10");
  EXPECT_EQ(text_of(doc, b->entries()[0].key.span), "c");
  const Value* d = t->find("d");
  EXPECT_EQ(text_of(doc, d->span()), "[1, { e = 1979-05-27 }]");
  // Inline tables inside arrays, and the values inside them, carry their own ranges too.
  EXPECT_EQ(text_of(doc, d->items()[1].span()), "{ e = 1979-05-27 }");
  EXPECT_EQ(text_of(doc, d->items()[1].find("e")->span()), "1979-05-27");
}

TEST(TomlParser, IntegersAreKeptAsWritten) {
  struct Case {
    std::string_view literal;
    Integer expected;
    std::string_view decimal;
  };
  // Each literal keeps its sign, its digits without prefix or underscores, and its radix. "-0"
  // stays negative in form but prints as 0. The last case, 2^128, lies past 128 bits yet still
  // parses and prints its digits.
  const Case cases[] = {
      {"0x00ff", {false, "00ff", 16}, "255"},
      {"-1_000", {true, "1000", 10}, "-1000"},
      {"+7", {false, "7", 10}, "7"},
      {"-0", {true, "0", 10}, "0"},
      {"0o17", {false, "17", 8}, "15"},
      {"0b1_01", {false, "101", 2}, "5"},
      {"340282366920938463463374607431768211456", {false, "340282366920938463463374607431768211456", 10},
       "340282366920938463463374607431768211456"},
  };
  for (const Case& c : cases) {
    auto root = parse("v = " + std::string(c.literal));
    ASSERT_TRUE(root) << c.literal;
    const Integer& got = root->find("v")->as_integer();
    EXPECT_EQ(got, c.expected) << c.literal;
    EXPECT_EQ(got.decimal(), c.decimal) << c.literal;
  }
  // a is 2^64 - 1, the largest u64 and too big for i64. b is INT64_MIN, which has no u64. c is
  // 2^64, one past u64.
  auto root = parse("a = 18446744073709551615\nb = -9223372036854775808\nc = 18446744073709551616");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->find("a")->as_integer().to_u64(), 18446744073709551615ULL);
  EXPECT_FALSE(root->find("a")->as_integer().to_i64());
  EXPECT_EQ(root->find("b")->as_integer().to_i64(), INT64_MIN);
  EXPECT_FALSE(root->find("b")->as_integer().to_u64());
  EXPECT_FALSE(root->find("c")->as_integer().to_u64());
}

TEST(TomlParser, FloatsOutsideTheDoubleRangeAreMarked) {
  // 1e400 passes the double range and is marked. 1e-400 falls to 0.0 unmarked. inf is a valid
  // value, and underscores between digits are dropped.
  auto root = parse("a = 1e400\nb = 1e-400\nc = inf\nd = 1_000.5");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->find("a")->as_float().overflowed);
  EXPECT_FALSE(root->find("b")->as_float().overflowed);
  EXPECT_EQ(root->find("b")->as_float().value, 0.0);
  EXPECT_FALSE(root->find("c")->as_float().overflowed);
  EXPECT_EQ(root->find("d")->as_float().value, 1000.5);
}

TEST(TomlParser, DateTimesKeepTheirFormAndText) {
  // to_toml() gives one form: a space or a lowercase t becomes T, a time without seconds gains
  // :00, and fractions past nine digits are cut to nanoseconds.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27 00:32:00.5-07:00", "1979-05-27T00:32:00.5-07:00"},
      {"1979-05-27t07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27", "1979-05-27"},
      {"07:32", "07:32:00"},
      {"07:32:00.123456789123", "07:32:00.123456789"},
  };
  for (const auto& [literal, text] : cases) {
    auto root = parse("v = " + std::string(literal));
    ASSERT_TRUE(root) << literal;
    EXPECT_EQ(root->find("v")->as_datetime().to_toml(), text);
  }
}

TEST(TomlParser, TablesHandOutEntriesInByteOrder) {
  // Keys come back sorted by their bytes, not in document order. The empty key comes first,
  // uppercase sorts before lowercase, and é comes last because its UTF-8 bytes lie above ASCII.
  auto root = parse("b = 1\na = 2\n\"é\" = 3\nZ = 4\n\"\" = 5\n\"a b\" = 6\n");
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (const auto& entry : root->entries()) keys.push_back(entry.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "Z", "a", "a b", "b", "é"}));
}

TEST(TomlParser, DuplicateKeyIsPlacedAtTheSecondOccurrence) {
  struct Case {
    std::string_view doc;
    std::size_t offset;  // where the second occurrence starts
  };
  // Offsets point at the repeated key, not at the line: the quoted "m" at 12, the a at 7 in
  // "[[a]]\n[a]". A header cannot reopen a dotted or inline table. A static array is not an array
  // of tables. A dotted key cannot extend the table a header made.
  const Case cases[] = {
      {"a = 1\na = 2", 6},
      {"a = 1\n\"a\" = 2", 6},
      {"[m]\nx = 1\n[m]", 11},
      {"[m]\nx = 1\n[ \"m\" ]", 12},
      {"a.b = 1\na.b = 2", 10},
      {"a.b = 1\n[a]", 9},
      {"a = 1\na.b = 2", 6},
      {"x = { a = 1, a = 2 }", 13},
      {"[[a]]\n[a]", 7},
      {"[a]\n[[a]]", 6},
      {"a = []\n[[a]]", 9},
      {"a = { b = 1 }\n[a.c]", 15},
      {"[a.b]\nc = 1\n[a]\nb.d = 2", 16},
  };
  for (const Case& c : cases) {
    auto root = parse(c.doc);
    ASSERT_FALSE(root) << c.doc;
    EXPECT_EQ(root.error().message, "duplicate key") << c.doc;
    ASSERT_TRUE(root.error().span) << c.doc;
    EXPECT_EQ(root.error().span->begin, c.offset) << c.doc;
    // The failure also carries the whole document, so render() can show the line.
    EXPECT_EQ(root.error().document, std::string(c.doc));
  }
}

TEST(TomlParser, SyntaxFaultsCarryPlaceAndText) {
  struct Case {
    std::string_view doc;
    std::string_view message;
    std::size_t offset;
  };
  // "a = 1 b = 2" fails at the b, where a line break was due. A lone carriage return is no line
  // break. Invalid UTF-8 is caught before any parsing, at its first bad byte.
  const Case cases[] = {
      {"a = ", "expected a value", 4},
      {"a = 1 b = 2", "expected a line break", 6},
      {"a = \"x", "unterminated string", 4},
      {"a = \"\\q\"", "invalid escape sequence", 5},
      {"a = \"\\uD800\"", "invalid unicode escape: not a scalar value", 5},
      {"a = 01", "invalid number: leading zeros are not allowed", 4},
      {"a = 1__0", "invalid number: an underscore must stand between digits", 5},
      {"a = 2023-02-29", "invalid date-time", 4},
      {"a = [1 2]", "expected `,` or `]` in an array", 7},
      {"a = {b = 1 c = 2}", "expected `,` or `}` in an inline table", 11},
      {"[a", "expected `]` to end the header", 2},
      {"a = \"\x01\"", "control character in string", 5},
      {"# \x7f", "control character in comment", 2},
      {"a = 1\rb", "expected a line break", 5},
      {"a = \"\xff\"", "invalid UTF-8", 5},
  };
  for (const Case& c : cases) {
    auto root = parse(c.doc);
    ASSERT_FALSE(root) << c.doc;
    EXPECT_EQ(root.error().message, c.message) << c.doc;
    ASSERT_TRUE(root.error().span) << c.doc;
    EXPECT_EQ(root.error().span->begin, c.offset) << c.doc;
  }
}

TEST(TomlParser, NestingIsLimitedWhateverBuildsIt) {
  // Builds depth nested arrays: depth - 1 opening brackets, an empty pair, then the closers. The
  // outermost array sits at level 1.
  auto nested_arrays = [](std::size_t depth) {
    return "a = " + std::string(depth - 1, '[') + "[]" + std::string(depth - 1, ']');
  };
  // The root is level 0, `a` holds level 1.
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)));
  // With 129 arrays, the innermost '[' is refused before any deeper recursion.
  auto too_deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "nested deeper than 128 levels");

  // path(n) is a dotted key of n parts, k.k and so on.
  auto path = [](std::size_t keys) {
    std::string out = "k";
    for (std::size_t i = 1; i < keys; ++i) out += ".k";
    return out;
  };
  // A dotted key of n parts makes n - 1 tables; a header of n parts, n tables.
  EXPECT_TRUE(parse(path(kMaxDepth + 1) + " = 1"));
  // With 130 parts, the 129th table passes the limit. A scalar at the end adds no level, which is
  // why 129 parts still pass.
  EXPECT_FALSE(parse(path(kMaxDepth + 2) + " = 1"));
  EXPECT_TRUE(parse("[" + path(kMaxDepth) + "]"));
  EXPECT_FALSE(parse("[" + path(kMaxDepth + 1) + "]"));
  // A double-bracket header of 127 parts reaches level 128: 126 tables, then the array and its
  // element.
  EXPECT_TRUE(parse("[[" + path(kMaxDepth - 1) + "]]"));
  EXPECT_FALSE(parse("[[" + path(kMaxDepth) + "]]"));  // the array and its element are two levels
  // Under a header already at level 128, a dotted table or an array would be level 129.
  EXPECT_FALSE(parse("[" + path(kMaxDepth) + "]\nx.y = 1"));
  EXPECT_FALSE(parse("[" + path(kMaxDepth) + "]\nx = []"));

  // Hostile depths end cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse("a = " + std::string(1'000'000, '[')));
  // Each "{b=" opens one more inline table, so the limit stops it at level 129, long before
  // 200,000.
  std::string inline_tables = "a = ";
  for (int i = 0; i < 200'000; ++i) inline_tables += "{b=";
  EXPECT_FALSE(parse(inline_tables));
}

TEST(TomlParser, ByteOrderMarkIsSkippedAndPlacesStayInBytes) {
  // The three-byte mark stays in the text, so spans still count from its first byte: the value 1
  // sits at bytes 7 to 8.
  const std::string doc = "\xEF\xBB\xBF" "a = 1";
  auto root = parse(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(text_of(doc, root->find("a")->span()), "1");
}

TEST(TomlParser, ArbitraryBytesNeverCrashIt) {
  // Fragments of TOML shuffled at random: the parser must give a value or an
  // error and nothing else (the sanitizer build watches the rest).
  const std::string_view pieces[] = {
      "[", "]", "[[", "]]", "{", "}", "=", ",", ".", "\"", "'", "\"\"\"", "'''", "\\", "\\u",
      "\\x4", "a", "b.c", "1", "0x", "1e", "-", "+", "_", "inf", "nan", "true", "1979-05-27",
      "T07:32", ":", "Z", " ", "\t", "\n", "\r\n", "\r", "#", "é", "\xff", "\x00", "07:32:00",
  };
  // A fixed seed makes every run try the same documents.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int round = 0; round < 20'000; ++round) {
    std::string doc;
    for (int i = length(rng); i > 0; --i) doc += pieces[pick(rng)];
    auto root = parse(doc);
    if (!root) {
      // Every refusal needs a message and a place no later than the end of the text, and render()
      // must run on it.
      ASSERT_FALSE(root.error().message.empty());
      ASSERT_TRUE(root.error().span);
      ASSERT_LE(root.error().span->begin, doc.size());
      (void)root.error().render();
    }
  }
}

}  // namespace
}  // namespace vesk::config::toml
