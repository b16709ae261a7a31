/*
 * Exercises the strict JSON reader, the parser, the Writer and JsonValue through gtest, mostly by
 * comparing exact message text. WriteFileArgs, which uses every presence and accepts the array
 * form, and Strict, which refuses unknown keys, drive the record cases through read_text and
 * read_value. Those cases cover key order, positional arrays, duplicates, missing fields and error
 * paths with line and column. Further tests cover syntax errors, duplicate keys kept by the
 * parser, the nesting limit, and compact escaped writing of values nested deeper than the parser
 * accepts. The last test checks that reading a node given up moves its string buffers into the
 * record rather than copying them.
 */
#include "support/json_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_writer.hpp"

namespace vesk::support::json {
namespace {

using ordered_json = nlohmann::ordered_json;

// A record with every presence, to exercise the reader.
struct WriteFileArgs {
  std::string path;
  std::string content;
  // optional: a missing key and an explicit null both leave it empty, as the key-order test shows.
  std::optional<std::uint32_t> mode;
  // defaulted: a missing key keeps true, but an explicit null is read by the bool reader and fails
  // with "expected a boolean".
  bool create_dirs = true;
};

// Found by ADL from read_text<WriteFileArgs>. accept_array lets ["p","c",420] fill path, content
// and mode in declaration order, and the four listed fields give the "with 4 elements" wording of
// the length error.
Read<void> read_json(const Node& node, WriteFileArgs& out) {
  return read_record(node, {.expecting = "struct WriteFileArgs", .accept_array = true},
                     {required("path", out.path), required("content", out.content), optional("mode", out.mode),
                      defaulted("create_dirs", out.create_dirs)});
}

// Strict does not accept the array form, so any array is a type error ("expected struct Strict")
// rather than a length error.
struct Strict {
  std::string a;
  std::uint64_t b = 0;
  std::vector<std::string> c;
};

// The fields' listed order a, b, c is the order the unknown-field message names them: "expected
// one of `a`, `b`, `c`".
Read<void> read_json(const Node& node, Strict& out) {
  return read_record(node, {.expecting = "struct Strict", .unknown = Unknown::refuse},
                     {required("a", out.a), defaulted("b", out.b), defaulted("c", out.c)});
}

// Records a failure if the result holds a value and returns an empty string in that case, so the
// caller's EXPECT_EQ still reports a readable mismatch instead of calling error() on a success.
std::string error_of(auto result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().message;
}

TEST(JsonReader, ScalarReadersUseTheWellKnownMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each JSON kind has its own describe() form: integers and floats in backticks, strings quoted,
  // arrays as "sequence" and objects as "map".
  const Case string_cases[] = {
      {"1", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : string_cases) EXPECT_EQ(error_of(read_text<std::string>(c.text)), c.message) << c.text;

  // Only an integer token of the wrong sign or size is an invalid value. "1.0", "1e2" and "-0" are
  // parsed as floats, and so is 18446744073709551616 (2^64, past the u64 range), so all of them
  // are invalid types. 1e2 is described as `100.0`.
  const Case u64_cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(error_of(read_text<std::uint64_t>(c.text)), c.message) << c.text;

  // 4294967296 is 2^32, one past the u32 maximum, so the token has the right type but an invalid
  // value.
  EXPECT_EQ(error_of(read_text<std::uint32_t>("4294967296")), "invalid value: integer `4294967296`, expected u32");
  // -2147483649 is one below the i32 minimum.
  EXPECT_EQ(error_of(read_text<std::int32_t>("-2147483649")), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(error_of(read_text<bool>("0")), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(error_of(read_text<std::vector<int64_t>>("{}")), "invalid type: map, expected a sequence");
}

TEST(JsonReader, IntegersKeepTheFullRange) {
  // The exact bounds of u64 and i64 read without loss.
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_text<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_text<std::int64_t>("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  // 9223372036854775808 is 2^63, one past the i64 maximum. It still parses as an integer, so the
  // error is an invalid value, not an invalid type.
  EXPECT_EQ(error_of(read_text<std::int64_t>("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64");
  // The f64 reader accepts an integer token as well.
  EXPECT_DOUBLE_EQ(read_text<double>("7").value(), 7.0);

  // JsonValue keeps the unsigned, signed and float kinds and the member order, so writing it back
  // gives the input text byte for byte.
  auto kept = read_text<JsonValue>(R"({"big":18446744073709551615,"neg":-5,"f":2.5})").value();
  EXPECT_EQ(kept->at("big").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(kept->at("neg").get<std::int64_t>(), -5);
  EXPECT_EQ(to_text(kept), R"({"big":18446744073709551615,"neg":-5,"f":2.5})");
}

TEST(JsonReader, RecordMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An error from a field's own reader surfaces with its message unchanged. An array with too few
  // elements to cover the required fields reports the record's element count. One longer than the
  // fields reports "fewer elements in array". A positional element is read by its field's reader,
  // hence the string error for [1,"b"].
  const Case cases[] = {
      {R"({"content":"x"})", "missing field `path`"},
      {R"({"path":"a","path":"b","content":"x"})", "duplicate field `path`"},
      {R"({"path":1,"content":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"path":"a","content":"x","mode":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"path":"a","content":"x","create_dirs":null})", "invalid type: null, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct WriteFileArgs"},
      {R"(["a"])", "invalid length 1, expected struct WriteFileArgs with 4 elements"},
      {R"([])", "invalid length 0, expected struct WriteFileArgs with 4 elements"},
      {R"(["a","b",null,true,5])", "invalid length 5, expected fewer elements in array"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_text<WriteFileArgs>(c.text)), c.message) << c.text;

  // With Unknown::refuse the first unknown key fails. Nested container errors come from the vector
  // and string readers.
  const Case strict_cases[] = {
      {R"({"a":"x","x":1})", "unknown field `x`, expected one of `a`, `b`, `c`"},
      {R"(["x"])", "invalid type: sequence, expected struct Strict"},
      {R"({"a":"x","c":{}})", "invalid type: map, expected a sequence"},
      {R"({"a":"x","c":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : strict_cases) EXPECT_EQ(error_of(read_text<Strict>(c.text)), c.message) << c.text;
}

TEST(JsonReader, RecordsReadInAnyKeyOrderAndSkipUnknownKeys) {
  // The unknown key "extra" is skipped along with its nested content, null leaves mode empty, and
  // the missing create_dirs keeps its default of true.
  auto args = read_text<WriteFileArgs>(R"({"extra":[1,{"deep":null}],"content":"c","path":"p","mode":null})");
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(args->path, "p");
  EXPECT_EQ(args->content, "c");
  EXPECT_FALSE(args->mode);
  EXPECT_TRUE(args->create_dirs);

  // Three elements suffice because the fourth field is defaulted. A shorter array that leaves a
  // required field out fails, as ["a"] does above.
  auto by_position = read_text<WriteFileArgs>(R"(["p","c",420])");
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->mode, 420u);
  EXPECT_TRUE(by_position->create_dirs);

  // read_value converts with from_ordered and then uses the same record reader. An explicit false
  // overrides the default.
  auto from_value = read_value<WriteFileArgs>(ordered_json{{"path", "p"}, {"content", "c"}, {"create_dirs", false}});
  ASSERT_TRUE(from_value);
  EXPECT_FALSE(from_value->create_dirs);
}

TEST(JsonReader, UnknownListsFollowTheOneTwoManyForms) {
  // none holds one element so the array is legal; the calls take a zero-length span over it to get
  // the empty list.
  std::string_view none[] = {""};
  std::string_view one[] = {"a"};
  std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_field("x", std::span(none, 0)).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", one).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", two).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("Text", two).message, "unknown variant `Text`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("Text", std::span(none, 0)).message, "unknown variant `Text`, there are no variants");
}

TEST(JsonReader, TagsAndWords) {
  // read_tag and read_word return the index into this list, so "tool_call" gives 3 and "image"
  // gives 1.
  static constexpr std::string_view kinds[] = {"text", "image", "thinking", "tool_call", "tool_result"};
  const Words words{.expecting = "enum Kind", .words = kinds};
  auto tag = [&](const char* text) {
    return read_tag(parse(text).value(), "type", words, "internally tagged enum ContentBlock");
  };
  // The tag is found after another member, and the other members are not examined.
  EXPECT_EQ(tag(R"({"text":"x","type":"tool_call"})").value(), 3u);
  // Matching is byte for byte, so "Text" does not match "text".
  EXPECT_EQ(error_of(tag(R"({"type":"Text"})")),
            "unknown variant `Text`, expected one of `text`, `image`, `thinking`, `tool_call`, `tool_result`");
  EXPECT_EQ(error_of(tag(R"({"text":"x"})")), "missing field `type`");
  EXPECT_EQ(error_of(tag(R"({"type":"text","type":"text"})")), "duplicate field `type`");
  // A tag that is not a string is named "variant identifier", not by words.expecting.
  EXPECT_EQ(error_of(tag(R"({"type":1})")), "invalid type: integer `1`, expected variant identifier");
  // A value that is not an object is named by read_tag's own expecting argument.
  EXPECT_EQ(error_of(tag(R"([])")), "invalid type: sequence, expected internally tagged enum ContentBlock");
  EXPECT_EQ(read_word(parse(R"("image")").value(), words).value(), 1u);
  // read_word names words.expecting when the value is not a string.
  EXPECT_EQ(error_of(read_word(parse("2").value(), words)), "invalid type: integer `2`, expected enum Kind");
}

TEST(JsonReader, ErrorsFromTextCarryLineAndColumn) {
  auto r = read_text<WriteFileArgs>("{\n  \"path\": 12,\n  \"content\": \"x\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `12`, expected a string");
  EXPECT_EQ(r.error().path, "path");
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `12`, expected a string at line 2 column 12");

  // A missing field is placed at the object's closing brace, column 12 of this 12-character text.
  auto missing = read_text<WriteFileArgs>("{\"path\":\"a\"}");
  EXPECT_EQ(missing.error().to_string(), "missing field `content` at line 1 column 12");

  // The path is built from the inside out as the error unwinds: element index 1 of the outer
  // array, then key c, then element index 1 of c.
  auto nested = read_text<std::vector<Strict>>(R"([{"a":"x"},{"a":"y","c":["ok",3]}])");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path, "[1].c[1]");

  // read_value has no text to locate in, so to_string has no place suffix. path fails before the
  // missing content is checked because members are read in order.
  auto from_value = read_value<WriteFileArgs>(ordered_json{{"path", 1}});
  EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `1`, expected a string");
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* rendered;
  };
  // A byte order mark is rejected, single quotes are not strings, and a leading zero ends the
  // number, so [01] stops at the 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"nul", "expected value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"'a'", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.rendered) << c.text;
  }
}

TEST(JsonReader, DuplicatesAreKeptInOrderAndLastWinsInKeptValues) {
  // The parser keeps all four members, duplicates included, and find returns the first. to_ordered
  // keeps the first position of z but gives it the last value, 3.
  auto node = parse(R"({"z":1,"a":2,"z":3,"m":4})").value();
  ASSERT_EQ(node.size(), 4u);
  EXPECT_EQ(node.key(2), "z");
  EXPECT_EQ(node.find("z")->as_unsigned(), 1u);
  EXPECT_EQ(node.to_ordered().dump(), R"({"z":3,"a":2,"m":4})");
  EXPECT_EQ(parse(R"({"z":1,"a":2,"m":3})").value().to_ordered().dump(), R"({"z":1,"a":2,"m":3})");
}

// Builds depth copies of open, then inner, then depth copies of close.
std::string nested(std::size_t depth, const char* open, const char* close, const char* inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, NestingLimitFailsCleanly) {
  // Exactly kMaxDepth levels still parse, both for arrays and for objects.
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "]")));
  auto at_limit = parse(nested(kMaxDepth, "{\"a\":", "}", "1"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(to_text(JsonValue(at_limit->to_ordered())), nested(kMaxDepth, "{\"a\":", "}", "1"));

  // Both depths fail at column kMaxDepth + 1, the first bracket over the limit, so parsing stops
  // there instead of reading the rest.
  for (std::size_t depth : {kMaxDepth + 1, std::size_t{100000}}) {
    auto r = parse(nested(depth, "[", "]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("recursion limit exceeded at line 1 column {}", kMaxDepth + 1));
  }
  // Unclosed input this deep is refused by the limit before the missing ends matter.
  EXPECT_EQ(parse(std::string(1000000, '[')).error().message, "recursion limit exceeded");

  // Starts from one empty array and wraps it 100000 times, giving 100001 nested arrays in memory.
  ordered_json deep = ordered_json::array();
  for (std::size_t i = 0; i < 100000; ++i) deep = ordered_json::array({std::move(deep)});
  // from_ordered applies the same depth limit to an in-memory value.
  EXPECT_EQ(from_ordered(deep).error().message, "recursion limit exceeded");
  // Writing never recurses, so even a value this deep is written.
  Writer w;
  w.value(deep);
  // Each of the 100001 arrays adds one "[" and one "]".
  EXPECT_EQ(w.text().size(), 2 * 100001u);
}

TEST(JsonWriter, CompactOrderedEscaped) {
  Writer w;
  w.begin_object();
  w.key("b");
  w.string("line\none \"q\" \\ \t\x01 é ✓ 😀");
  w.key("a");
  w.begin_array();
  // The full u64 maximum is printed exactly, with no float rounding.
  w.number(std::uint64_t{18446744073709551615u});
  w.number(std::int64_t{-3});
  w.number(1.5);
  w.null();
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("bad");
  // These two ill-formed bytes are replaced by two U+FFFD characters, as the expected text shows.
  w.string("\xff\xc3");
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"b\":\"line\\none \\\"q\\\" \\\\ \\t\\u0001 é ✓ 😀\",\"a\":[18446744073709551615,-3,1.5,null,false,{}],"
            "\"bad\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(w.text().find('\n'), std::string::npos);

  // A value written through JsonValue keeps object members in their given order.
  ordered_json args = ordered_json::parse(R"({"z":1,"a":[true,null,"x"],"m":{"k":-2.25}})");
  EXPECT_EQ(to_text(JsonValue(args)), R"({"z":1,"a":[true,null,"x"],"m":{"k":-2.25}})");
}

TEST(JsonReader, DebugQuotedEscapesWhatDoesNotPrint) {
  EXPECT_EQ(debug_quoted("no"), "\"no\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  EXPECT_EQ(debug_quoted(std::string("\0\x07\x7f", 3)), R"("\0\u{7}\u{7f}")");
  EXPECT_EQ(debug_quoted("é ✓\xC2\xA0"), "\"é ✓\\u{a0}\"");
}

TEST(JsonValue, CopiesAreDeepAndMovedFromIsNull) {
  // A copy owns its own tree, so pushing into b leaves a at two elements.
  JsonValue a(ordered_json{{"k", {1, 2}}});
  JsonValue b = a;
  b->at("k").push_back(3);
  EXPECT_EQ(a->at("k").size(), 2u);
  EXPECT_NE(a, b);
  JsonValue c = std::move(b);
  // The move hands over the pointer, and an empty JsonValue reads as JSON null.
  EXPECT_TRUE(b->is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c->at("k").size(), 3u);
  // Constructing from nullptr makes a null ordered_json, which allocates nothing, so it equals the
  // default.
  EXPECT_EQ(JsonValue(), JsonValue(nullptr));
}

TEST(JsonReader, ANodeGivenUpHasItsStringsMovedIntoTheRecord) {
  // At 64 characters the strings are too long for small-string storage, so their data pointers
  // identify heap buffers.
  const std::string big(64, 'x');
  struct Kept {
    std::string a;
    std::vector<std::string> c;
    std::optional<std::string> o;
    JsonValue v;
  };
  // Forwarding keeps the node's value category: a const node picks the copying read_record, an
  // rvalue the moving one.
  auto read = [](auto&& node, Kept& out) {
    return read_record(std::forward<decltype(node)>(node), {.expecting = "struct Kept"},
                       {required("a", out.a), required("c", out.c), optional("o", out.o), required("v", out.v)});
  };
  auto node = parse(fmt::format(R"({{"a":"{0}","c":["{0}"],"o":"{0}","v":{{"k":"{0}"}}}})", big));
  ASSERT_TRUE(node);

  Kept copied;
  // std::as_const forces the copying path, which must leave the node's strings in place.
  ASSERT_TRUE(read(std::as_const(*node), copied));
  EXPECT_EQ((*node)[0].as_string(), big);  // a const node is left as it was
  // Records the node's buffer addresses before it is given up. Element 3 is the object under "v",
  // and [0] is its "k" member.
  const char* a = (*node)[0].as_string().data();
  const char* c = (*node)[1][0].as_string().data();
  const char* o = (*node)[2].as_string().data();
  const char* v = (*node)[3][0].as_string().data();

  Kept taken;
  // Each target now owns the very buffer the node held: a plain string, a vector element, an
  // optional and a string inside a JsonValue.
  ASSERT_TRUE(read(std::move(*node), taken));
  EXPECT_EQ(taken.a, copied.a);
  EXPECT_EQ(taken.c, copied.c);
  EXPECT_EQ(taken.o, copied.o);
  EXPECT_EQ(taken.v, copied.v);
  EXPECT_EQ(taken.a.data(), a);
  EXPECT_EQ(taken.c[0].data(), c);
  EXPECT_EQ(taken.o->data(), o);
  EXPECT_EQ(taken.v->at("k").get_ref<const std::string&>().data(), v);
}

}  // namespace
}  // namespace vesk::support::json
