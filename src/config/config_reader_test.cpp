/*
 * Runs the strict reader over small TOML texts and checks either the record it yields or the exact
 * message and key path of its refusal. accept reads a text that must succeed and returns its
 * ConfigFile, and expect_refusals walks a table of Refusal cases that must each fail. The suites
 * cover the rendered error, integer widths, enumerated words, unknown keys, wrong kinds, the array
 * form of records, and the line between absent and empty. Messages are compared whole, so any
 * change to a reader's wording or to a record's key order shows up here.
 */
#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include "config/toml_error.hpp"

namespace vesk::config {
namespace {

using config_types::PromptCacheTtl;
using config_types::SearchContextSize;
using config_types::ServiceTier;
using config_types::WebSearchMode;
using config_types::WireFormat;

// One text that must be refused, with the message expected word for word and the key path from the
// root to the faulting value. The path is empty when the fault belongs to the root table itself,
// as with a duplicate key or an unknown top-level key.
struct Refusal {
  const char* document;
  const char* message;
  std::vector<std::string> key_path;
};

// Cases are checked in order. An accepted document is a fatal failure that returns from this
// helper, so the cases after it go unchecked while the test itself goes on.
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto read = read_config_document(c.document);
    ASSERT_FALSE(read.has_value()) << "accepted: " << c.document;
    EXPECT_EQ(read.error().message, c.message) << c.document;
    EXPECT_EQ(read.error().key_path, c.key_path) << c.document;
  }
}

// A failed read is reported with its rendered error and an empty ConfigFile comes back, so the
// caller's own checks still run.
ConfigFile accept(std::string_view document) {
  auto read = read_config_document(document);
  EXPECT_TRUE(read.has_value()) << document << "\n" << (read ? "" : read.error().render());
  return read ? *read : ConfigFile{};
}

TEST(ConfigReader, RendersAFaultWithItsLineAndCarets) {
  std::string document;
  for (int i = 1; i <= 10; ++i) document += "# line " + std::to_string(i) + "\n";
  document += "[checkpoints]\nkeep_days = -1\n";
  auto read = read_config_document(document);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().render(),
            "TOML parse error at line 12, column 13\n"
            "   |\n"
            "12 | keep_days = -1\n"
            "   |             ^^\n"
            "invalid value: integer `-1`, expected u32\n");
  // With the stored text dropped there is nothing to quote, so the render falls back to the
  // message and a dotted key path.
  read.error().document.reset();
  EXPECT_EQ(read.error().render(), "invalid value: integer `-1`, expected u32\nin `checkpoints.keep_days`\n");
}

// Hex, octal and a leading plus sign are accepted (0o17 is 15), and each value is judged against
// the width of its own field.
TEST(ConfigReader, IntegersAreClassifiedByValueAndWidth) {
  EXPECT_EQ(accept("subagents.max_concurrent = 0xff").subagents->max_concurrent, 255);
  EXPECT_EQ(accept("subagents.max_concurrent = +255").subagents->max_concurrent, 255);
  EXPECT_EQ(accept("subagents.timeout_millis = 18446744073709551615").subagents->timeout_millis,
            18446744073709551615ull);
  EXPECT_EQ(accept("max_output_tokens = 4294967295").max_output_tokens, 4294967295u);
  EXPECT_EQ(accept("compaction.keep_recent_messages = 0o17").compaction->keep_recent_messages, 15u);
  const std::vector<std::string> u8_path = {"subagents", "max_concurrent"};
  const std::vector<std::string> u64_path = {"subagents", "timeout_millis"};
  // Three kinds of integer fault appear. A value that fits 64 bits but not the field is an invalid
  // value. 2^64 and one below the signed 64-bit minimum are reported as i128 with an invalid type.
  // A value past even that overflows. Floats, strings and dates are never converted, and a date
  // shows up as a map.
  const Refusal cases[] = {
      {"subagents.max_concurrent = 0x100", "invalid value: integer `256`, expected u8", u8_path},
      {"subagents.max_concurrent = -1", "invalid value: integer `-1`, expected u8", u8_path},
      {"subagents.max_concurrent = 18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u8", u8_path},
      {"subagents.timeout_millis = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64", u64_path},
      {"subagents.timeout_millis = -9223372036854775809",
       "invalid type: integer `-9223372036854775809` as i128, expected u64", u64_path},
      {"subagents.timeout_millis = 1234567890123456789012345678901234567890", "integer number overflowed",
       u64_path},
      {"subagents.timeout_millis = 3.0", "invalid type: floating point `3.0`, expected u64", u64_path},
      {"subagents.timeout_millis = 1e3", "invalid type: floating point `1000.0`, expected u64", u64_path},
      {"subagents.timeout_millis = inf", "invalid type: floating point `inf`, expected u64", u64_path},
      {"subagents.timeout_millis = 1e400", "floating-point number overflowed", u64_path},
      {"subagents.timeout_millis = \"5\"", "invalid type: string \"5\", expected u64", u64_path},
      {"max_output_tokens = 4294967296",
       "invalid value: integer `4294967296`, expected u32",
       {"max_output_tokens"}},
      {"compaction.keep_recent_messages = -1",
       "invalid value: integer `-1`, expected usize",
       {"compaction", "keep_recent_messages"}},
      {"model = 1_000", "invalid type: integer `1000`, expected a string", {"model"}},
      {"require_plan_approval = \"true\"",
       "invalid type: string \"true\", expected a boolean",
       {"require_plan_approval"}},
      {"model = 1979-05-27", "invalid type: map, expected a string", {"model"}},
      {"checkpoints.keep_days = 1979-05-27", "invalid type: map, expected u32", {"checkpoints", "keep_days"}},
  };
  expect_refusals(cases);
}

// Quoting style and escapes don't matter, because the word is compared after the string is
// decoded; the escape in the third case yields the underscore. A word may also be a table with
// exactly one key whose value is an empty table or an empty array.
TEST(ConfigReader, WordsAreExactStringsOrOneKeyTables) {
  EXPECT_EQ(accept("sandbox_mode = \"read_only\"").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("sandbox_mode = 'read_only'").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("sandbox_mode = \"read\\u005Fonly\"").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("sandbox_mode = { read_only = {} }").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("sandbox_mode = { read_only = [] }").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("[sandbox_mode]\nread_only = {}\n").sandbox_mode, SandboxMode::read_only);
  EXPECT_EQ(accept("approval_policy = \"on_failure\"").approval_policy, ApprovalPolicy::on_failure);
  const auto declared =
      accept("[providers.x]\nwire = \"responses\"\nservice_tier = \"priority\"\nprompt_cache_ttl = \"1h\"\n");
  const auto& x = declared.providers.at("x");
  EXPECT_EQ(x.wire, WireFormat::responses);
  // "priority" is accepted for the tier and lands on ServiceTier::fast; the refusal below lists
  // only fast, priority and flex.
  EXPECT_EQ(x.service_tier, ServiceTier::fast);
  EXPECT_EQ(x.prompt_cache_ttl, PromptCacheTtl::one_hour);

  const char* sandbox_words = "one of `workspace_write`, `read_only`, `danger_full_access`";
  const std::vector<std::string> mode = {"sandbox_mode"};
  const std::string upper = std::string("unknown variant `READ_ONLY`, expected ") + sandbox_words;
  const std::string hyphen = std::string("unknown variant `read-only`, expected ") + sandbox_words;
  const std::string spaced = std::string("unknown variant ` read_only`, expected ") + sandbox_words;
  const std::string key_word = std::string("unknown variant `fast`, expected ") + sandbox_words;
  // Matching is exact: no case folding, no hyphen for underscore and no trimming, and the empty
  // string is an unknown word like any other. In the table form the single key is checked against
  // the same word list, and its value must be empty.
  const Refusal cases[] = {
      {"sandbox_mode = \"READ_ONLY\"", upper.c_str(), mode},
      {"sandbox_mode = \"read-only\"", hyphen.c_str(), mode},
      {"sandbox_mode = \" read_only\"", spaced.c_str(), mode},
      {"sandbox_mode = { fast = {} }", key_word.c_str(), mode},
      {"approval_policy = \"on-request\"",
       "unknown variant `on-request`, expected one of `on_request`, `accept_edits`, `auto`, `on_failure`, "
       "`never`",
       {"approval_policy"}},
      {"approval_policy = \"\"",
       "unknown variant ``, expected one of `on_request`, `accept_edits`, `auto`, `on_failure`, `never`",
       {"approval_policy"}},
      {"sandbox_mode = {}", "wanted exactly 1 element, found 0 elements", mode},
      {"sandbox_mode = { read_only = {}, workspace_write = {} }",
       "wanted exactly 1 element, more than 1 element", mode},
      {"sandbox_mode = { read_only = 1 }", "expected table, found integer", mode},
      {"sandbox_mode = { read_only = \"x\" }", "expected table, found string", mode},
      {"sandbox_mode = { read_only = { a = 1 } }", "expected empty table", mode},
      {"sandbox_mode = { read_only = [1] }", "expected empty array", mode},
      {"sandbox_mode = 1", "wanted string or table", mode},
      {"sandbox_mode = true", "wanted string or table", mode},
      {"sandbox_mode = [\"read_only\"]", "wanted string or table", mode},
      {"sandbox_mode = 1979-05-27", "wanted string or table", mode},
      {"providers.x.service_tier = \"slow\"",
       "unknown variant `slow`, expected one of `fast`, `priority`, `flex`",
       {"providers", "x", "service_tier"}},
      {"providers.x.wire = \"Messages\"",
       "unknown variant `Messages`, expected one of `chat_completions`, `responses`, `messages`",
       {"providers", "x", "wire"}},
      {"providers.x.prompt_cache_ttl = \"60m\"",
       "unknown variant `60m`, expected one of `off`, `5m`, `1h`",
       {"providers", "x", "prompt_cache_ttl"}},
      {"providers.x.web_search.mode = \"Live\"",
       "unknown variant `Live`, expected one of `disabled`, `cached`, `indexed`, `live`",
       {"providers", "x", "web_search", "mode"}},
      {"providers.x.web_search.context_size = \"xhigh\"",
       "unknown variant `xhigh`, expected one of `low`, `medium`, `high`",
       {"providers", "x", "web_search", "context_size"}},
  };
  expect_refusals(cases);
}

TEST(ConfigReader, UnknownKeysListTheRecordsKeysInDeclaredOrder) {
  // The expected-key list follows each record's declared order, and a record with one key says
  // "expected `disabled`" rather than "one of". Where a table has several faults, the one reported
  // is the first in ascending key order, not in text order. With aaa and dir the unknown aaa wins,
  // with dir and zzz the bad dir wins, and trigger_percent = 300 loses to context_window = -1. A
  // tilde path is refused as not absolute, and a bad header value's path ends at the header name.
  const Refusal cases[] = {
      {"[skills]\nenable = []\n", "unknown field `enable`, expected `disabled`", {"skills"}},
      {"[checkpoints]\nEnabled = true\n",
       "unknown field `Enabled`, expected one of `enabled`, `keep_days`, `max_tree_mb`",
       {"checkpoints"}},
      {"Model = \"x\"",
       "unknown field `Model`, expected one of `provider`, `model`, `approval_policy`, "
       "`require_plan_approval`, "
       "`sandbox_mode`, `sandbox_workspace_write`, `instructions`, `max_output_tokens`, `reasoning_effort`, "
       "`compaction`, `checkpoints`, `plugins`, `subagents`, `background`, `memory`, `skills`, `guardian`, "
       "`model_catalog_ttl_seconds`, `providers`, `dir`",
       {}},
      {"[memory]\nzzz = 1\ndir = 5\n", "invalid type: integer `5`, expected a string", {"memory", "dir"}},
      {"[memory]\naaa = 1\ndir = 5\n",
       "unknown field `aaa`, expected one of `dir`, `summary_max_bytes`, `entry_max_bytes`",
       {"memory"}},
      {"[guardian]\nmax_concurrent = 2\n",
       "unknown field `max_concurrent`, expected one of `enabled`, `provider`, `model`, `reasoning_effort`",
       {"guardian"}},
      {"[sandbox_workspace_write]\nread_only = true\n",
       "unknown field `read_only`, expected one of `auto_approve_bash`, `network_access`, `writable_roots`",
       {"sandbox_workspace_write"}},
      {"[providers.x]\ntype = \"y\"\n",
       "unknown field `type`, expected one of `kind`, `account`, `display_name`, `base_url`, `wire`, "
       "`env_key`, "
       "`default_model`, `ca_cert_path`, `proxy`, `proxy_username`, `proxy_password_env_key`, `headers`, "
       "`web_search`, `service_tier`, `prompt_cache_ttl`",
       {"providers", "x"}},
      {"[providers.x.web_search]\ncountry = \"no\"\n",
       "unknown field `country`, expected one of `mode`, `context_size`, `allowed_domains`, `user_location`, "
       "`include_images`, `model`",
       {"providers", "x", "web_search"}},
      {"[providers.x.web_search.user_location]\nkind = \"no\"\n",
       "unknown field `kind`, expected one of `country`, `region`, `city`, `timezone`",
       {"providers", "x", "web_search", "user_location"}},
      {"[[dir]]\nMatch = \"~/x\"\n",
       "unknown field `Match`, expected one of `match`, `provider`, `model`",
       {"dir"}},
      {"[[dir]]\nprovider = \"x\"\n", "missing field `match`", {"dir"}},
      {"[[dir]]\nzone = 1\nmatch = 5\n", "invalid type: integer `5`, expected a string", {"dir", "match"}},
      {"[background]\noutput_bytes = -1\nmax_concurrent = 300\n",
       "invalid value: integer `300`, expected u8",
       {"background", "max_concurrent"}},
      {"[compaction]\ntrigger_percent = 300\ncontext_window = -1\n",
       "invalid value: integer `-1`, expected u32",
       {"compaction", "context_window"}},
      {"zz = 1\napproval_policy = \"x\"\n",
       "unknown variant `x`, expected one of `on_request`, `accept_edits`, `auto`, `on_failure`, `never`",
       {"approval_policy"}},
      {"model = \"x\"\nmodel = \"y\"\n", "duplicate key", {}},
      {"[memory]\ndir = \"~/notes\"\n", "expected an absolute path, got ~/notes", {"memory", "dir"}},
      {"[memory]\ndir = \"\"\n", "expected an absolute path, got ", {"memory", "dir"}},
      {"sandbox_workspace_write.writable_roots = [\"/ok\", \"cache\"]",
       "expected an absolute path, got cache",
       {"sandbox_workspace_write", "writable_roots"}},
      {"[providers.x.headers]\nA = 1\n",
       "invalid type: integer `1`, expected a string",
       {"providers", "x", "headers", "A"}},
  };
  expect_refusals(cases);
}

// A value of the wrong kind where a record belongs is refused with the record's type name. A map
// field wants a table and a list field wants an array, either way round. A date in record position
// arrives as a table with one private key, so it is refused as an unknown field of that record.
TEST(ConfigReader, WrongKindsNameTheRecord) {
  const Refusal cases[] = {
      {"memory = \"/m\"", "invalid type: string \"/m\", expected struct MemoryFile", {"memory"}},
      {"checkpoints = true", "invalid type: boolean `true`, expected struct CheckpointFile", {"checkpoints"}},
      {"compaction = 80", "invalid type: integer `80`, expected struct CompactionFile", {"compaction"}},
      {"plugins = 5", "invalid type: integer `5`, expected struct PluginsFile", {"plugins"}},
      {"background = \"fast\"",
       "invalid type: string \"fast\", expected struct BackgroundFile",
       {"background"}},
      {"skills = \"x\"", "invalid type: string \"x\", expected struct SkillsFile", {"skills"}},
      {"guardian = true", "invalid type: boolean `true`, expected struct GuardianFile", {"guardian"}},
      {"providers.x = 1",
       "invalid type: integer `1`, expected struct ProviderDeclaration",
       {"providers", "x"}},
      {"providers.x.web_search = \"live\"",
       "invalid type: string \"live\", expected struct WebSearchConfig",
       {"providers", "x", "web_search"}},
      {"providers = []", "invalid type: sequence, expected a map", {"providers"}},
      {"dir = { match = \"~/x\" }", "invalid type: map, expected a sequence", {"dir"}},
      {"dir = \"~/x\"", "invalid type: string \"~/x\", expected a sequence", {"dir"}},
      {"dir = [\"~/x\"]", "invalid type: string \"~/x\", expected struct DirectoryOverride", {"dir"}},
      {"dir = [1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected one of `match`, `provider`, `model`",
       {"dir"}},
      {"checkpoints = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `enabled`, `keep_days`, `max_tree_mb`",
       {"checkpoints"}},
      {"skills.disabled = \"x\"", "invalid type: string \"x\", expected a sequence", {"skills", "disabled"}},
      {"skills.disabled = [\"a\", 1]",
       "invalid type: integer `1`, expected a string",
       {"skills", "disabled"}},
  };
  expect_refusals(cases);
}

// Records can also be given positionally, one element per key in declared order, and elements past
// the last key are ignored. Where a record's keys are optional every position must be present, so
// memory = [] and a two-element subagents are refused. Records whose keys are defaulted
// (checkpoints, skills, sandbox_workspace_write) accept a short or empty array.
TEST(ConfigReader, RecordsMayBeGivenAsArrays) {
  const auto checkpoints = accept("checkpoints = [true, 7, 512, \"x\"]").checkpoints;
  EXPECT_EQ(checkpoints, (CheckpointFile{true, 7, 512}));
  EXPECT_EQ(accept("checkpoints = []").checkpoints, CheckpointFile{});
  EXPECT_EQ(accept("checkpoints = [false]").checkpoints, (CheckpointFile{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(accept("compaction = [80, 4, 128000, 1]").compaction, (CompactionFile{80, 4, 128000}));
  EXPECT_EQ(accept("subagents = [3, 600000, 30000, 7]").subagents, (SubagentsFile{3, 600000, 30000}));
  EXPECT_EQ(accept("skills = [[\"a\"], 5]").skills->disabled, std::vector<std::string>{"a"});
  EXPECT_EQ(accept("skills = []").skills->disabled, std::vector<std::string>{});
  const auto sandbox = accept("sandbox_workspace_write = [true]").sandbox_workspace_write;
  EXPECT_EQ(sandbox->auto_approve_bash, true);
  EXPECT_FALSE(sandbox->network_access.has_value());
  EXPECT_TRUE(sandbox->writable_roots.empty());

  // An override may be an array too. match is required, so [[]] is refused below, but provider and
  // model may be left off, and the fourth element is dropped.
  const auto dir = accept("dir = [[\"~/x\", \"p\", \"m\", \"extra\"], [\"~/y\"]]").dir;
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0], (DirectoryOverride{"~/x", "p", "m"}));
  EXPECT_EQ(dir[1], (DirectoryOverride{"~/y", std::nullopt, std::nullopt}));

  const auto declared = accept("providers.a = [\"k\", \"acct\"]\nproviders.b = []\n");
  EXPECT_EQ(declared.providers.at("a").kind, "k");
  EXPECT_EQ(declared.providers.at("a").account, "acct");
  EXPECT_FALSE(declared.providers.at("a").display_name.has_value());
  EXPECT_EQ(declared.providers.at("b"), ProviderDeclaration{});

  const auto search = accept("providers.x.web_search = [\"live\", \"high\"]").providers.at("x").web_search;
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->mode, WebSearchMode::live);
  EXPECT_EQ(search->context_size, SearchContextSize::high);
  EXPECT_FALSE(search->include_images);

  // memory = ["m"] is refused for its path, not for its length.
  const Refusal cases[] = {
      {"memory = []", "invalid length 0, expected struct MemoryFile with 3 elements", {"memory"}},
      {"memory = [\"/m\", 1]", "invalid length 2, expected struct MemoryFile with 3 elements", {"memory"}},
      {"memory = [\"m\"]", "expected an absolute path, got m", {"memory"}},
      {"compaction = []", "invalid length 0, expected struct CompactionFile with 3 elements", {"compaction"}},
      {"subagents = [3, 600000]",
       "invalid length 2, expected struct SubagentsFile with 3 elements",
       {"subagents"}},
      {"guardian = [true, \"p\", \"m\"]",
       "invalid length 3, expected struct GuardianFile with 4 elements",
       {"guardian"}},
      {"dir = [[]]", "invalid length 0, expected struct DirectoryOverride with 3 elements", {"dir"}},
  };
  expect_refusals(cases);
}

// Absent stays std::nullopt and an empty value stays present. [compaction] gives an empty
// CompactionFile, not nullopt, and an empty web_search table gives a default WebSearchConfig,
// while [providers.x] alone leaves web_search unset.
TEST(ConfigReader, AbsentAndEmptyAreKeptApart) {
  const ConfigFile empty = accept("");
  EXPECT_EQ(empty, ConfigFile{});
  // The map and the vector have no absent state, so an empty table and an empty array compare
  // equal to a file without them.
  EXPECT_EQ(accept("providers = {}\ndir = []\n"), ConfigFile{});
  EXPECT_EQ(accept("model = \"\"").model, "");
  // Strings are kept byte for byte: an empty model and a padded, upper-case effort survive as
  // written.
  EXPECT_EQ(accept("reasoning_effort = \" HIGH \"").reasoning_effort, " HIGH ");
  EXPECT_EQ(accept("[compaction]").compaction, CompactionFile{});
  EXPECT_EQ(accept("require_plan_approval = false").require_plan_approval, false);
  const auto search = accept("[providers.x.web_search]").providers.at("x").web_search;
  EXPECT_EQ(search, config_types::WebSearchConfig{});
  EXPECT_FALSE(accept("[providers.x]").providers.at("x").web_search.has_value());
  const auto location = accept("providers.x.web_search.user_location = {}").providers.at("x").web_search;
  EXPECT_EQ(location->user_location, config_types::WebSearchLocation{});
  // Roots are kept unnormalized and duplicates are not merged. Three entries come back, and the
  // first keeps its double slash, its dot-dot and its trailing slash.
  const auto roots =
      accept("sandbox_workspace_write.writable_roots = [\"/srv//cache/../x/\", \"/a\", \"/a\"]");
  ASSERT_EQ(roots.sandbox_workspace_write->writable_roots.size(), 3u);
  EXPECT_EQ(roots.sandbox_workspace_write->writable_roots[0].str(), "/srv//cache/../x/");
  // Header names are distinct by case, so all three stay. They sort by byte as "X-A" < "X-B" <
  // "x-a", which puts X-A first.
  const auto declared = accept("[providers.x.headers]\nX-B = \"2\"\nx-a = \"1\"\nX-A = \"3\"\n");
  const auto& headers = declared.providers.at("x").headers;
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.begin()->first, "X-A");
  // The provider's name is left empty because the map key already holds it.
  EXPECT_TRUE(declared.providers.at("x").name.empty());
}

}  // namespace
}  // namespace vesk::config
