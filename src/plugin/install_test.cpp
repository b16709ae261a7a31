/*
 * Drives the plugin lifecycle (install, update, remove) against real git repositories and plain
 * directories made under one temporary root. InstallRig runs each change the way the `plugin`
 * command does: it takes the trust store's lock, loads the store and clears what an abandoned
 * change left, then hands a RecordingReport to the lifecycle call. It returns what was reported,
 * plus one "ERROR: …" line if the call failed, so each check compares a single string. Discovery
 * is run again after each change, so `trust` and `installed` show what is on disk rather than what
 * the change returned. Step names caught through the stop hook check the order of syncing and
 * swapping.
 */
#include "plugin/install.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/discovery.hpp"
#include "plugin/staging.hpp"
#include "plugin/test_plugin_repos.hpp"
#include "support/process.hpp"
#include "support/stop_point.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::plugin::lifecycle {
namespace {

namespace fs = std::filesystem;

// What the lifecycle told and asked, one line each, in order; `allow`
// answers as it is set.
class RecordingReport final : public ChangeReport {
 public:
  // The answer `allow` gives; `change` copies the rig's own `allows` into it before every step, so
  // setting `rig.allows = false` turns an install into "ERROR: not installed".
  bool allows = true;
  // One line per call, each ending in "\n", in the order the lifecycle made the calls; `change`
  // returns these lines even when the step fails.
  std::string lines;

  // Each entry name and each unsourced name is prefixed with a space, so the catalog in Catalogs
  // prints as "catalog shop: inside remote abs up linked dash; unsourced: hosted". The returned
  // error is what the install fails with, which gives the "ERROR: name an entry" line.
  ChangeError choose_one(const Marketplace& catalog) override {
    std::string entries;
    for (const auto& e : catalog.entries) entries += " " + e.name;
    std::string unsourced;
    for (const auto& name : catalog.unsourced) unsourced += " " + name;
    lines += "catalog " + catalog.name + ":" + entries + "; unsourced:" + unsourced + "\n";
    return ChangeError("name an entry");
  }
  // Each executable line is wrapped in brackets, for example " [hook Stop [*]: echo one]"; the
  // expected lines in these tests never end in " (as the project's)", so every plugin asked about
  // here carries no project hook or server and has user scope.
  ChangeResult<bool> allow(const ResolvedPlugin& plugin) override {
    std::string runs;
    for (const auto& line : executables(plugin)) runs += " [" + line + "]";
    // Asked about as it will be once installed: the person's, not the project's.
    const bool project =
        std::any_of(plugin.hooks.begin(), plugin.hooks.end(), [](auto& h) { return h.from_project; }) ||
        std::any_of(plugin.mcp_servers.begin(), plugin.mcp_servers.end(), [](auto& s) { return s.from_project; });
    if (project || plugin.scope != PluginScope::User) runs += " (as the project's)";
    lines += "allow " + plugin.name + "?" + runs + "\n";
    return allows;
  }
  // ", moving" shows the recorded source may point elsewhere later: it appears for a git source
  // without a pinned commit, but not for a directory copy (APluginWithoutAManifest…) or a commit
  // hash (RefsBranches…).
  void installed(const ResolvedPlugin& plugin, const fs::path& dest, bool moving) override {
    lines += "installed " + plugin.name + " into " + dest.string() + (moving ? ", moving" : "") + "\n";
  }
  // An update reports this for a plugin copied from a directory instead of fetching it, as in
  // "copied local-tool from <dir>".
  void copied_from_directory(const ResolvedPlugin& plugin, const std::string& dir) override {
    lines += "copied " + plugin.name + " from " + dir + "\n";
  }
  void already_at(const ResolvedPlugin& plugin, const std::string& revision) override {
    lines += plugin.name + " already at " + revision + "\n";
  }
  // The revision prints as "-" when none is given; the bracketed lines are taken from `after`, so
  // they show the new commands, e.g. "[hook Stop [*]: echo two]".
  void updated(const ResolvedPlugin& before, const ResolvedPlugin& after, const std::optional<std::string>& revision,
               Trust trust) override {
    std::string runs;
    for (const auto& line : executables(after)) runs += " [" + line + "]";
    lines += "updated " + before.name + " to " + revision.value_or("-") + ", " + std::string(trust_text(trust)) + ":" +
             runs + "\n";
  }
  void nothing_to_update() override { lines += "nothing to update\n"; }
};

// A program home and git repositories in one temporary directory; each
// change runs as the `plugin` command runs it: under the trust store's lock,
// after what an abandoned change left is cleared.
class InstallRig : public vesk::plugin::testing::PluginRepos {
 public:
  // The home and work directories of the rig; discovery reads plugins from both, which is how a
  // workspace plugin under work/.vesk/plugins is found.
  PluginPlaces places() const { return {home(), work(), std::nullopt}; }

  // What the change reported, then "ERROR: …" when it failed.
  std::string add(std::string source, std::optional<std::string> ref = std::nullopt,
                  std::optional<std::string> entry = std::nullopt) const {
    // The lambda takes its arguments by reference and `change` calls it before returning, so
    // moving them into the request is done exactly once.
    return change([&](TrustStore& store, ChangeReport& report) {
      return install({std::move(source), std::move(ref), std::move(entry)}, home(), store, report);
    });
  }
  std::string update(std::optional<std::string> name = std::nullopt) const {
    return change([&](TrustStore& store, ChangeReport& report) -> ChangeResult<void> {
      // Discovery runs inside the lock, after abandoned staging is cleared, so the set is what the
      // home holds now; a discovery failure becomes the change's error line.
      auto set = discover(places(), stderr);
      if (!set) return std::unexpected(std::move(set.error()));
      return lifecycle::update(name, *set, home(), store, report);
    });
  }
  std::string remove(const std::string& name) const {
    return change([&](TrustStore& store, ChangeReport&) -> ChangeResult<void> {
      auto set = discover(places(), stderr);
      if (!set) return std::unexpected(std::move(set.error()));
      // A name that discovery does not find fails with "no plugin <name>" before the lifecycle is
      // called.
      const ResolvedPlugin* found = set->find(name);
      if (!found) return std::unexpected(ChangeError("no plugin " + name));
      return lifecycle::remove(*found, name, home(), store);
    });
  }
  // The trust of the installed plugin `name`, as a run's composition sees it.
  std::string trust(const std::string& name) const {
    // Read without the lock: it either finds the plugin or answers "not found", which is what a
    // refused or failed install leaves.
    auto set = discover(places(), stderr);
    if (!set || !set->find(name)) return "not found";
    return std::string(trust_text(trust_store_for_reading(home(), nullptr).evaluate(*set->find(name))));
  }

  // What <home>/plugins holds, and no staging left beside it.
  std::string installed() const {
    std::string out;
    // Anything in the home other than the plugins directory, the trust store and its lock file is
    // listed as "stray:<name> ", so leftover staging beside the plugins directory shows up in
    // every comparison.
    for (const auto& entry : fs::directory_iterator(base_ / "home")) {
      const std::string name = entry.path().filename().string();
      const bool ours = name == "plugins" || name == "plugin-trust.json" || name == "plugin-trust.json.lock";
      if (!ours) out += "stray:" + name + " ";
    }
    // Without a plugins directory only the strays are returned, so a change that installed nothing
    // compares equal to "".
    if (!fs::exists(base_ / "home/plugins")) return out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_ / "home/plugins")) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting makes the listing stable, e.g. "a b fmt-tools given
    // ".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + " ";
    return out;
  }

  // Copied into each RecordingReport by `change`.
  bool allows = true;  // what `allow` answers

 private:
  template <class Change>
  std::string change(Change&& step) const {
    // `held` stays alive until `change` returns, so the lock spans the whole step; a failure here
    // or in the next two steps produces one "ERROR:" line and runs nothing else.
    auto held = lock_trust_store(home());
    if (!held) return "ERROR: " + held.error().one_line() + "\n";
    auto store = trust_store(home());
    if (!store) return "ERROR: " + store.error().one_line() + "\n";
    // Cleared before the step, as the command does, so what an earlier killed change left cannot
    // be taken for part of this one.
    if (auto cleared = clear_abandoned(home(), *store); !cleared) return "ERROR: " + cleared.error().one_line() + "\n";
    RecordingReport report;
    report.allows = allows;
    auto done = step(*store, report);
    // Report lines come first, then the error, e.g. "allow tool? [hook Stop [*]: echo one]\nERROR:
    // not installed\n".
    return report.lines + (done ? "" : "ERROR: " + done.error().one_line() + "\n");
  }
};

TEST(PluginInstall, FromGitThenReAddAndUpdate) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const std::string url = rig.url("repo");
  EXPECT_EQ(rig.add(url), "allow tool? [hook Stop [*]: echo one]\ninstalled tool into " + rig.text("home/plugins/tool") +
                              ", moving\n");
  EXPECT_EQ(rig.installed(), "tool ");
  EXPECT_EQ(rig.trust("tool"), "trusted");

  // Re-adding replaces the copy vesk installed, leaving no trace of the old one.
  EXPECT_NE(rig.add(url).find("installed tool"), std::string::npos);
  EXPECT_EQ(rig.installed(), "tool ");

  // Nothing changed upstream: the plugin is reported as already at the repository head and the
  // update ends with nothing_to_update.
  EXPECT_EQ(rig.update(), "tool already at " + rig.head("repo") + "\nnothing to update\n");
  rig.plugin_repo("repo", "tool", "echo two");
  // The new commit changes the hook command, so the trust moves to "changed since you trusted it"
  // and the new command is listed.
  EXPECT_EQ(rig.update("tool"),
            "updated tool to " + rig.head("repo") + ", changed since you trusted it: [hook Stop [*]: echo two]\n");
  EXPECT_EQ(rig.trust("tool"), "changed since you trusted it");
  EXPECT_EQ(rig.installed(), "tool ");
}

// The steps of a change in the order they were passed, as the stop points
// name them.
std::vector<std::string> passed_steps;
// Appends to the shared list, so each test clears `passed_steps` right before the change it
// checks.
void note_step(std::string_view step) { passed_steps.emplace_back(step); }

// The stop hook, set while it lives: a failing test leaves none behind.
struct StepsNoted {
  // Set in the constructor and reset in the destructor, so the hook is removed even when an
  // assertion ends the test early.
  StepsNoted() { support::set_stop_hook(note_step); }
  ~StepsNoted() { support::set_stop_hook(nullptr); }
  StepsNoted(const StepsNoted&) = delete;
  StepsNoted& operator=(const StepsNoted&) = delete;
};

// A power cut after the change said it was done must not leave the plugin
// empty or its old copy back: the staged files are synced before anything
// names them or moves them into place, and the directory they were moved
// into before the change is done (for an update, before the store names the
// new revision).
TEST(PluginInstall, TheStagedTreeIsSyncedBeforeTheSwapAndItsDirectoryAfter) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const StepsNoted noted;
  passed_steps.clear();
  EXPECT_NE(rig.add(rig.url("repo")).find("installed tool"), std::string::npos);
  // An install passes five stop points, in this order: the staged tree is synced, staged, trusted,
  // the plugins directory is synced, installed.
  EXPECT_EQ(passed_steps,
            (std::vector<std::string>{"synced-staged-tree", "staged", "trusted", "synced-plugins-directory", "installed"}));
  rig.plugin_repo("repo", "tool", "echo two");
  passed_steps.clear();
  EXPECT_TRUE(rig.update("tool").starts_with("updated tool"));
  // An update passes only the two sync points, still with the tree synced before the directory.
  EXPECT_EQ(passed_steps, (std::vector<std::string>{"synced-staged-tree", "synced-plugins-directory"}));
}

// A no leaves nothing behind: no copy, no record, nothing to trust later.
TEST(PluginInstall, ANoInstallsNothing) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  rig.allows = false;
  // The question is asked and shown, but a no fails the change with nothing copied.
  EXPECT_EQ(rig.add(rig.url("repo")), "allow tool? [hook Stop [*]: echo one]\nERROR: not installed\n");
  EXPECT_EQ(rig.installed(), "");
  // "not found" shows discovery sees no plugin at all, not one left untrusted.
  EXPECT_EQ(rig.trust("tool"), "not found");
}

// A port nobody listens on now (a small race with other programs is accepted).
int free_loopback_port() {
  // The port is left zero, so bind lets the system pick one; getsockname reads it back, and
  // closing the socket frees it for the daemon.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when something already listens on the loopback port, i.e. a connect succeeds.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The git protocol proper, served by `git daemon` on loopback.
TEST(PluginInstall, FromAGitDaemon) {
  InstallRig rig;
  rig.plugin_repo("served/repo", "served", "echo served");
  rig.git("served/repo", {"branch", "stable"});
  const int port = free_loopback_port();
  support::ProcessSpec spec;
  spec.argv = {"git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", "--port=" + std::to_string(port),
               "--base-path=" + rig.text("served"), rig.text("served")};
  // The daemon serves the repositories under the rig's "served" directory, so "/repo" in the URL
  // names served/repo.
  auto daemon = support::ChildProcess::spawn(spec);
  ASSERT_TRUE(daemon) << daemon.error().message;
  // Polls up to 200 times at 50 ms, about ten seconds, until the daemon accepts connections.
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepts(port));
  const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/repo";
  // "stable" is a branch, so the install resolves it through the git protocol.
  EXPECT_NE(rig.add(url, "stable").find("installed served"), std::string::npos);
  // The update fetches again from the running daemon and finds the same head.
  EXPECT_EQ(rig.update(), "served already at " + rig.head("served/repo") + "\nnothing to update\n");
  (void)daemon->kill_group(std::chrono::milliseconds(0));
}

TEST(PluginInstall, RefsBranchesAndOptionLikeRefs) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const std::string first = rig.head("repo");
  rig.git("repo", {"tag", "v1"});
  rig.plugin_repo("repo", "tool", "echo two");
  // `first` is the commit before "echo two", so the install gets the old hook even though the
  // branch head moved.
  const std::string out = rig.add(rig.url("repo"), first);
  EXPECT_NE(out.find("hook Stop [*]: echo one"), std::string::npos) << out;
  EXPECT_EQ(out.find(", moving"), std::string::npos) << out;  // pinned to a commit
  // The pin is recorded in the trust store as well as left out of the report.
  EXPECT_NE(rig.read("home/plugin-trust.json").find("\"moving\": false"), std::string::npos);

  const std::string missing = rig.add(rig.url("repo"), "no-such-branch");
  EXPECT_TRUE(missing.starts_with("ERROR: checking out no-such-branch failed: ")) << missing;
  // A reference starting with '-' is refused before git sees it; the earlier pinned install stays,
  // so the listing is still "tool ".
  EXPECT_EQ(rig.add(rig.url("repo"), "--upload-pack=touch pwned"),
            "ERROR: the git reference `--upload-pack=touch pwned` begins with '-'; it would be read as an option\n");
  EXPECT_EQ(rig.installed(), "tool ");
}

TEST(PluginInstall, FromADirectoryWithoutItsGitAndLinks) {
  InstallRig rig;
  rig.plugin_repo("dir", "local-tool", "echo hi");
  // A link to a file outside the directory; the copy keeps neither it nor the `.git` directory.
  fs::create_symlink("/etc/passwd", rig.path("dir/linked"));
  EXPECT_TRUE(rig.add(rig.text("dir")).ends_with("installed local-tool into " + rig.text("home/plugins/local-tool") + "\n"));
  EXPECT_FALSE(fs::exists(rig.path("home/plugins/local-tool/.git")));
  // symlink_status checks the link itself, so a dangling link left in the copy would still count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.path("home/plugins/local-tool/linked"))));
  EXPECT_EQ(rig.update(), "copied local-tool from " + rig.text("dir") + "\nnothing to update\n");
}

// A plugin whose manifest names none is named after the source the person
// named: a directory by its own name, a repository by its last part without
// `.git`. Two such installs are two plugins, each with its trust; a
// manifest's name still wins, and an update keeps the installed name.
TEST(PluginInstall, APluginWithoutAManifestIsNamedAfterItsSource) {
  InstallRig rig;
  // None of these has a manifest at first; repos/named gets one at the next step, so its name
  // comes from the manifest.
  for (const char* dir : {"a", "b", "repos/fmt-tools.git", "repos/named", "Not_A_Name"}) {
    rig.write(std::string(dir) + "/commands/go.md", std::string("run ") + dir + "\n");
    rig.write(std::string(dir) + "/hooks/hooks.json",
              R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})");
  }
  rig.write("repos/named/plugin.json", "{\"name\":\"given\"}");
  // A trailing slash does not change the name: the directory is still named "a".
  EXPECT_EQ(rig.add(rig.text("a") + "/"),
            "allow a? [hook Stop [*]: echo hi]\ninstalled a into " + rig.text("home/plugins/a") + "\n");
  EXPECT_EQ(rig.add(rig.text("b")),
            "allow b? [hook Stop [*]: echo hi]\ninstalled b into " + rig.text("home/plugins/b") + "\n");
  for (const char* repo : {"repos/fmt-tools.git", "repos/named"}) {
    rig.git(repo, {"init", "--quiet"});
    rig.commit(repo);
  }
  // The last part of the repository path loses its ".git", giving "fmt-tools".
  EXPECT_NE(rig.add(rig.url("repos/fmt-tools.git")).find("installed fmt-tools into"), std::string::npos);
  EXPECT_NE(rig.add(rig.url("repos/named") + "/").find("installed given into"), std::string::npos);
  EXPECT_EQ(rig.installed(), "a b fmt-tools given ");
  for (const char* name : {"a", "b", "fmt-tools", "given"}) EXPECT_EQ(rig.trust(name), "trusted") << name;
  EXPECT_EQ(rig.read("home/plugins/a/commands/go.md"), "run a\n");

  // Capitals and '_' break the name rule, so the install fails before anything is asked.
  EXPECT_EQ(rig.add(rig.text("Not_A_Name")),
            "ERROR: the plugin has no manifest that names it, and `Not_A_Name`, the name of its source, is not a "
            "plugin name (1-64 lowercase letters, digits or '-'); give it a plugin.json with a \"name\"\n");

  rig.write("repos/fmt-tools.git/commands/go.md", "run it again\n");
  rig.commit("repos/fmt-tools.git");
  // The update finds the same plugin under its installed name and replaces the file contents.
  EXPECT_NE(rig.update("fmt-tools").find("updated fmt-tools to " + rig.head("repos/fmt-tools.git")), std::string::npos);
  EXPECT_EQ(rig.read("home/plugins/fmt-tools/commands/go.md"), "run it again\n");
  EXPECT_EQ(rig.installed(), "a b fmt-tools given ");
}

// A copy has no history of its own, even when the home lies in a repository.
TEST(PluginInstall, ADirectoryCopyRecordsNoRevision) {
  InstallRig rig;
  rig.plugin_repo("dir", "local-tool", "echo hi");
  // The home becomes a repository with its own head; the copy must record neither a revision nor
  // that head.
  rig.git("home", {"init", "--quiet"});
  rig.write("home/dotfile", "x");
  rig.commit("home");
  EXPECT_NE(rig.add(rig.text("dir")).find("installed local-tool"), std::string::npos);
  const std::string store = rig.read("home/plugin-trust.json");
  EXPECT_EQ(store.find("\"revision\""), std::string::npos) << store;
  EXPECT_EQ(store.find(rig.head("home")), std::string::npos) << store;
}

// An entry whose source is "./" is the checkout itself.
TEST(PluginInstall, ACatalogEntryMayBeTheCatalogItself) {
  InstallRig rig;
  fs::create_directories(rig.path("self"));
  rig.git("self", {"init", "--quiet"});
  rig.write("self/plugin.json", "{\"name\":\"whole\"}");
  // The entry's source "./" names the catalog's own checkout, which also holds the plugin
  // manifest.
  rig.write("self/.claude-plugin/marketplace.json", R"({"name":"shop","plugins":[{"name":"whole","source":"./"}]})");
  rig.commit("self");
  const std::string out = rig.add(rig.url("self"), std::nullopt, "whole");
  EXPECT_NE(out.find("installed whole into " + rig.text("home/plugins/whole")), std::string::npos) << out;
  // The whole checkout is installed, including the catalog file itself.
  EXPECT_TRUE(fs::exists(rig.path("home/plugins/whole/.claude-plugin/marketplace.json")));
}

TEST(PluginInstall, Catalogs) {
  InstallRig rig;
  rig.plugin_repo("entry-repo", "remote", "echo remote");
  fs::create_directories(rig.path("market"));
  rig.git("market", {"init", "--quiet"});
  rig.write("market/plugins/inside/plugin.json", "{\"name\":\"inside\"}");
  rig.write("market/.claude-plugin/marketplace.json",
            R"({"name":"shop","plugins":[{"name":"inside","description":"in the repo","source":"././plugins/inside"},)"
            R"({"name":"remote","source":{"url":")" + rig.url("entry-repo") + R"("}},)"
            R"({"name":"hosted","source":{"source":"github","repo":"a/b"}},)"
            R"({"name":"abs","source":"/etc"},{"name":"up","source":"../../outside"},)"
            R"({"name":"linked","source":"plugins/link"},)"
            R"({"name":"dash","source":{"url":")" + rig.url("entry-repo") + R"(","ref":"--upload-pack=touch pwned"}}]})");
  fs::create_directories(rig.path("outside"));
  rig.write("outside/plugin.json", "{\"name\":\"outside\"}");
  fs::create_directory_symlink(rig.path("outside"), rig.path("market/plugins/link"));
  rig.commit("market");
  const std::string url = rig.url("market");
  // With no entry named, the install lists the entries with a source and the one without, then
  // fails.
  EXPECT_EQ(rig.add(url), "catalog shop: inside remote abs up linked dash; unsourced: hosted\nERROR: name an entry\n");
  EXPECT_EQ(rig.add(url, std::nullopt, "hosted"),
            "ERROR: `shop` lists `hosted` but does not say where to get it; that is the catalog's bug to fix\n");
  EXPECT_EQ(rig.add(url, std::nullopt, "nobody"), "ERROR: `shop` offers no plugin named `nobody`\n");
  // A malicious catalog changes nothing.
  for (const char* bad : {"abs", "up", "linked"}) {
    const std::string out = rig.add(url, std::nullopt, bad);
    EXPECT_NE(out.find("which leaves its own directory"), std::string::npos) << bad << ": " << out;
  }
  // A reference starting with '-' given by a catalog entry is refused like one given by the
  // person.
  EXPECT_NE(rig.add(url, std::nullopt, "dash").find("begins with '-'"), std::string::npos);
  EXPECT_FALSE(fs::exists(rig.path("work/pwned")));
  // None of the refused entries left anything in the plugins directory.
  EXPECT_EQ(rig.installed(), "");

  EXPECT_NE(rig.add(url, std::nullopt, "inside").find("installed inside"), std::string::npos);
  EXPECT_NE(rig.add(url, std::nullopt, "remote").find("installed remote"), std::string::npos);
  EXPECT_EQ(rig.installed(), "inside remote ");
  // An entry installed from a catalog is recorded in the trust store as coming from a marketplace.
  EXPECT_NE(rig.read("home/plugin-trust.json").find("\"from\": \"marketplace\""), std::string::npos);
}

TEST(PluginInstall, AFailureAfterTheSwapRestoresTheOldCopy) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  ASSERT_NE(rig.add(rig.url("repo")).find("installed"), std::string::npos);
  rig.plugin_repo("repo", "tool", "echo two");
  // The store cannot be written: the record is never saved, so the new copy must not stay.
  auto store = trust_store(rig.home()).value();
  fs::remove(rig.path("home/plugin-trust.json"));
  fs::create_directories(rig.path("home/plugin-trust.json/blocker"));
  RecordingReport report;
  // Called directly with the store loaded above, without taking the lock, so the failed write is
  // the first error the install meets.
  auto added = install({rig.url("repo"), std::nullopt, std::nullopt}, rig.home(), store, report);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().one_line().starts_with("writing ")) << added.error().one_line();
  // The old hook is still there, so the new copy did not stay after the record failed to save.
  EXPECT_NE(rig.read("home/plugins/tool/hooks/hooks.json").find("echo one"), std::string::npos);
  // An update moves the new copy in first; the failed write puts the old one back.
  const auto set = discover(rig.places(), stderr);
  ASSERT_TRUE(set);
  // Same store, same blocked file: the update moves its copy in, fails to write, and must put the
  // old copy back.
  auto updated = update(std::nullopt, *set, rig.home(), store, report);
  ASSERT_FALSE(updated);
  EXPECT_NE(rig.read("home/plugins/tool/hooks/hooks.json").find("echo one"), std::string::npos);
  // With the blocking directory gone, the listing shows one plugin and no staging left beside it.
  fs::remove_all(rig.path("home/plugin-trust.json"));
  EXPECT_EQ(rig.installed(), "tool ");
}

// A fetched package is read as a workspace plugin is before anyone is asked:
// a link out of it is refused, not followed.
TEST(PluginInstall, AFetchedPackageCannotReachOutsideItself) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  rig.write("secret/SKILL.md", "---\ndescription: not yours\n---\n");
  fs::create_directories(rig.path("repo/skills"));
  // A skill directory in the package links to a directory outside the repository.
  fs::create_directory_symlink(rig.path("secret"), rig.path("repo/skills/leak"));
  rig.commit("repo");
  const std::string out = rig.add(rig.url("repo"));
  // The error comes from reading the package, before anyone is asked, so nothing is installed.
  EXPECT_TRUE(out.starts_with("ERROR: reading the plugin at ")) << out;
  EXPECT_NE(out.find("escapes the package root"), std::string::npos) << out;
  EXPECT_EQ(rig.installed(), "");
}

TEST(PluginInstall, ReplacesOnlyWhatVeskInstalled) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  // A plugin directory made by hand, with no record of an install, has the same name as the one
  // being installed.
  rig.write("home/plugins/tool/plugin.json", "{\"name\":\"tool\"}");
  rig.write("home/plugins/tool/mine.txt", "hand-made");
  const std::string out = rig.add(rig.url("repo"));
  EXPECT_TRUE(out.ends_with("ERROR: " + rig.text("home/plugins/tool") +
                            " is already there and vesk did not install it; remove it first\n"))
      << out;
  // The refusal leaves the hand-made files as they were.
  EXPECT_EQ(rig.read("home/plugins/tool/mine.txt"), "hand-made");
}

TEST(PluginInstall, RemoveOnlyWhatVeskInstalled) {
  InstallRig rig;
  rig.write("home/plugins/mine/plugin.json", "{}");
  // A workspace plugin outside the home's plugins directory.
  rig.write("work/.vesk/plugins/theirs/plugin.json", "{}");
  rig.write("elsewhere/linked/plugin.json", "{}");
  // The link sits in the plugins directory but resolves to elsewhere/linked, and that resolved
  // location is what remove reports and refuses.
  fs::create_directory_symlink(rig.path("elsewhere/linked"), rig.path("home/plugins/linked"));
  EXPECT_EQ(rig.remove("theirs"), "ERROR: `theirs` was not installed by vesk (it is at " +
                                      rig.text("work/.vesk/plugins/theirs") + "); remove it the way it got there\n");
  // A link under <home>/plugins resolves elsewhere: that directory is not ours to delete.
  EXPECT_EQ(rig.remove("linked"), "ERROR: `linked` was not installed by vesk (it is at " + rig.text("elsewhere/linked") +
                                      "); remove it the way it got there\n");
  EXPECT_TRUE(fs::exists(rig.path("elsewhere/linked/plugin.json")));
  // An empty result means nothing was reported and no error: a plain directory under the plugins
  // directory is removed even though the store holds no record of it.
  EXPECT_EQ(rig.remove("mine"), "");
  EXPECT_FALSE(fs::exists(rig.path("home/plugins/mine")));
}

// What vesk cannot read on the way is reported with the system's reason, never
// taken for an answer ("no revision", "not ours", "nothing installed").
TEST(PluginInstall, AFailureToReadIsReportedNotTakenForAnAnswer) {
  {
    SCOPED_TRACE("a git that clones but cannot name the commit");
    InstallRig rig;
    rig.plugin_repo("repo", "tool", "echo one");
    // This git fails on any `rev-parse` call and runs /usr/bin/git for everything else, so the
    // clone works but naming its commit does not.
    rig.write("bin/git", "#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = rev-parse ] && { echo 'fatal: HEAD is unreadable' >&2; "
                         "exit 128; }\ndone\nexec /usr/bin/git \"$@\"\n");
    // owner_all includes the execute bit the script needs.
    fs::permissions(rig.path("bin/git"), fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (rig.text("bin") + ":" + path).c_str(), 1);
    const std::string out = rig.add(rig.url("repo"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_NE(out.find("ERROR: reading the revision of "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(" failed: fatal: HEAD is unreadable\n")) << out;
    // A revision that cannot be read fails the install instead of being recorded as none.
    EXPECT_EQ(rig.installed(), "");
  }
  {
    SCOPED_TRACE("a catalog entry that is not there");
    InstallRig rig;
    fs::create_directories(rig.path("market"));
    rig.git("market", {"init", "--quiet"});
    rig.write("market/.claude-plugin/marketplace.json", R"({"name":"shop","plugins":[{"name":"gone","source":"./gone"}]})");
    rig.commit("market");
    // The system's reason for the missing path is kept in the error, not turned into "no such
    // plugin".
    EXPECT_EQ(rig.add(rig.url("market"), std::nullopt, "gone"),
              "ERROR: `shop` gives the path `gone`, which cannot be read: No such file or directory (os error 2)\n");
  }
  {
    SCOPED_TRACE("an installed name that cannot be resolved");
    InstallRig rig;
    rig.plugin_repo("repo", "tool", "echo one");
    fs::create_directories(rig.path("home/plugins"));
    // A link to itself: resolving it loops, and the error carries the system's ELOOP reason
    // instead of treating the name as free.
    fs::create_symlink("tool", rig.path("home/plugins/tool"));
    const std::string out = rig.add(rig.url("repo"));
    EXPECT_TRUE(out.ends_with("\nERROR: reading " + rig.text("home/plugins/tool") +
                              ": Too many levels of symbolic links (os error 40)\n"))
        << out;
  }
  {
    SCOPED_TRACE("a plugins directory that cannot be resolved");
    InstallRig rig;
    // The plugins directory is a link to itself, so clearing abandoned changes cannot even read it
    // and fails with that reason.
    fs::create_symlink("plugins", rig.path("home/plugins"));
    TrustStore store;
    auto cleared = clear_abandoned(rig.home(), store);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().one_line(),
              "reading " + rig.text("home") + "/plugins: Too many levels of symbolic links (os error 40)");
  }
}

}  // namespace
}  // namespace vesk::plugin::lifecycle
