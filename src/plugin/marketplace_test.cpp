/*
 * Tests catalog loading: which sources are recognised, which candidate file is read, which faults
 * stop a load, and that a catalog linked from outside its directory is refused. It also tests
 * foreign_installs against a table of installed.json contents. Results are compared as compact
 * strings, so one line covers many entries.
 */
#include "plugin/marketplace.hpp"

#include <gtest/gtest.h>

#include "plugin/foreign_installs.hpp"
#include "plugin/plugin_test_dir.hpp"

namespace vesk::plugin {
namespace {

using testing::PluginTestDir;

// Renders sourced entries as name=path:P or name=git:URL with an optional @sha: or @ref: pin, then
// each unsourced name prefixed with !, with every item followed by a space.
std::string sources_of(const Marketplace& m) {
  std::string out;
  for (const auto& e : m.entries) {
    out += e.name + "=";
    if (const auto* p = std::get_if<EntrySource::Path>(&e.source.from)) {
      out += "path:" + p->path;
    } else {
      const auto& g = std::get<EntrySource::Git>(e.source.from);
      out += "git:" + g.url;
      if (g.pin) out += (g.pin->kind == GitPin::Kind::Sha ? "@sha:" : "@ref:") + g.pin->text;
    }
    out += " ";
  }
  for (const auto& name : m.unsourced) out += "!" + name + " ";
  return out;
}

TEST(MarketplaceLoad, SourcesTable) {
  PluginTestDir dir;
  dir.write("marketplace.json", R"({"name":"m","owner":{"name":"o","email":"e"},"plugins":[
    {"name":"a","source":"./a"},
    {"name":"b","source":{"url":"u","sha":"s","ref":"r"}},
    {"name":"c","source":{"url":"u","ref":"r","path":"p"}},
    {"name":"d","source":{"path":"p"}},
    {"name":"e","source":{"source":"github","repo":"x/y"}},
    {"name":"f","source":null},{"name":"g","source":3},{"name":"h"},
    {"name":"a","source":{"url":"second"}}]})");
  auto m = Marketplace::load(dir.path());
  ASSERT_TRUE(m && *m) << (m ? "none" : m.error().message());
  EXPECT_EQ((*m)->owner, "o");
  // Sourced entries keep file order, including the second a, and unsourced names follow; f with a
  // null source, g with a number and h with none all land there.
  EXPECT_EQ(sources_of(**m), "a=path:./a b=git:u@sha:s c=git:u@ref:r d=path:p a=git:second !e !f !g !h ");
  // get finds the first a, the path one.
  EXPECT_TRUE(std::holds_alternative<EntrySource::Path>((*m)->get("a")->source.from));
  EXPECT_EQ((*m)->get("e"), nullptr);
}

TEST(MarketplaceLoad, CandidatesAndFaults) {
  PluginTestDir dir;
  // An empty directory gives an empty optional, not an error.
  EXPECT_FALSE(Marketplace::load(dir.path()).value());
  dir.write("marketplace.json", R"({"name":"later"})");
  dir.write(".vesk-plugin/marketplace.json", "{");
  EXPECT_EQ(Marketplace::load(dir.path()).error().kind, PluginError::Kind::Json);
  dir.write(".vesk-plugin/marketplace.json", R"({"name":"first"})");
  EXPECT_EQ(Marketplace::load(dir.path()).value()->name, "first");
  // Each of these fails to parse: no name, an owner that is not an object, a null plugins list,
  // and an entry without a name.
  for (const char* bad : {R"({"plugins":[]})", R"({"name":"m","owner":"me"})", R"({"name":"m","plugins":null})",
                          R"({"name":"m","plugins":[{"source":"x"}]})"}) {
    dir.write(".vesk-plugin/marketplace.json", bad);
    EXPECT_FALSE(Marketplace::load(dir.path())) << bad;
  }
}

TEST(MarketplaceLoad, ACatalogLinkedFromOutsideIsRefused) {
  PluginTestDir dir;
  dir.write("outside.json", R"({"name":"planted"})");
  dir.mkdir("checkout");
  // The link itself is found as a candidate, but its target lies outside checkout.
  std::filesystem::create_symlink(dir / "outside.json", dir / "checkout/marketplace.json");
  EXPECT_EQ(Marketplace::load(dir / "checkout").error().kind, PluginError::Kind::Escape);
}

TEST(ForeignInstalls, Table) {
  PluginTestDir dir;
  dir.mkdir("work/app/sub");
  dir.mkdir("work/app-old");
  dir.mkdir("pkg");
  std::filesystem::create_directory_symlink(dir / "work", dir / "work-link");
  const std::string pkg = (dir / "pkg").string();
  const auto workspace = paths::AbsPath::from_bytes((dir / "work/app/sub").string()).value();
  // Writes installed.json with the given plugins value and joins the names foreign_installs
  // reports, each followed by a space.
  const auto names = [&](const std::string& plugins) {
    dir.write("installed.json", "{\"plugins\":" + plugins + "}");
    std::string out;
    for (const auto& f : foreign_installs(dir / "installed.json", workspace)) out += f.name + " ";
    return out;
  };
  const std::string at = "{\"installPath\":\"" + pkg + "\"";
  EXPECT_EQ(names("{}"), "");
  EXPECT_EQ(names("null"), "");
  // Names are cut at the first @, and the expected output reads a b plain although the file lists
  // b first.
  EXPECT_EQ(names("{\"b@m\":[" + at + "}],\"a@x@y\":[" + at + "}],\"plain\":[" + at + "}]}"), "a b plain ");
  EXPECT_EQ(names("{\"p@m\":[" + at + ",\"scope\":\"project\"}]}"), "");
  EXPECT_EQ(names("{\"p@m\":[" + at + ",\"scope\":\"local\",\"projectPath\":\"\"}]}"), "");
  // A projectPath reached through a link to an ancestor of the workspace counts.
  EXPECT_EQ(names("{\"p@m\":[" + at + ",\"scope\":\"project\",\"projectPath\":\"" + (dir / "work-link").string() + "\"}]}"), "p ");
  EXPECT_EQ(names("{\"p@m\":[" + at + ",\"scope\":\"Project\",\"projectPath\":\"/elsewhere\"}]}"), "");
  EXPECT_EQ(names("{\"p@m\":[" + at + ",\"projectPath\":\"" + (dir / "work/app-old").string() + "\"}]}"), "");
  // Records whose installPath is unusable are passed over, and the plugin is still reported once.
  EXPECT_EQ(names("{\"p@m\":[{\"installPath\":\"~/pkg\"},{\"installPath\":\"/no/such\"}," + at + "}]}"), "p ");
  EXPECT_EQ(names("{\"p@m\":[{\"scope\":\"user\"}," + at + "}]}"), "");
}

}  // namespace
}  // namespace vesk::plugin
