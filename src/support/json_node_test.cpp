/*
 * Tests parse() and Node. Refused texts must give one exact message with its line and column, and
 * accepted texts must keep their kind, their describe() form and each value's end offset. A
 * randomized test applies small edits to valid documents: each result must be accepted exactly
 * when nlohmann's parser accepts it, and then both to_ordered overloads must give the same value.
 * expect_refused and collect_ends are the helpers shared by the table-driven cases.
 */
#include "support/json_node.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::support::json {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// One refused input and the full to_string() text it must produce, message and place together.
struct RefusedText {
  std::string_view text;
  const char* rendered;
};

void expect_refused(std::span<const RefusedText> cases) {
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (r) {
      // An accepted text is reported by its debug form, and the rest of the table still runs.
      ADD_FAILURE() << "accepted: " << debug_quoted(c.text);
      continue;
    }
    EXPECT_EQ(r.error().to_string(), c.rendered) << debug_quoted(c.text);
  }
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereItWasFound) {
  // Each column counts the bytes before the reported offset on its line: "   " fails after three
  // blanks at column 3, and "[1" after two bytes at column 2. On later lines the count restarts
  // after each newline, so a fault just past a newline sits at column 0.
  const RefusedText cases[] = {
      // The text ends early.
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[1", "EOF while parsing a value at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\"", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing a value at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"ab", "EOF while parsing a string at line 1 column 4"},
      {"tru", "expected value at line 1 column 3"},
      // A token that does not belong where it stands.
      {"[,1]", "expected value at line 1 column 2"},
      {"trUe", "expected value at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"/", "expected value at line 1 column 1"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{x}", "key must be a string at line 1 column 2"},
      {"{\"a\" x}", "expected `:` at line 1 column 6"},
      {"{\"a\" \"b\":1}", "expected `:` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":1 22}", "expected `,` or `}` at line 1 column 9"},
      {"[1 x]", "expected `,` or `]` at line 1 column 4"},
      {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 8"},
      {"[1 true]", "expected `,` or `]` at line 1 column 7"},
      {"nulll", "trailing characters at line 1 column 5"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"-01", "trailing characters at line 1 column 3"},
      {"{} -", "trailing characters at line 1 column 4"},
      {"{} \"a\nb\"", "trailing characters at line 2 column 0"},
      {"{} \"open", "EOF while parsing a string at line 1 column 8"},
      // Numbers.
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"{-}", "invalid number at line 1 column 3"},
      {"[1 -]", "invalid number at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"[1e400 ]", "number out of range at line 1 column 6"},
      // Strings.
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{\"a\x1f\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "invalid escape at line 1 column 5"},
      {"\"\\", "invalid escape at line 1 column 2"},
      {"\"\\a\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\uD800\"", "lone surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\x\"", "lone surrogate in hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u00\"", "invalid escape at line 1 column 12"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xE2\x82", "invalid unicode code point at line 1 column 3"},
      {"\"\xF0\x9F\x98 \"", "invalid unicode code point at line 1 column 5"},
      // A byte order mark, whole or in part.
      {"\xEF", "expected value at line 1 column 1"},
      {"\xEFx", "expected value at line 1 column 2"},
      {"\xEF\xBB", "expected value at line 1 column 2"},
      {"\xEF\xBBx", "expected value at line 1 column 3"},
      // Places on later lines.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n\n", "EOF while parsing a value at line 4 column 0"},
  };
  expect_refused(cases);
}

TEST(JsonParse, EveryByteCountsAndEachFaultIsNamedForWhatItIs) {
  // These inputs are string_view literals so that the zero byte stays part of the text; read as a
  // C string, the text would end at it.
  const RefusedText cases[] = {
      // A NUL byte is not the end of the text.
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{}\0{\"a\":1}"sv, "trailing characters at line 1 column 3"},
      {"1 \0 x"sv, "trailing characters at line 1 column 3"},
      {"\0"sv, "expected value at line 1 column 1"},
      {"[1,\0]"sv, "expected value at line 1 column 4"},
      {"{\"a\":1\0}"sv, "expected `,` or `}` at line 1 column 7"},
      // A bracket out of place is named for where it stands.
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      // The fault, not what the string says, names the message.
      {"[\"unexpected end of input\t\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
      {"\"missing closing quote \\q\"", "invalid escape at line 1 column 25"},
      {"{\"expected end of input\xFF\":1}", "invalid unicode code point at line 1 column 24"},
      {"[\"surrogate\",\"control character \\uDC00\"]", "lone surrogate in hex escape at line 1 column 38"},
  };
  expect_refused(cases);
}

// Every value's end offset, the value first and then its elements or members.
void collect_ends(const Node& node, std::vector<std::size_t>& out) {
  // A value without an offset records 0. The order is pre-order, so for the array case the array's
  // own end 36 comes before each element's end.
  out.push_back(node.offset().value_or(0));
  // Object member values are visited as well, since items() holds them; keys have no offsets of
  // their own.
  for (const Node& item : node.items()) collect_ends(item, out);
}

TEST(JsonParse, ValuesKeepTheirKindAndWhereTheyEnd) {
  struct Case {
    std::string_view text;
    std::string described;
    std::vector<std::size_t> ends;
  };
  // An end offset sits just after the value, not after trailing white space: " -5 " gives 3. In
  // the nested map, the outer object ends at 28, "a"'s object at 20, its array at 19, null at 15,
  // {} at 18 and "" at 27. "-0" and integers beyond the 64-bit ranges are floats.
  const Case cases[] = {
      {"0", "integer `0`", {1}},
      {" -5 ", "integer `-5`", {3}},
      {"-0", "floating point `-0.0`", {2}},
      {"18446744073709551615", "integer `18446744073709551615`", {20}},
      {"18446744073709551616", "floating point `1.8446744073709552e19`", {20}},
      {"-9223372036854775808", "integer `-9223372036854775808`", {20}},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`", {20}},
      {"123456789012345678901234567890", "floating point `1.2345678901234568e29`", {30}},
      {"1E2", "floating point `100.0`", {3}},
      {"0.1", "floating point `0.1`", {3}},
      {"2.5e-3", "floating point `0.0025`", {6}},
      {"-1.5E+300", "floating point `-1.5e300`", {9}},
      {"1e-400", "floating point `0.0`", {6}},
      {"4.9406564584124654e-324", "floating point `5e-324`", {23}},
      {"2.2250738585072011e-308", "floating point `2.225073858507201e-308`", {23}},
      {"true", "boolean `true`", {4}},
      {"\tfalse\n", "boolean `false`", {6}},
      {"null", "null", {4}},
      {R"("a\u0000b\ud83d\ude00\/\b\f\n\r\t\"\\")", R"(string "a\0b😀/\u{8}\u{c}\n\r\t\"\\")", {38}},
      {"\"\\u00e9\\u00E9\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\"", "string \"ééé✓😀\"", {23}},
      {"\"\xF4\x8F\xBF\xBF\\u007f\\uE000\"", "string \"\xF4\x8F\xBF\xBF\\u{7f}\\u{e000}\"", {18}},
      {"[1, 22 ,\"x\", true, {\"k\": -5 } , [] ]", "sequence", {36, 2, 6, 11, 17, 29, 27, 34}},
      {"{\"a\":{\"b\":[null,{}]},\"c\":\"\"}", "map", {28, 20, 19, 15, 18, 27}},
      {"\r\n{ \"a\" : 1.5e1 , \"a\" : [ ] }\n", "map", {29, 15, 27}},
  };
  for (const auto& c : cases) {
    auto node = parse(c.text);
    ASSERT_TRUE(node) << debug_quoted(c.text) << ": " << node.error().to_string();
    EXPECT_EQ(node->describe(), c.described) << debug_quoted(c.text);
    std::vector<std::size_t> ends;
    collect_ends(*node, ends);
    EXPECT_EQ(ends, c.ends) << debug_quoted(c.text);
  }
  // A repeated key stays a separate member in written order, and indexing reaches the last "b"
  // with value 3.
  auto members = parse(R"({"b":1,"a":2,"b":3})").value();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.key(0) + members.key(1) + members.key(2), "bab");
  EXPECT_EQ(members[2].as_unsigned(), 3u);
}

// Small random edits of valid documents: whatever the edit, a text is accepted
// exactly when nlohmann's parser accepts it, and then as the same value.
TEST(JsonParse, AcceptsExactlyWhatAStrictParserAccepts) {
  const std::string seeds[] = {
      R"({"a":[1,-2,3.5e10,true,false,null],"b":{"c":"d\u00e9\n","e":[]},"f":"x\"y\\z","g":-0.0})",
      "[\"\xF0\x9F\x98\x80\xC3\xA9\", 0, -1, 1E+2, {\"k\":{\"\":[[]]}}, \"\\uD83D\\uDE00\", 12.5e-1]",
      " {\"models\" : [ {\"slug\":\"m-1\",\"levels\":[\"low\",\"high\"],\"priority\":18446744073709551615} ] } ",
  };
  // The edit alphabet mixes JSON punctuation, letters of the literals, control bytes and some
  // bytes at or above 0x80, so that edits often hit boundary cases.
  const char interesting[] = "\"\\{}[]:,09-+.eEtrufalsn \n\t\x01\x1f\x7f\xC3\xA9\xED\xF0\x9F\x80\xBF/xu";
  const std::set<std::string, std::less<>> kMessages = {
      "EOF while parsing a value", "EOF while parsing a string", "expected value", "key must be a string",
      "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "trailing characters", "invalid number",
      "number out of range", "invalid escape", "lone surrogate in hex escape", "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string"};
  // A fixed seed makes every run perform the same edits, so any failure reproduces.
  std::mt19937 random(20261213);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[below(std::size(seeds))];
    // One to three edits per round; the loop stops once the text is empty, since below(0) would
    // divide by zero.
    for (std::size_t edits = 1 + below(3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = below(text.size());
      // One byte in four is any non-zero byte; the rest come from the alphabet, whose terminating
      // NUL the -1 leaves out.
      const char byte = below(4) == 0 ? static_cast<char>(1 + below(255)) : interesting[below(sizeof interesting - 1)];
      switch (below(4)) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          // Cutting the text at a random point exercises the EOF messages.
          text.resize(at);
      }
    }
    auto ours = parse(text);
    // Both parsers must agree on acceptance; on a mismatch the text is printed, with our message
    // if we refused it.
    ASSERT_EQ(ours.has_value(), nlohmann::ordered_json::accept(text))
        << debug_quoted(text) << (ours ? "" : ": " + ours.error().to_string());
    if (!ours) {
      // Refused texts are named by one of the reader's own messages, placed inside the text.
      EXPECT_TRUE(kMessages.contains(ours.error().message)) << debug_quoted(text) << ": " << ours.error().message;
      // The offset may reach at most one past the end of the text.
      EXPECT_LE(ours.error().offset.value_or(0), text.size() + 1) << debug_quoted(text);
      continue;
    }
    ++accepted;
    // The copying overload is compared first, because the moving one empties ours.
    EXPECT_EQ(ours->to_ordered(), nlohmann::ordered_json::parse(text)) << debug_quoted(text);
    EXPECT_EQ(std::move(*ours).to_ordered(), nlohmann::ordered_json::parse(text)) << debug_quoted(text);
  }
  // Ensures that enough edited texts stay valid for the value comparisons to mean something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace vesk::support::json
