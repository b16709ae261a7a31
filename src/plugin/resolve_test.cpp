/*
 * Tests the plugin loaders against throwaway directories built with PluginTestDir. They cover the
 * name rule, how load_named picks a name and reads manifests, skills, commands and MCP servers,
 * the root check for project plugins, discover_root's order and failure handling,
 * PluginSet::compose and the front matter parser. Each test writes its files first and then loads,
 * and no state is kept between tests. Errors are compared by their full message text, so a
 * reworded message in the loader needs the matching expectation here changed too.
 */
#include "plugin/resolve.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugin/front_matter.hpp"
#include "plugin/plugin_test_dir.hpp"

namespace vesk::plugin {
namespace {

using testing::PluginTestDir;

// Folds a load result into one printable string so an expectation can show either outcome;
// "loaded" stands for success.
std::string error_of(const std::expected<ResolvedPlugin, PluginError>& loaded) {
  return loaded ? std::string("loaded") : loaded.error().message();
}

TEST(PluginName, Rule) {
  // 64 bytes is the longest accepted name; the 65-byte string below is the shortest one rejected
  // for length.
  const std::string max(64, 'a');
  for (std::string_view good : std::initializer_list<std::string_view>{"a", "my-plugin", "123", max}) {
    EXPECT_TRUE(valid_plugin_name(good)) << good;
  }
  const std::string over(65, 'a');
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "-a", "a-", "A", "a_b", "a.b", over}) {
    EXPECT_FALSE(valid_plugin_name(bad)) << bad;
  }
}

// One package per row: the manifest (or none) and what loading it gives.
TEST(LoadNamed, ManifestTable) {
  struct Case {
    const char* manifest;  // nullptr: no manifest
    std::optional<std::string> given;
    std::string expected;  // "name=..." or the error text (with {} for the manifest path)
  } cases[] = {
      {nullptr, std::nullopt, "name=pkg"},
      {R"({"name":"from-manifest","version":"1.0"})", std::nullopt, "name=from-manifest"},
      {R"({"name":"from-manifest"})", "given", "name=given"},
      {R"({"name":"Bad"})", std::nullopt, "plugin name \"Bad\" must be 1-64 lowercase letters, digits or '-'"},
      {R"({"name":"x"})", "Caller_", "plugin name \"Caller_\" must be 1-64 lowercase letters, digits or '-'"},
      {R"({"name":"a","name":"b"})", std::nullopt, "name=b"},
      {R"({"author":{"name":"n"}})", std::nullopt, "name=pkg"},
      {R"({"author":null,"name":null})", std::nullopt, "name=pkg"},
      {R"({"author":"me"})", std::nullopt, "{} is not valid JSON: author: invalid type: string \"me\", expected struct Author"},
      {R"({"skills":3})", std::nullopt, "{} is not valid JSON: data did not match any variant of untagged enum PathOrPaths"},
      {R"({"version":1})", std::nullopt, "{} is not valid JSON: version: invalid type: integer `1`, expected a string"},
      {R"({"name":)", std::nullopt, "{} is not valid JSON: "},
  };
  // A fresh PluginTestDir for each row keeps one row's manifest out of the next. The package
  // directory is always "pkg", so a row with no usable name in the manifest and none given expects
  // "name=pkg".
  for (const auto& c : cases) {
    PluginTestDir dir;
    dir.mkdir("pkg");
    std::string manifest_path;
    // This row's manifest goes under .claude-plugin. Other tests put it at the package root as
    // plugin.json, so both places are read.
    if (c.manifest) manifest_path = dir.write("pkg/.claude-plugin/plugin.json", c.manifest).string();
    auto loaded = load_named(dir / "pkg", PluginScope::User, true, c.given);
    std::string expected = c.expected;
    // Error texts hold the manifest's absolute path, which exists only once the directory is made,
    // so "{}" is filled in here; rows without a manifest have no "{}".
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, manifest_path);
    if (loaded) {
      EXPECT_EQ("name=" + loaded->name, expected) << (c.manifest ? c.manifest : "(none)");
    } else if (expected.ends_with(": ")) {
      EXPECT_TRUE(error_of(loaded).starts_with(expected)) << error_of(loaded);
    } else {
      EXPECT_EQ(error_of(loaded), expected);
    }
  }
}

// An empty directory is still a package: with no manifest it takes its directory's name, and scope
// and native come back exactly as passed.
TEST(LoadNamed, EmptyDirectoryLoadsWithItsName) {
  PluginTestDir dir;
  dir.mkdir("plain");
  auto loaded = load_named(dir / "plain", PluginScope::Project, false, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->name, "plain");
  EXPECT_FALSE(loaded->version);
  EXPECT_TRUE(loaded->skills.empty() && loaded->commands.empty() && loaded->hooks.empty() && loaded->mcp_servers.empty());
  EXPECT_EQ(loaded->scope, PluginScope::Project);
  EXPECT_FALSE(loaded->native);
}

// Only agents and outputStyles are listed as unimplemented, in byte order ('a' before 'o');
// homepage, license and keywords load without being listed.
TEST(LoadNamed, UnimplementedKeysAreListedInByteOrder) {
  PluginTestDir dir;
  dir.write("p/plugin.json", R"({"outputStyles":1,"homepage":"h","agents":[],"license":"x","keywords":[]})");
  auto loaded = load_named(dir / "p", PluginScope::User, true, std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->unimplemented, (std::vector<std::string>{"agents", "outputStyles"}));
}

TEST(LoadNamed, SkillsAndCommandsInDiscoveryOrder) {
  PluginTestDir dir;
  dir.write("p/skills/b/SKILL.md", "---\nname: \"Bee\"\ndescription: the b skill\n---\nbody");
  dir.write("p/skills/a.md", "no front matter");
  dir.write("p/skills/notes.txt", "x");
  dir.mkdir("p/skills/c");
  dir.write("p/commands/deploy.md", "---\nname: other\n---\nrun it");
  dir.write("p/commands/.md", "hidden, not markdown by name");
  auto loaded = load_named(dir / "p", PluginScope::User, true, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->skills.size(), 2u);
  EXPECT_EQ(loaded->skills[0].name, "a");
  EXPECT_EQ(loaded->skills[0].description, "a (no description)");
  EXPECT_EQ(loaded->skills[1].name, "Bee");
  EXPECT_EQ(loaded->skills[1].description, "the b skill");
  EXPECT_EQ(loaded->skills[1].path, (dir / "p/skills/b/SKILL.md").string());
  ASSERT_EQ(loaded->commands.size(), 1u);
  EXPECT_EQ(loaded->commands[0].name, "deploy");
  EXPECT_EQ(loaded->commands[0].description, "");
}

// The manifest's "skills" replaces the default skills/ directory: an empty list gives none, a
// string or a list names directories read in list order, and null falls back to skills/.
TEST(LoadNamed, ManifestSkillDirectories) {
  PluginTestDir dir;
  dir.write("p/skills/default.md", "");
  dir.write("p/one/x.md", "");
  dir.write("p/two/a.md", "");
  // The same package gets a new plugin.json on each call; value() throws if the load fails, which
  // fails the test.
  const auto names = [&](const char* manifest) {
    dir.write("p/plugin.json", manifest);
    auto loaded = load_named(dir / "p", PluginScope::User, true, std::nullopt);
    std::string out;
    for (const auto& s : loaded.value().skills) out += s.name + " ";
    return out;
  };
  EXPECT_EQ(names(R"({"skills":[]})"), "");
  EXPECT_EQ(names(R"({"skills":"one"})"), "x ");
  EXPECT_EQ(names(R"({"skills":["one","two"]})"), "x a ");
  EXPECT_EQ(names(R"({"skills":null})"), "default ");
}

// For a Project plugin, a symlink under skills/ that resolves outside the package fails the load
// with an Escape naming the path as reached through the link; in User scope the link is followed
// and its skill is found. An mcpServers path that climbs out with "../" fails the same way, while
// a path to a missing file inside the root still loads.
TEST(LoadNamed, ProjectPluginCannotReachOutsideItsRoot) {
  PluginTestDir dir;
  dir.write("outside/SKILL.md", "---\nname: s\n---\n");
  dir.mkdir("p/skills");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "p/skills/linked");
  auto project = load_named(dir / "p", PluginScope::Project, true, std::nullopt);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().message(),
            "plugin p: " + (dir / "p/skills/linked/SKILL.md").string() + " escapes the package root");
  auto user = load_named(dir / "p", PluginScope::User, true, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->skills.size(), 1u);

  dir.write("q/plugin.json", R"({"mcpServers":"../outside/servers.json"})");
  dir.write("outside/servers.json", R"({"s":{"command":"x"}})");
  EXPECT_EQ(load_named(dir / "q", PluginScope::Project, true, std::nullopt).error().kind, PluginError::Kind::Escape);
  dir.write("q/plugin.json", R"({"mcpServers":"missing.json"})");
  EXPECT_TRUE(load_named(dir / "q", PluginScope::Project, true, std::nullopt));
}

// .mcp.json may wrap its servers in "mcpServers" or be the bare map; either way servers come out
// sorted by name, a before b whatever the document order. An entry with only a url, and a
// top-level array, give no servers without an error; only malformed JSON fails the load.
TEST(LoadNamed, McpServersWrappedOrBare) {
  PluginTestDir dir;
  const auto servers = [&](const char* document) {
    dir.write("p/.mcp.json", document);
    auto loaded = load_named(dir / "p", PluginScope::User, true, std::nullopt);
    if (!loaded) return loaded.error().message();
    std::string out;
    for (const auto& s : loaded->mcp_servers) out += s.name + "=" + s.transport.describe() + ";";
    return out;
  };
  EXPECT_EQ(servers(R"({"mcpServers":{"b":{"command":"y"},"a":{"type":"http","url":"U"}}})"), "a=http U;b=y;");
  EXPECT_EQ(servers(R"({"b":{"command":"y"},"a":{"type":"http","url":"U"}})"), "a=http U;b=y;");
  EXPECT_EQ(servers(R"({"a":{"url":"only-url"}})"), "");
  EXPECT_EQ(servers("[1]"), "");
  EXPECT_TRUE(servers("{").starts_with((dir / "p/.mcp.json").string() + " is not valid JSON: "));
}

// Opening a FIFO for reading blocks until a writer appears, so the loader is expected to check the
// file type first and fail with "not a regular file".
TEST(LoadNamed, AFifoNamedLikeAComponentIsAReadErrorNotAHang) {
  PluginTestDir dir;
  dir.mkdir("p/commands");
  ASSERT_EQ(::mkfifo((dir / "p/commands/run.md").c_str(), 0600), 0);
  auto loaded = load_named(dir / "p", PluginScope::User, true, std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading " + (dir / "p/commands/run.md").string() + ": not a regular file");
}

// Expected order "hidden a b b": .hidden sorts first because '.' is below 'a' and takes its
// manifest's name; a qualifies through hooks/hooks.json alone; b comes next; and link, sorting
// after c.replacing, loads as "b". file.txt, empty and c.replacing give no plugin. A bad manifest
// in d then fails the whole root with a Json error, and a root that does not exist gives an empty
// list rather than an error.
TEST(DiscoverRoot, CandidatesInByteOrderAndFailuresStopTheRoot) {
  PluginTestDir dir;
  dir.write("root/b/plugin.json", "{}");
  dir.write("root/.hidden/plugin.json", "{\"name\":\"hidden\"}");
  dir.write("root/a/hooks/hooks.json", "{}");
  dir.write("root/file.txt", "");
  dir.mkdir("root/empty");
  dir.write("root/c.replacing/plugin.json", "{\"name\":\"c\"}");
  std::filesystem::create_directory_symlink(dir / "root/b", dir / "root/link");
  auto root = paths::AbsPath::from_bytes((dir / "root").string()).value();
  auto found = discover_root(root, PluginScope::User, true);
  ASSERT_TRUE(found) << found.error().message();
  std::string names;
  for (const auto& p : *found) names += p.name + " ";
  EXPECT_EQ(names, "hidden a b b ");

  dir.write("root/d/plugin.json", "{");
  EXPECT_EQ(discover_root(root, PluginScope::User, true).error().kind, PluginError::Kind::Json);
  auto missing = paths::AbsPath::from_bytes((dir / "none").string()).value();
  EXPECT_TRUE(discover_root(missing, PluginScope::User, true).value().empty());
}

// A plugin with only name, scope and root set, so compose can be tested without touching the disk;
// root must be absolute, or value() throws.
ResolvedPlugin named(std::string name, PluginScope scope, std::string root) {
  return ResolvedPlugin{.name = std::move(name), .version = {}, .description = {},
                        .root = paths::AbsPath::from_bytes(root).value(), .skills = {}, .commands = {}, .hooks = {},
                        .mcp_servers = {}, .unimplemented = {}, .scope = scope, .native = true};
}

// The input mixes the orders on purpose: for each name the Project copy wins whether it comes
// before or after the User one, and the result is sorted by name. Two User copies of one name
// fail, naming both roots in input order.
TEST(PluginSetCompose, OnePerNameProjectWins) {
  std::vector<ResolvedPlugin> list;
  list.push_back(named("zeta", PluginScope::User, "/u/zeta"));
  list.push_back(named("alpha", PluginScope::Project, "/w/alpha"));
  list.push_back(named("alpha", PluginScope::User, "/u/alpha"));
  list.push_back(named("zeta", PluginScope::Project, "/w/zeta"));
  auto set = PluginSet::compose(std::move(list));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->plugins.size(), 2u);
  EXPECT_EQ(set->plugins[0].root.str(), "/w/alpha");
  EXPECT_EQ(set->plugins[1].root.str(), "/w/zeta");

  std::vector<ResolvedPlugin> twice;
  twice.push_back(named("x", PluginScope::User, "/a/x"));
  twice.push_back(named("x", PluginScope::User, "/b/x"));
  EXPECT_EQ(PluginSet::compose(std::move(twice)).error().message(),
            "plugin \"x\" is installed twice in the same scope: /a/x and /b/x");
}

// Double quotes are removed and a CRLF line end is dropped ("q"); single quotes are removed but a
// doubled quote inside stays as "it''s". Keys whose value is empty, and lines without a colon, are
// left out. An unclosed block yields no keys, and markdown_body then returns the whole text. After
// the closing fence, leading "\n" lines are skipped, but a "\r\n" is kept.
TEST(FrontMatter, Table) {
  using Map = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(frontmatter("---\nname: \"q\"\r\ndescription: 'it''s'\nempty: ''\nnocolon\n---\nbody"),
            (Map{{"description", "it''s"}, {"name", "q"}}));
  EXPECT_EQ(frontmatter("--- name: first\nname: second\n---"), (Map{{"name", "second"}}));
  EXPECT_TRUE(frontmatter("---\nname: x\n").empty());
  EXPECT_EQ(markdown_body("---\nname: x\n"), "---\nname: x\n");
  EXPECT_EQ(markdown_body("---\na: b\n---\n\n\nword"), "word");
  EXPECT_EQ(markdown_body("---\na: b\n---\r\nword"), "\r\nword");
  EXPECT_EQ(markdown_body("plain"), "plain");
}

}  // namespace
}  // namespace vesk::plugin
