// The strict reading rules on a small configuration record that has one key of
// every kind: messages, places and key paths, exactly as users see them.
#include "config/toml_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vesk::config::toml {
namespace {

// Every field is an optional read through a defaulted Field, so a key left out leaves its optional
// empty and the record can be read from a table with no keys at all.
struct Checkpoints {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> keep_days;
  std::optional<std::uint32_t> max_tree_mb;
};

// Reads a CheckpointFile record. Because all three keys are defaulted, the array form may stop
// early: the tests accept "checkpoints = []" and "[true, 7]", and a fourth element such as "x" is
// passed over without being read.
Read<Checkpoints> read_checkpoints(const Value& value) {
  Checkpoints out;
  // The Fields must be built inside this call because each keeps a reference to a member of out,
  // and out lives only until the function returns.
  auto done = read_record(value, "CheckpointFile",
                          {defaulted("enabled", out.enabled, read_bool),
                           defaulted("keep_days", out.keep_days, read_u32),
                           defaulted("max_tree_mb", out.max_tree_mb, read_u32)});
  // A failure discards out, so a half-filled record never reaches the caller; the error goes up
  // unchanged, and the tests show the outer key joined in front of it, as in
  // checkpoints.keep_days.
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Every field here is optional rather than defaulted. A table may leave any of them out, but the
// array form must give all three, so "memory = []" fails with "expected struct MemoryFile with 3
// elements".
struct Memory {
  std::optional<paths::AbsPath> dir;
  std::optional<std::uint32_t> summary_max_bytes;
  std::optional<std::uint32_t> entry_max_bytes;
};

// The declared order dir, summary_max_bytes, entry_max_bytes is the order unknown_field lists and
// the array form takes its values in. A table's entries are still read in byte order, which is why
// "aaa" is reported before a bad dir but "zzz" is not.
Read<Memory> read_memory(const Value& value) {
  Memory out;
  auto done = read_record(value, "MemoryFile",
                          {optional("dir", out.dir, read_abs_path),
                           optional("summary_max_bytes", out.summary_max_bytes, read_u32),
                           optional("entry_max_bytes", out.entry_max_bytes, read_u32)});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The only key is a defaulted list, so the array form may be empty, and "skills = [[\"a\"], 5]"
// takes its first element as the list.
struct Skills {
  std::vector<std::string> disabled;
};

Read<Skills> read_skills(const Value& value) {
  Skills out;
  auto done = read_record(value, "SkillsFile", {defaulted("disabled", out.disabled, list_of(read_string))});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Two keys make unknown_field use the "`a` or `b`" form, and two optional keys make the array form
// need exactly two elements or more.
struct Pair {
  std::optional<std::string> a;
  std::optional<std::string> b;
};

Read<Pair> read_pair(const Value& value) {
  Pair out;
  auto done = read_record(value, "Pair", {optional("a", out.a, read_string), optional("b", out.b, read_string)});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The headers map is defaulted and starts empty, so a provider table with no keys, such as
// "[providers.b]", reads without error.
struct Provider {
  std::optional<std::string> kind;
  std::map<std::string, std::string, std::less<>> headers;
};

// As the value of a map_of entry, each error here gets the provider's name in front of its key
// path. Nested maps stack their names, which gives the path providers.p.headers.X-Key for a bad
// header value.
Read<Provider> read_provider(const Value& value) {
  Provider out;
  auto done = read_record(value, "ProviderDeclaration",
                          {defaulted("kind", out.kind, read_string),
                           defaulted("headers", out.headers, map_of(read_string))});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// match is the one required field. A [[dir]] table without it fails with "missing field `match`",
// and the tests expect the key path dir with the whole table's text as the place.
struct Dir {
  std::string match;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// provider and model are defaulted, so an inline array such as ["~/x", "p", "m", "extra"] fills
// all three fields and ignores the extra value. "dir = [[]]" fails because match must be given.
Read<Dir> read_dir(const Value& value) {
  Dir out;
  auto done = read_record(value, "DirectoryOverride",
                          {required("match", out.match, read_string),
                           defaulted("provider", out.provider, read_string),
                           defaulted("model", out.model, read_string)});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// read_word returns an index into this array. A test turns it back into the word with
// kSandboxWords[index], so the order of the words matters. With three words, unknown_variant uses
// the "one of ..." form.
constexpr std::array<std::string_view, 3> kSandboxWords = {"workspace_write", "read_only",
                                                           "danger_full_access"};

// Scalars and nested records are optionals that stay empty when their key is absent. Maps and
// lists are defaulted containers that stay empty, as the empty-document test checks.
struct Config {
  std::optional<std::string> model;
  std::optional<bool> flag;
  std::optional<std::uint8_t> small;
  std::optional<std::uint64_t> big;
  std::optional<std::uint64_t> count;
  std::optional<std::size_t> sandbox_mode;
  std::optional<Checkpoints> checkpoints;
  std::optional<Memory> memory;
  std::optional<Skills> skills;
  std::optional<Pair> pair;
  std::map<std::string, std::string, std::less<>> headers;
  std::map<std::string, Provider, std::less<>> providers;
  std::vector<std::string> names;
  std::vector<paths::AbsPath> roots;
  std::vector<Dir> dir;
};

// This field order is exactly the list the unknown-field message for "model-name" prints. The
// sandbox_mode lambda turns read_word, which takes two arguments, into the one-argument reader
// that optional expects.
Read<Config> read_config(const Value& value) {
  Config out;
  auto done = read_record(
      value, "Config",
      {optional("model", out.model, read_string),
       optional("flag", out.flag, read_bool),
       optional("small", out.small, read_u8),
       optional("big", out.big, read_u64),
       optional("count", out.count, read_usize),
       optional("sandbox_mode", out.sandbox_mode,
                [](const Value& v) { return read_word(v, kSandboxWords); }),
       optional("checkpoints", out.checkpoints, read_checkpoints),
       optional("memory", out.memory, read_memory),
       optional("skills", out.skills, read_skills),
       optional("pair", out.pair, read_pair),
       defaulted("headers", out.headers, map_of(read_string)),
       defaulted("providers", out.providers, map_of(read_provider)),
       defaulted("names", out.names, list_of(read_string)),
       defaulted("roots", out.roots, list_of(read_abs_path)),
       defaulted("dir", out.dir, list_of(read_dir))});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// What a failed reading shows: the message, the key path and the text under
// the carets.
std::string failure(std::string_view doc) {
  // Flattens a reading of doc into "message | key path | placed text", or "ok" on success. A
  // root-level error has an empty path, which shows as " |  | " in the expected strings.
  auto read = read_document(doc, read_config);
  if (read) return "ok";
  const Error& e = read.error();
  std::string out = e.message;
  std::string path;
  // Keys are joined with "." and no quoting, so the quoted key "my.lab" shows as
  // providers.my.lab.kind.
  for (const auto& key : e.key_path) path += (path.empty() ? "" : ".") + key;
  out += " | " + path + " | ";
  // begin and end are used as byte offsets into doc. With no span, the third part stays empty
  // after the last separator.
  if (e.span) out += std::string(doc.substr(e.span->begin, e.span->end - e.span->begin));
  return out;
}

// One document paired with the exact string failure() must produce for it.
struct Case {
  std::string_view doc;
  std::string_view expected;
};

void expect_cases(std::initializer_list<Case> cases) {
  // Streaming c.doc into the expectation names the failing document in the test output, because
  // many cases share one test.
  for (const Case& c : cases) EXPECT_EQ(failure(c.doc), c.expected) << c.doc;
}

// Decimal, hex, binary, octal and signed forms of 255 all fit u8. A value out of the width is an
// "invalid value" showing the decimal number, while the place shows the text as written (0x100 as
// 256). A value outside i64 but inside 128 bits is an "invalid type" tagged i128 or u128; 2^127 no
// longer fits i128, so it is tagged u128. Past 128 bits the overflow error replaces the type
// message whatever type is expected, even a string.
TEST(TomlReader, IntegersAreClassifiedByValueAndWidth) {
  expect_cases({
      {"small = 255", "ok"},
      {"small = 0xff", "ok"},
      {"small = +255", "ok"},
      {"small = 0b1111_1111", "ok"},
      {"small = 0o377", "ok"},
      {"small = 256", "invalid value: integer `256`, expected u8 | small | 256"},
      {"small = 0x100", "invalid value: integer `256`, expected u8 | small | 0x100"},
      {"small = -1", "invalid value: integer `-1`, expected u8 | small | -1"},
      {"big = 18446744073709551615", "ok"},
      {"big = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64 | big | 18446744073709551616"},
      {"big = -9223372036854775809",
       "invalid type: integer `-9223372036854775809` as i128, expected u64 | big | -9223372036854775809"},
      {"big = -9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 | big | "
                                     "-9223372036854775808"},
      {"big = 170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64 | big | "
       "170141183460469231731687303715884105728"},
      {"big = 0xffffffffffffffffffffffffffffffff",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u64 | big | "
       "0xffffffffffffffffffffffffffffffff"},
      {"small = 1234567890123456789012345678901234567890",
       "integer number overflowed | small | 1234567890123456789012345678901234567890"},
      {"model = 1234567890123456789012345678901234567890",
       "integer number overflowed | model | 1234567890123456789012345678901234567890"},
      {"big = -170141183460469231731687303715884105729",
       "integer number overflowed | big | -170141183460469231731687303715884105729"},
      {"count = 18446744073709551615", "ok"},
      {"count = -1", "invalid value: integer `-1`, expected usize | count | -1"},
      {"[checkpoints]\nkeep_days = 9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected u32 | checkpoints.keep_days | "
       "9223372036854775808"},
      {"[checkpoints]\nkeep_days = 4294967295", "ok"},
      {"[checkpoints]\nkeep_days = 4294967296",
       "invalid value: integer `4294967296`, expected u32 | checkpoints.keep_days | 4294967296"},
      {"small = -0", "ok"},
  });
}

// A float is named by its value, not its text: 1e3 shows as 1000.0, 1.5e-7 as 0.00000015, and nan
// as NaN. 1e400 overflows and gets the overflow message, while 1e-400 becomes 0.0 and is named
// normally.
TEST(TomlReader, FloatsAreRefusedByName) {
  expect_cases({
      {"small = 3.0", "invalid type: floating point `3.0`, expected u8 | small | 3.0"},
      {"small = 1e3", "invalid type: floating point `1000.0`, expected u8 | small | 1e3"},
      {"small = 0.1", "invalid type: floating point `0.1`, expected u8 | small | 0.1"},
      {"small = 1.5e-7", "invalid type: floating point `0.00000015`, expected u8 | small | 1.5e-7"},
      {"small = -0.0", "invalid type: floating point `-0.0`, expected u8 | small | -0.0"},
      {"small = inf", "invalid type: floating point `inf`, expected u8 | small | inf"},
      {"small = -inf", "invalid type: floating point `-inf`, expected u8 | small | -inf"},
      {"small = nan", "invalid type: floating point `NaN`, expected u8 | small | nan"},
      {"small = 1e400", "floating-point number overflowed | small | 1e400"},
      {"model = -1e400", "floating-point number overflowed | model | -1e400"},
      {"small = 1e-400", "invalid type: floating point `0.0`, expected u8 | small | 1e-400"},
      {"checkpoints = 1e400", "floating-point number overflowed | checkpoints | 1e400"},
  });
}

TEST(TomlReader, ScalarsAreTakenOnlyInTheirOwnKind) {
  expect_cases({
      {"model = 1_000", "invalid type: integer `1000`, expected a string | model | 1_000"},
      {"flag = \"true\"", "invalid type: string \"true\", expected a boolean | flag | \"true\""},
      {"flag = 1", "invalid type: integer `1`, expected a boolean | flag | 1"},
      {"small = \"5\"", "invalid type: string \"5\", expected u8 | small | \"5\""},
      {"small = true", "invalid type: boolean `true`, expected u8 | small | true"},
      {"small = []", "invalid type: sequence, expected u8 | small | []"},
      {"small = {}", "invalid type: map, expected u8 | small | {}"},
      {"model = 1979-05-27", "invalid type: map, expected a string | model | 1979-05-27"},
      {"small = 07:32:00", "invalid type: map, expected u8 | small | 07:32:00"},
      {"flag = 'a\"b\\c'", "invalid type: string \"a\\\"b\\\\c\", expected a boolean | flag | 'a\"b\\c'"},
      {"flag = \"tab\\there\\u0001\"",
       "invalid type: string \"tab\\there\\u{1}\", expected a boolean | flag | \"tab\\there\\u0001\""},
      {"model = \"\"", "ok"},
      {"model = ''' x '''", "ok"},
  });
}

// A list adds no key, so a bad element keeps the path names but takes the element's own place. A
// map adds the entry name, as in headers.a. The empty key "" is an accepted map name.
TEST(TomlReader, ListsAndFreeTables) {
  expect_cases({
      {"names = [\"a\", \"b\"]", "ok"},
      {"names = []", "ok"},
      {"names = \"x\"", "invalid type: string \"x\", expected a sequence | names | \"x\""},
      {"names = { a = 1 }", "invalid type: map, expected a sequence | names | { a = 1 }"},
      {"names = 1979-05-27T07:32:00Z", "invalid type: map, expected a sequence | names | 1979-05-27T07:32:00Z"},
      {"names = [\"a\", 1]", "invalid type: integer `1`, expected a string | names | 1"},
      {"[headers]\nx = \"1\"\n\"\" = \"e\"", "ok"},
      {"headers = []", "invalid type: sequence, expected a map | headers | []"},
      {"headers = \"h\"", "invalid type: string \"h\", expected a map | headers | \"h\""},
      {"headers = 1979-05-27", "invalid type: map, expected a map | headers | 1979-05-27"},
      {"[headers]\nb = \"1\"\na = 2", "invalid type: integer `2`, expected a string | headers.a | 2"},
      {"[providers.p]\nheaders.X-Key = 5",
       "invalid type: integer `5`, expected a string | providers.p.headers.X-Key | 5"},
      {"[providers.\"my.lab\"]\nkind = 1", "invalid type: integer `1`, expected a string | providers.my.lab.kind | 1"},
      {"providers = { p = \"x\" }",
       "invalid type: string \"x\", expected struct ProviderDeclaration | providers.p | \"x\""},
      {"[providers.p]\nKind = 1",
       "unknown field `Kind`, expected `kind` or `headers` | providers.p | Kind"},
  });
}

// read_abs_path gives no place of its own, so a bare key places the error at its value. Inside a
// list, the place is the whole array and the path stays roots, because read_list adds neither.
// Repeated paths in roots are accepted.
TEST(TomlReader, AbsolutePathsArePlacedAtTheKeyOrTheList) {
  expect_cases({
      {"[memory]\ndir = \"/m/\"", "ok"},
      {"[memory]\ndir = \"rel\"", "expected an absolute path, got rel | memory.dir | \"rel\""},
      {"[memory]\ndir = \"\"", "expected an absolute path, got  | memory.dir | \"\""},
      {"[memory]\ndir = \"~/m\"", "expected an absolute path, got ~/m | memory.dir | \"~/m\""},
      {"[memory]\ndir = 5", "invalid type: integer `5`, expected a string | memory.dir | 5"},
      {"roots = [\"/a\", \"/a\", \"/b/\"]", "ok"},
      {"roots = [\"/a\", \"rel\"]", "expected an absolute path, got rel | roots | [\"/a\", \"rel\"]"},
      {"roots = \"/a\"", "invalid type: string \"/a\", expected a sequence | roots | \"/a\""},
  });
}

// Each case rests on byte order: "Enabled" sorts before "enabled", and "summary_max_bytes" sorts
// after "dir", so the first fault in that order is the one reported. Unknown-field errors are
// placed at the key and keyed by the enclosing record.
TEST(TomlReader, KeysAreReadInByteOrderAndUnknownKeysListTheRecord) {
  expect_cases({
      {"[checkpoints]\nEnabled = true",
       "unknown field `Enabled`, expected one of `enabled`, `keep_days`, `max_tree_mb` | checkpoints | Enabled"},
      {"[skills]\nenable = []", "unknown field `enable`, expected `disabled` | skills | enable"},
      {"[pair]\nc = \"x\"", "unknown field `c`, expected `a` or `b` | pair | c"},
      {"[memory]\nzzz = 1\ndir = 5", "invalid type: integer `5`, expected a string | memory.dir | 5"},
      {"[memory]\naaa = 1\ndir = 5",
       "unknown field `aaa`, expected one of `dir`, `summary_max_bytes`, `entry_max_bytes` | memory | aaa"},
      {"[memory]\nsummary_max_bytes = -1\ndir = \"rel\"",
       "expected an absolute path, got rel | memory.dir | \"rel\""},
      {"model-name = \"x\"",
       "unknown field `model-name`, expected one of `model`, `flag`, `small`, `big`, `count`, `sandbox_mode`, "
       "`checkpoints`, `memory`, `skills`, `pair`, `headers`, `providers`, `names`, `roots`, `dir` |  | "
       "model-name"},
      {"zz = 1\nsmall = -1", "invalid value: integer `-1`, expected u8 | small | -1"},
  });
}

// In the array form, values match the declared fields by position, trailing extras are ignored,
// and only defaulted keys may be left off. An error inside it is keyed by the record, so a bad
// path in "memory" shows path memory rather than memory.dir. A date-time is refused through the
// private key name.
TEST(TomlReader, RecordsReadFromArraysTableOrOtherValues) {
  expect_cases({
      {"checkpoints = [true, 7, 512, \"x\"]", "ok"},
      {"checkpoints = []", "ok"},
      {"memory = []", "invalid length 0, expected struct MemoryFile with 3 elements | memory | []"},
      {"memory = [\"/m\", 1]", "invalid length 2, expected struct MemoryFile with 3 elements | memory | "
                               "[\"/m\", 1]"},
      {"memory = [\"/m\", 1, 2, \"ignored\", {}]", "ok"},
      {"memory = [\"m\", 1, 2]", "expected an absolute path, got m | memory | \"m\""},
      {"skills = [[\"a\"], 5]", "ok"},
      {"pair = []", "invalid length 0, expected struct Pair with 2 elements | pair | []"},
      {"checkpoints = true", "invalid type: boolean `true`, expected struct CheckpointFile | checkpoints | true"},
      {"memory = \"/m\"", "invalid type: string \"/m\", expected struct MemoryFile | memory | \"/m\""},
      {"checkpoints = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `enabled`, `keep_days`, `max_tree_mb` | "
       "checkpoints | 1979-05-27"},
      {"skills = 1979-05-27", "unknown field `$__toml_private_datetime`, expected `disabled` | skills | 1979-05-27"},
      {"[[dir]]\nmatch = \"~/work/**\"\nprovider = \"p\"\n[[dir]]\nmatch = \"~/work/api\"\nmodel = \"m\"", "ok"},
      {"[[dir]]\nprovider = \"x\"", "missing field `match` | dir | [[dir]]"},
      {"dir = [{ provider = \"x\" }]", "missing field `match` | dir | { provider = \"x\" }"},
      {"[[dir]]\nmatch = 5", "invalid type: integer `5`, expected a string | dir.match | 5"},
      {"[[dir]]\nMatch = \"~/x\"",
       "unknown field `Match`, expected one of `match`, `provider`, `model` | dir | Match"},
      {"dir = { match = \"~/x\" }", "invalid type: map, expected a sequence | dir | { match = \"~/x\" }"},
      {"dir = [\"~/x\"]", "invalid type: string \"~/x\", expected struct DirectoryOverride | dir | \"~/x\""},
      {"dir = [[\"~/x\", \"p\", \"m\", \"extra\"]]", "ok"},
      {"dir = [[]]", "invalid length 0, expected struct DirectoryOverride with 3 elements | dir | []"},
      {"dir = [1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected one of `match`, `provider`, `model` | dir | 1979-05-27"},
  });
}

// Checks where values land: 0xff becomes 255, strings keep their surrounding spaces, [true, 7]
// leaves max_tree_mb empty, and map keys come out in byte order ("a" before "b", "y" before "z")
// whatever order the document uses.
TEST(TomlReader, RecordValuesLandInTheirFields) {
  auto read = read_document(
      "model = 'm'\nsmall = 0xff\nbig = 18446744073709551615\nnames = ['x', 'y']\n"
      "checkpoints = [true, 7]\n[[dir]]\nmatch = ' ~/w '\n[[dir]]\nmatch = 'b'\nmodel = 'mm'\n"
      "[providers.b]\n[providers.a.headers]\nz = '1'\ny = '2'\n",
      read_config);
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(read->model, "m");
  EXPECT_EQ(read->small, 255);
  EXPECT_EQ(read->big, 18446744073709551615ULL);
  EXPECT_EQ(read->names, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(read->checkpoints);
  EXPECT_EQ(read->checkpoints->enabled, true);
  EXPECT_EQ(read->checkpoints->keep_days, 7u);
  EXPECT_FALSE(read->checkpoints->max_tree_mb);
  ASSERT_EQ(read->dir.size(), 2u);
  EXPECT_EQ(read->dir[0].match, " ~/w ");
  EXPECT_FALSE(read->dir[0].model);
  EXPECT_EQ(read->dir[1].model, "mm");
  ASSERT_EQ(read->providers.size(), 2u);
  EXPECT_EQ(read->providers.begin()->first, "a");
  EXPECT_EQ(read->providers["a"].headers.begin()->first, "y");
  EXPECT_FALSE(read->memory);
}

TEST(TomlReader, WordsFromStringsAndOneKeyTables) {
  // Gives the matched word, "none" when sandbox_mode is absent, or the failure() text.
  auto word = [](std::string_view doc) -> std::string {
    auto read = read_document(doc, read_config);
    if (!read) return failure(doc);
    return read->sandbox_mode ? std::string(kSandboxWords[*read->sandbox_mode]) : "none";
  };
  const std::string list = "one of `workspace_write`, `read_only`, `danger_full_access`";
  EXPECT_EQ(word("sandbox_mode = \"read_only\""), "read_only");
  EXPECT_EQ(word("sandbox_mode = 'read_only'"), "read_only");
  EXPECT_EQ(word("sandbox_mode = \"read\\u005Fonly\""), "read_only");
  EXPECT_EQ(word("sandbox_mode = { read_only = {} }"), "read_only");
  EXPECT_EQ(word("sandbox_mode = { read_only = [] }"), "read_only");
  EXPECT_EQ(word("[sandbox_mode]\nread_only = {}"), "read_only");
  EXPECT_EQ(word("sandbox_mode = \"READ_ONLY\""),
            "unknown variant `READ_ONLY`, expected " + list + " | sandbox_mode | \"READ_ONLY\"");
  EXPECT_EQ(word("sandbox_mode = \" read_only\""),
            "unknown variant ` read_only`, expected " + list + " | sandbox_mode | \" read_only\"");
  EXPECT_EQ(word("sandbox_mode = \"read-only\""),
            "unknown variant `read-only`, expected " + list + " | sandbox_mode | \"read-only\"");
  EXPECT_EQ(word("sandbox_mode = \"\""), "unknown variant ``, expected " + list + " | sandbox_mode | \"\"");
  // In the table form, errors about the inner value are placed at that value, while an unknown
  // word is placed at its key. Arrays, numbers, booleans and date-times are refused as neither
  // string nor table.
  expect_cases({
      {"sandbox_mode = {}", "wanted exactly 1 element, found 0 elements | sandbox_mode | {}"},
      {"sandbox_mode = { read_only = {}, workspace_write = {} }",
       "wanted exactly 1 element, more than 1 element | sandbox_mode | { read_only = {}, workspace_write = {} }"},
      {"sandbox_mode = { read_only = 1 }", "expected table, found integer | sandbox_mode | 1"},
      {"sandbox_mode = { read_only = 'x' }", "expected table, found string | sandbox_mode | 'x'"},
      {"sandbox_mode = { read_only = 1.5 }", "expected table, found float | sandbox_mode | 1.5"},
      {"sandbox_mode = { read_only = false }", "expected table, found boolean | sandbox_mode | false"},
      {"sandbox_mode = { read_only = 1979-05-27 }", "expected table, found datetime | sandbox_mode | 1979-05-27"},
      {"sandbox_mode = { read_only = { a = 1 } }", "expected empty table | sandbox_mode | { a = 1 }"},
      {"sandbox_mode = { read_only = [1] }", "expected empty array | sandbox_mode | [1]"},
      {"sandbox_mode = { nope = 1 }",
       "unknown variant `nope`, expected one of `workspace_write`, `read_only`, `danger_full_access` | "
       "sandbox_mode | nope"},
      {"sandbox_mode = 1", "wanted string or table | sandbox_mode | 1"},
      {"sandbox_mode = true", "wanted string or table | sandbox_mode | true"},
      {"sandbox_mode = [\"read_only\"]", "wanted string or table | sandbox_mode | [\"read_only\"]"},
      {"sandbox_mode = 1979-05-27", "wanted string or table | sandbox_mode | 1979-05-27"},
  });
}

// Calls match_word directly. Its errors carry no span, and a match gives the word's index, 1 for
// "priority".
TEST(TomlReader, WordListsNameOneTwoOrMoreWords) {
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  constexpr std::array<std::string_view, 3> three = {"fast", "priority", "flex"};
  EXPECT_EQ(match_word("x", one).error().message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(match_word("x", two).error().message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(match_word("slow", three).error().message,
            "unknown variant `slow`, expected one of `fast`, `priority`, `flex`");
  EXPECT_FALSE(match_word("slow", three).error().span);
  EXPECT_EQ(match_word("priority", three), 1u);
}

// Duplicates are parser errors. They carry no key path and are placed at the key text, even inside
// a table that is never read as a record.
TEST(TomlReader, DuplicateKeysFailBeforeAnyRecordIsRead) {
  expect_cases({
      {"[memory]\ndir = \"/a\"\n[memory]", "duplicate key |  | memory"},
      {"model = 'a'\nmodel = 'b'", "duplicate key |  | model"},
      {"[memory]\naaa = 1\naaa = 2", "duplicate key |  | aaa"},
  });
}

// With the document attached, render gives the line and column of the span's start, a gutter as
// wide as the line number (two characters for 12), and one caret per character of the span ("-1"
// gives two).
TEST(TomlReader, ErrorOnLineTwelveRendersWithCarets) {
  const std::string doc =
      "# vesk configuration\n"
      "model = \"m\"\n"
      "\n"
      "[memory]\n"
      "dir = \"/m\"\n"
      "\n"
      "[skills]\n"
      "disabled = []\n"
      "\n"
      "# snapshots\n"
      "[checkpoints]\n"
      "keep_days = -1\n"
      "enabled = true\n";
  auto read = read_document(doc, read_config);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render(),
            "TOML parse error at line 12, column 13\n"
            "   |\n"
            "12 | keep_days = -1\n"
            "   |             ^^\n"
            "invalid value: integer `-1`, expected u32\n");

  // Works on a copy so the original error stays whole. Without a document, render falls back to
  // the message plus an "in `path`" line, and with the path also cleared, to the message alone.
  Error bare = read.error();
  bare.document.reset();
  EXPECT_EQ(bare.render(), "invalid value: integer `-1`, expected u32\nin `checkpoints.keep_days`\n");
  bare.key_path.clear();
  EXPECT_EQ(bare.render(), "invalid value: integer `-1`, expected u32\n");
}

TEST(TomlReader, RenderingCountsCharactersAndCutsCaretsAtTheLineEnd) {
  // A syntax fault: the heading is the same for the parser's own errors.
  auto syntax = read_document("a = \"x\"\nb = \"é\" c\n", read_config);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().render(),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | b = \"é\" c\n"
            "  |         ^\n"
            "expected a line break\n");

  // A table's place runs over several lines; the carets stop at the first.
  auto missing = read_document("[[dir]]\nprovider = 'x'\n", read_config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [[dir]]\n"
            "  | ^^^^^^^\n"
            "missing field `match`\n");

  // A fault at the very end of the text still gets one caret.
  auto eof = read_document("a = [1,", read_config);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().render(),
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | a = [1,\n"
            "  |        ^\n"
            "expected a value\n");
}

TEST(TomlReader, RenderingKeepsTerminalControlsOutOfTheOutput) {
  // The message keeps the key as written; only the rendering defuses it.
  auto key = read_document("\"\\e[2J\" = 1\n", read_config);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message.starts_with("unknown field `\x1b[2J`"));
  const std::string shown = key.error().render();
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_NE(shown.find("unknown field `\\u{1b}[2J`"), std::string::npos);

  auto line = read_document("a = 1 # \x1b[2J\n", read_config);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().render(),
            "TOML parse error at line 1, column 9\n"
            "  |\n"
            "1 | a = 1 # \xEF\xBF\xBD[2J\n"
            "  |         ^\n"
            "control character in comment\n");
}

// An empty text parses to an empty root table. Every optional stays empty and every defaulted
// container stays empty.
TEST(TomlReader, EmptyDocumentReadsAsEmptyRecord) {
  auto read = read_document("", read_config);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->model);
  EXPECT_TRUE(read->providers.empty());
  EXPECT_TRUE(read->dir.empty());
}

}  // namespace
}  // namespace vesk::config::toml
