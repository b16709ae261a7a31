/*
 * Tests the configuration writer against the reader it must agree with. Rendering is checked for
 * exact text and for reading back to the same record, and Python's tomllib serves as an
 * independent parser of the rendered text. Load and save are checked for missing and broken files
 * and for kept permission bits. Updates are checked for rewriting only changed root lines in
 * place, for rendering the whole record when more changes, and for writing through a symbolic
 * link. Forked processes check that the lock lets concurrent updates all land and that a killed
 * writer's temporary file is cleared.
 */
#include "config/writer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/config_reader.hpp"
#include "config/test_files.hpp"
#include "config/toml_error.hpp"
#include "support/atomic_file.hpp"
#include "support/process.hpp"

namespace vesk::config {
namespace {

using config_types::WebSearchConfig;
using config_types::WebSearchMode;
namespace fs = std::filesystem;

// Gives each writer process and iteration its own provider name: writer 2, index 7 gives "p2-7".
// So the 6 × 15 updates add 90 distinct keys, which is the count the concurrency test checks at
// the end.
std::string fmt_name(int writer, int index) { return "p" + std::to_string(writer) + "-" + std::to_string(index); }

// On a read failure the text and the rendered error go into the test failure, and an empty record
// is returned so that the caller's comparison fails instead of dereferencing an error.
ConfigFile read_back(const std::string& text) {
  auto read = read_config_document(text);
  EXPECT_TRUE(read.has_value()) << text << (read ? "" : read.error().render());
  return read ? *read : ConfigFile{};
}

// The document as Python's tomllib reads it, in JSON with sorted keys.
std::string tomllib_json(const std::string& text) {
  // Feeds the text to python3 on stdin and captures its stdout; a failed run yields an empty
  // string so the comparison that follows fails.
  support::ProcessSpec spec;
  spec.argv = {
      "python3", "-c",
      "import json, sys, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read()), sort_keys=True))"};
  spec.stdin_mode = support::Stdio::pipe;
  auto out = support::run(std::move(spec), text, {});
  EXPECT_TRUE(out.has_value());
  return out ? out->out.bytes : std::string();
}

// Each case pins the exact rendered text and also requires that reading it back gives the same
// record, so key order and round trip are checked together.
TEST(Writer, RendersInTheFixedOrder) {
  struct Case {
    const char* name;
    ConfigFile file;
    const char* text;
  };
  // The headers are given out of key order, and the expected text shows them sorted (X-A before
  // X-B). With no own keys, only the headers sub-table header is written.
  ProviderDeclaration headers_only;
  headers_only.headers = {{"X-B", "2"}, {"X-A", "1"}};
  ProviderDeclaration tiered;
  tiered.kind = "codex";
  tiered.service_tier = config_types::ServiceTier::fast;
  // Only the mode is set, yet the expected text also carries context_size and include_images, so
  // the rendered web_search spells out those values.
  tiered.web_search = WebSearchConfig{.mode = WebSearchMode::live};
  tiered.headers = {{"h", "v"}};

  // An empty record still renders a bare [providers], but once a provider exists that header is
  // dropped. Providers come in name order (alpha before beta, whatever the order given), and a
  // dotted name is quoted so that it reads back as one key.
  const Case cases[] = {
      {"nothing", {}, "[providers]\n"},
      {"only a provider", {.provider = "zozi"}, "provider = \"zozi\"\n\n[providers]\n"},
      {"root keys stay on top",
       {.model = "m", .compaction = CompactionFile{}, .model_catalog_ttl_seconds = 60},
       "model = \"m\"\nmodel_catalog_ttl_seconds = 60\n\n[compaction]\n\n[providers]\n"},
      {"empty lists keep their table",
       {.sandbox_workspace_write = SandboxWorkspaceWriteFile{}, .skills = SkillsFile{}},
       "[sandbox_workspace_write]\n\n[skills]\n\n[providers]\n"},
      {"skill entries on one line",
       {.skills = SkillsFile{{"a", "plugin:*"}}},
       "[skills]\ndisabled = [\"a\", \"plugin:*\"]\n\n[providers]\n"},
      {"providers by name, no bare header",
       {.providers = {{"beta", ProviderDeclaration{}}, {"alpha", ProviderDeclaration{.kind = "zozi"}}}},
       "[providers.alpha]\nkind = \"zozi\"\n\n[providers.beta]\n"},
      {"a dotted name is quoted",
       {.providers = {{"my.lab", ProviderDeclaration{}}}},
       "[providers.\"my.lab\"]\n"},
      {"only headers",
       {.providers = {{"x", headers_only}}},
       "[providers.x.headers]\nX-A = \"1\"\nX-B = \"2\"\n"},
      {"own lines before sub-sections",
       {.providers = {{"c", tiered}}},
       "[providers.c]\nkind = \"codex\"\nservice_tier = \"fast\"\n\n[providers.c.headers]\nh = \"v\"\n\n"
       "[providers.c.web_search]\nmode = \"live\"\ncontext_size = \"medium\"\ninclude_images = false\n"},
      {"overrides last",
       {.provider = "p", .dir = {{"~/a/**", std::nullopt, "m"}, {"/b", "q", std::nullopt}}},
       "provider = \"p\"\n\n[providers]\n\n[[dir]]\nmatch = \"~/a/**\"\nmodel = \"m\"\n\n[[dir]]\nmatch = "
       "\"/b\"\n"
       "provider = \"q\"\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    const std::string text = config_to_toml(c.file);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(read_back(text), c.file);
  }
}

TEST(Writer, RenderReadRenderIsStable) {
  // The source opens with a comment and an inline dir array ahead of the root keys. The rendered
  // text drops the comment and moves the overrides to [[dir]] sections at the end, yet it must
  // read back to the same record.
  const char* source = R"(# a comment that is not kept
dir = [{ match = "~/work/**", provider = "zozi" }]
model = "grok-4"
provider = "zozi"
approval_policy = "accept_edits"
require_plan_approval = false
sandbox_mode = "read_only"
instructions = """
Be brief.
Say "why", not 'what'.
"""
max_output_tokens = 16000
reasoning_effort = "high"
model_catalog_ttl_seconds = 0

[sandbox_workspace_write]
writable_roots = ["/srv/cache", "/tmp/it's"]
network_access = true

[compaction]
trigger_percent = 70
context_window = 200000

[checkpoints]
enabled = false

[plugins]
mcp_call_timeout_millis = 60000

[subagents]
max_concurrent = 4

[background]
kill_grace_millis = 0

[memory]
dir = "/Users/ann/notes"
entry_max_bytes = 4096

[skills]
disabled = ["a", "b:*", "with \"quote\""]

[guardian]
enabled = true
provider = "codex"
model = "o3"

[providers."my lab"]
base_url = "http://localhost:1234/v1"
wire = "chat_completions"
env_key = "LAB_KEY"
service_tier = "priority"
prompt_cache_ttl = "5m"

[providers."my lab".headers]
"X Trace" = "env:TRACE"

[providers."my lab".web_search]
mode = "cached"
allowed_domains = ["docs.rs"]
context_size = "medium"
include_images = false

[providers."my lab".web_search.user_location]
city = "Oslo"
)";
  const ConfigFile first = read_back(source);
  const std::string rendered = config_to_toml(first);
  const ConfigFile second = read_back(rendered);
  EXPECT_EQ(second, first);
  // A second render being byte-identical shows that one pass through render and read reaches a
  // fixed point.
  EXPECT_EQ(config_to_toml(second), rendered);
  // The source writes "priority", which reads as ServiceTier::fast and renders as "fast", so the
  // two spellings name one tier.
  EXPECT_EQ(second.providers.at("my lab").service_tier, config_types::ServiceTier::fast);
  EXPECT_NE(rendered.find("service_tier = \"fast\""), std::string::npos);
  // In the multi-line string the line feed right after the opening quotes is dropped, while both
  // kinds of inner quotes are kept.
  EXPECT_EQ(second.instructions, "Be brief.\nSay \"why\", not 'what'.\n");

  // An independent reader sees the same data in the rendered text as in the
  // source (where the tier was written under its other name).
  std::string renamed = source;
  // Swaps the 10 characters of "priority" plus its two quotes for "fast", so the source and the
  // rendered text spell the tier alike before tomllib compares them.
  renamed.replace(renamed.find("\"priority\""), 10, "\"fast\"");
  const std::string independent = tomllib_json(rendered);
  // With sort_keys, approval_policy is the first key of the JSON object. rfind with position 0
  // returning 0 is a starts-with check.
  EXPECT_EQ(independent.rfind("{\"approval_policy\": \"accept_edits\"", 0), 0u) << independent;
  // Compares parsed data, not text, so the dropped comment and the moved dir entries make no
  // difference.
  EXPECT_EQ(independent, tomllib_json(renamed));
}

TEST(Writer, ProviderLinesAlone) {
  ProviderDeclaration d;
  d.kind = "openai-compatible";
  d.base_url = "http://localhost:1234/v1";
  d.wire = config_types::WireFormat::chat_completions;
  d.default_model = "qwen";
  // Only the declaration's own lines come out, with no section header, in the order kind,
  // base_url, wire, default_model.
  EXPECT_EQ(
      provider_to_toml(d),
      "kind = \"openai-compatible\"\nbase_url = \"http://localhost:1234/v1\"\nwire = \"chat_completions\"\n"
      "default_model = \"qwen\"\n");
}

TEST(Writer, SaveKeepsTheModeAndLoadTellsMissingFromBroken) {
  testing::TempDir dir;
  // The home directory does not exist yet: loading gives the empty record, and the save below has
  // to create the directory.
  const fs::path path = dir.path() / "home/config.toml";
  auto missing = load_config_file(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, ConfigFile{});

  ConfigFile file{.provider = "zozi", .model = "m"};
  ASSERT_TRUE(save_config_file(path, file).has_value());
  EXPECT_EQ(testing::mode_of(path), 0600u);
  EXPECT_EQ(*load_config_file(path), file);

  ::chmod(path.c_str(), 0640);
  file.model = "n";
  ASSERT_TRUE(save_config_file(path, file).has_value());
  EXPECT_EQ(testing::mode_of(path), 0640u);
  EXPECT_EQ(load_config_file(path)->model, "n");

  // A key with no value fails to parse. The error is of the parse kind, and its message begins
  // with the path, then the parser's line number.
  testing::write_file(path, "model = \n");
  auto broken = load_config_file(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ConfigErrorKind::parse);
  EXPECT_EQ(broken.error().message().rfind(path.native() + ": TOML parse error at line 1", 0), 0u);
}


// A switch rewrites only the keys it changes; everything the user wrote
// around them stays byte for byte.
TEST(Writer, UpdateKeepsCommentsLayoutAndOrder) {
  struct Case {
    const char* name;
    const char* before;
    std::function<void(ConfigFile&)> change;
    const char* after;
  };
  // The fixture mixes comment lines, trailing comments, blank lines and a table. Every case below
  // changes only root keys, so the in-place path is the one exercised.
  const char* kept =
      "# my settings\n"
      "model = \"old\"   # the one I like\n"
      "\n"
      "provider = \"zozi\"\n"
      "\n"
      "# the lab box\n"
      "[providers.lab]\n"
      "base_url = \"http://lab:8000/v1\"  # vpn only\n";
  // Each case shows one rule of the in-place edit. A changed value keeps the spacing and comment
  // after it, and a removed key takes its whole line, trailing comment included. A new key goes
  // right after the existing key that comes latest in the fixed order before it. In the third
  // case, provider and model both precede reasoning_effort, and model comes later in that order,
  // so the new line lands under model even though provider sits lower in the file.
  const Case cases[] = {
      {"a value changes in place", kept, [](ConfigFile& f) { f.model = "new"; },
       "# my settings\n"
       "model = \"new\"   # the one I like\n"
       "\n"
       "provider = \"zozi\"\n"
       "\n"
       "# the lab box\n"
       "[providers.lab]\n"
       "base_url = \"http://lab:8000/v1\"  # vpn only\n"},
      {"a removed key loses its line", kept, [](ConfigFile& f) { f.model.reset(); },
       "# my settings\n"
       "\n"
       "provider = \"zozi\"\n"
       "\n"
       "# the lab box\n"
       "[providers.lab]\n"
       "base_url = \"http://lab:8000/v1\"  # vpn only\n"},
      {"a new key goes after the last key before it in the fixed order", kept,
       [](ConfigFile& f) { f.reasoning_effort = "high"; },
       "# my settings\n"
       "model = \"old\"   # the one I like\n"
       "reasoning_effort = \"high\"\n"
       "\n"
       "provider = \"zozi\"\n"
       "\n"
       "# the lab box\n"
       "[providers.lab]\n"
       "base_url = \"http://lab:8000/v1\"  # vpn only\n"},
      {"or before the first key after it", "# top\nreasoning_effort = \"low\"\n",
       [](ConfigFile& f) { f.model = "m"; }, "# top\nmodel = \"m\"\nreasoning_effort = \"low\"\n"},
      {"with no root key, above the first table and its comments", "# mine\n\n# lab\n[providers.lab]\nwire = \"responses\"\n",
       [](ConfigFile& f) {
         // With no root key in the file, the new lines go in fixed order, provider then model,
         // before the comment that leads the first table, followed by a blank line.
         f.provider = "lab";
         f.model = "m";
       },
       "# mine\n\nprovider = \"lab\"\nmodel = \"m\"\n\n# lab\n[providers.lab]\nwire = \"responses\"\n"},
      {"a last line without a line feed", "model = \"m\"", [](ConfigFile& f) { f.approval_policy = ApprovalPolicy::never; },
       "model = \"m\"\napproval_policy = \"never\"\n"},
      {"a replaced and a removed key side by side", "provider = \"a\"\nmodel = \"b\" # x\nreasoning_effort = \"low\"\n",
       [](ConfigFile& f) {
         // Removing two adjacent lines while replacing the one above leaves only the replaced
         // line.
         f.provider = "c";
         f.model.reset();
         f.reasoning_effort.reset();
       },
       "provider = \"c\"\n"},
      {"a multi-line value is replaced whole", "instructions = \"\"\"\nbe\nbrief\"\"\" # persona\nmodel = \"m\"\n",
       [](ConfigFile& f) { f.instructions = "short"; }, "instructions = \"short\" # persona\nmodel = \"m\"\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    testing::write_file(path, c.before);
    // The case name labels a failure, since each case writes its own file in a fresh directory.
    ASSERT_TRUE(update_config_file(path, c.change).has_value()) << c.name;
    EXPECT_EQ(testing::read_file(path), c.after) << c.name;
  }
}

TEST(Writer, UpdateRendersWholeWhenMoreThanRootKeysChangeAndWritesThroughALink) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "dotfiles/config.toml";
  const fs::path link = dir.path() / "home/config.toml";
  testing::write_file(target, "# gone with the render\nmodel = \"m\"\n");
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  // Adding a provider table changes more than root keys, so the record is rendered whole and the
  // leading comment is lost. The link stays a link, and only its target's text changes.
  ASSERT_TRUE(update_config_file(link, [](ConfigFile& f) { f.providers["lab"].wire = config_types::WireFormat::responses; })
                  .has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(target), "model = \"m\"\n\n[providers.lab]\nwire = \"responses\"\n");
}

// A temporary file of a writer killed before its rename is cleared by the
// next writer, which holds the lock every writer holds; others stay.
TEST(Writer, AnUpdateClearsWhatAKilledWriterLeft) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.toml";
  testing::write_file(path, "model = \"m\"\n");
  // The temporary name the atomic writer uses for config.toml stands in for a writer killed before
  // its rename. A temporary for another file shows that only this file's leftovers are cleared.
  const fs::path abandoned = dir.path() / support::detail::default_temp_name("config.toml", 0);
  const fs::path other = dir.path() / support::detail::default_temp_name("other.toml", 0);
  testing::write_file(abandoned, "model = \"half");
  testing::write_file(other, "kept");
  ASSERT_TRUE(update_config_file(path, [](ConfigFile& f) { f.model = "n"; }).has_value());
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(other));
}

// Each writer holds the lock from its read to its rename, so none of them
// starts from a file another one is about to replace.
TEST(Writer, ConcurrentUpdatesAllLand) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.toml";
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Separate processes rather than threads, so that only the file lock, not shared memory, keeps
    // the updates apart.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto done = update_config_file(path, [&](ConfigFile& f) {
          // Without the lock held from read to rename, two children could read the same file and
          // one child's provider would be lost, leaving fewer than 90.
          f.providers[fmt_name(w, i)].base_url = "http://x";
        });
        // `_exit` skips the exit handlers and static destructors the child inherited from the test
        // process. The exit code alone reports whether any update failed.
        if (!done) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A nonzero status means some update in that child returned an error.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto file = load_config_file(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->providers.size(), static_cast<std::size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace vesk::config
