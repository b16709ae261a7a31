#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/plugin_command.hpp"
#include "plugin/staging.hpp"
#include "support/process.hpp"
#include "support/stop_point.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli::plugin_command {
namespace {

namespace fs = std::filesystem;

// A program home and git repositories in one temporary directory.
class InstallRig {
 public:
  InstallRig() {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
  }
  InstallRig(const InstallRig&) = delete;
  InstallRig& operator=(const InstallRig&) = delete;

  fs::path path(const std::string& rel) const { return base_ / rel; }
  std::string text(const std::string& rel) const { return (base_ / rel).string(); }
  std::string url(const std::string& repo) const { return "file://" + text(repo); }

  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(base_ / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // git in `repo`, failing the test when it fails.
  std::string git(const std::string& repo, std::vector<std::string> args) const {
    support::ProcessSpec spec;
    spec.argv = {"git", "-C", text(repo), "-c", "user.name=t", "-c", "user.email=t@e", "-c", "init.defaultBranch=main",
                 "-c", "commit.gpgsign=false"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = support::run(std::move(spec), "", {});
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err.bytes : ran.error().message);
    return ran ? ran->out.bytes : "";
  }
  // A repository holding one plugin whose Stop hook runs `command`.
  void plugin_repo(const std::string& repo, const std::string& name, const std::string& command) const {
    fs::create_directories(base_ / repo);
    if (!fs::exists(base_ / repo / ".git")) git(repo, {"init", "--quiet"});
    write(repo + "/plugin.json", "{\"name\":\"" + name + "\"}");
    write(repo + "/hooks/hooks.json",
          R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" + command + R"("}]}]}})");
    commit(repo);
  }
  void commit(const std::string& repo) const {
    git(repo, {"add", "-A"});
    git(repo, {"commit", "--quiet", "-m", "change"});
  }
  std::string head(const std::string& repo) const {
    std::string out = git(repo, {"rev-parse", "HEAD"});
    return out.substr(0, out.find('\n'));
  }

  std::string run(const PluginAction& action) const {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    std::FILE* in = std::tmpfile();
    plugins::PluginPlaces places{paths::AbsPath::from_bytes(text("home")).value(),
                                 paths::AbsPath::from_bytes(text("work")).value(), std::nullopt};
    auto result = plugin_command::run(action, places, PluginIo{out, in, false});
    std::fclose(out);
    std::fclose(in);
    std::string printed(buffer, size);
    std::free(buffer);
    if (!result) printed += "ERROR: " + result.error().one_line() + "\n";
    return printed;
  }

  // What <home>/plugins holds, and no staging left beside it.
  std::string installed() const {
    std::string out;
    for (const auto& entry : fs::directory_iterator(base_ / "home")) {
      const std::string name = entry.path().filename().string();
      const bool ours = name == "plugins" || name == "plugin-trust.json" || name == "plugin-trust.json.lock";
      if (!ours) out += "stray:" + name + " ";
    }
    if (!fs::exists(base_ / "home/plugins")) return out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_ / "home/plugins")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + " ";
    return out;
  }

 private:
  test_support::TempDir tmp_{"vesk-plugin-install"};
  fs::path base_ = tmp_.path();
};

PluginAdd add(std::string source, std::optional<std::string> ref = std::nullopt,
              std::optional<std::string> plugin = std::nullopt) {
  return PluginAdd{std::move(source), std::move(ref), std::move(plugin), true};
}

TEST(PluginInstall, FromGitThenReAddAndUpdate) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const std::string url = rig.url("repo");
  EXPECT_EQ(rig.run(add(url)),
            "`tool` would run:\n  hook Stop [*]: echo one\n(--yes)\ninstalled `tool` into " + rig.text("home/plugins/tool") +
                "\nnote: this source can point somewhere else later — `vesk plugin update` will ask again if what it "
                "runs changes\n");
  EXPECT_EQ(rig.installed(), "tool ");
  EXPECT_TRUE(rig.run(PluginList{}).starts_with("tool (no version) [user, trusted]\n"));

  // Re-adding replaces the copy vesk installed, leaving no trace of the old one.
  EXPECT_TRUE(rig.run(add(url)).find("installed `tool`") != std::string::npos);
  EXPECT_EQ(rig.installed(), "tool ");

  EXPECT_EQ(rig.run(PluginUpdate{}), "`tool` is already at " + rig.head("repo") + "\nnothing to update\n");
  rig.plugin_repo("repo", "tool", "echo two");
  EXPECT_EQ(rig.run(PluginUpdate{"tool"}), "updated `tool` to " + rig.head("repo") +
                                               "\n  what it runs changed, so it is no longer trusted:\n"
                                               "    hook Stop [*]: echo two\n  `vesk plugin trust tool` to allow it again\n");
  EXPECT_TRUE(rig.run(PluginList{}).starts_with("tool (no version) [user, changed since you trusted it]\n"));
  EXPECT_EQ(rig.installed(), "tool ");
}

// The steps of a change in the order they were passed, as the stop points
// name them.
std::vector<std::string> passed_steps;
void note_step(std::string_view step) { passed_steps.emplace_back(step); }

// A power cut after the change said it was done must not leave the plugin
// empty or its old copy back: the staged files are synced before anything
// names them or moves them into place, and the directory they were moved
// into before the change is done (for an update, before the store names the
// new revision).
TEST(PluginInstall, TheStagedTreeIsSyncedBeforeTheSwapAndItsDirectoryAfter) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  support::set_stop_hook(note_step);
  passed_steps.clear();
  EXPECT_TRUE(rig.run(add(rig.url("repo"))).find("installed `tool`") != std::string::npos);
  EXPECT_EQ(passed_steps,
            (std::vector<std::string>{"synced-staged-tree", "staged", "trusted", "synced-plugins-directory", "installed"}));
  rig.plugin_repo("repo", "tool", "echo two");
  passed_steps.clear();
  EXPECT_TRUE(rig.run(PluginUpdate{"tool"}).starts_with("updated `tool`"));
  EXPECT_EQ(passed_steps, (std::vector<std::string>{"synced-staged-tree", "synced-plugins-directory"}));
  support::set_stop_hook(nullptr);
}

// A port nobody listens on now (a small race with other programs is accepted).
int free_loopback_port() {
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
  auto daemon = support::ChildProcess::spawn(spec);
  ASSERT_TRUE(daemon) << daemon.error().message;
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepts(port));
  const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/repo";
  EXPECT_TRUE(rig.run(add(url, "stable")).find("installed `served`") != std::string::npos);
  EXPECT_EQ(rig.run(PluginUpdate{}), "`served` is already at " + rig.head("served/repo") + "\nnothing to update\n");
  (void)daemon->kill_group(std::chrono::milliseconds(0));
}

TEST(PluginInstall, RefsBranchesAndOptionLikeRefs) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const std::string first = rig.head("repo");
  rig.git("repo", {"tag", "v1"});
  rig.plugin_repo("repo", "tool", "echo two");
  const std::string out = rig.run(add(rig.url("repo"), first));
  EXPECT_TRUE(out.find("hook Stop [*]: echo one") != std::string::npos) << out;
  EXPECT_EQ(out.find("note:"), std::string::npos);  // pinned to a commit
  EXPECT_TRUE(rig.read("home/plugin-trust.json").find("\"moving\": false") != std::string::npos);

  const std::string missing = rig.run(add(rig.url("repo"), "no-such-branch"));
  EXPECT_TRUE(missing.starts_with("ERROR: checking out no-such-branch failed: ")) << missing;
  EXPECT_EQ(rig.run(add(rig.url("repo"), "--upload-pack=touch pwned")),
            "ERROR: the git reference `--upload-pack=touch pwned` begins with '-'; it would be read as an option\n");
  EXPECT_EQ(rig.installed(), "tool ");
}

TEST(PluginInstall, FromADirectoryWithoutItsGitAndLinks) {
  InstallRig rig;
  rig.plugin_repo("dir", "local-tool", "echo hi");
  fs::create_symlink("/etc/passwd", rig.path("dir/linked"));
  EXPECT_TRUE(rig.run(add(rig.text("dir"))).ends_with("installed `local-tool` into " + rig.text("home/plugins/local-tool") + "\n"));
  EXPECT_FALSE(fs::exists(rig.path("home/plugins/local-tool/.git")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.path("home/plugins/local-tool/linked"))));
  EXPECT_EQ(rig.run(PluginUpdate{}), "`local-tool` was installed from a directory; nothing to fetch\nnothing to update\n");
}

// A copy has no history of its own, even when the home lies in a repository.
TEST(PluginInstall, ADirectoryCopyRecordsNoRevision) {
  InstallRig rig;
  rig.plugin_repo("dir", "local-tool", "echo hi");
  rig.git("home", {"init", "--quiet"});
  rig.write("home/dotfile", "x");
  rig.commit("home");
  EXPECT_TRUE(rig.run(add(rig.text("dir"))).find("installed `local-tool`") != std::string::npos);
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
  rig.write("self/.claude-plugin/marketplace.json", R"({"name":"shop","plugins":[{"name":"whole","source":"./"}]})");
  rig.commit("self");
  const std::string out = rig.run(add(rig.url("self"), std::nullopt, "whole"));
  EXPECT_TRUE(out.find("installed `whole` into " + rig.text("home/plugins/whole")) != std::string::npos) << out;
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
  EXPECT_EQ(rig.run(add(url)), "`shop` is a catalog of 6 plugins:\n  inside — in the repo\n  remote — \n  abs — \n"
                               "  up — \n  linked — \n  dash — \n"
                               "  ! hosted — listed with no usable source, so vesk cannot install it\n"
                               "ERROR: name one with --plugin <name>\n");
  EXPECT_EQ(rig.run(add(url, std::nullopt, "hosted")),
            "ERROR: `shop` lists `hosted` but does not say where to get it; that is the catalog's bug to fix\n");
  EXPECT_EQ(rig.run(add(url, std::nullopt, "nobody")), "ERROR: `shop` offers no plugin named `nobody`\n");
  // A malicious catalog changes nothing.
  for (const char* bad : {"abs", "up", "linked"}) {
    const std::string out = rig.run(add(url, std::nullopt, bad));
    EXPECT_TRUE(out.find("which leaves its own directory") != std::string::npos) << bad << ": " << out;
  }
  EXPECT_TRUE(rig.run(add(url, std::nullopt, "dash")).find("begins with '-'") != std::string::npos);
  EXPECT_FALSE(fs::exists(rig.path("work/pwned")));
  EXPECT_EQ(rig.installed(), "");

  EXPECT_TRUE(rig.run(add(url, std::nullopt, "inside")).find("installed `inside`") != std::string::npos);
  EXPECT_TRUE(rig.run(add(url, std::nullopt, "remote")).find("installed `remote`") != std::string::npos);
  EXPECT_EQ(rig.installed(), "inside remote ");
  EXPECT_TRUE(rig.read("home/plugin-trust.json").find("\"from\": \"marketplace\"") != std::string::npos);
}

TEST(PluginInstall, AFailureAfterTheSwapRestoresTheOldCopy) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  ASSERT_TRUE(rig.run(add(rig.url("repo"))).find("installed") != std::string::npos);
  rig.plugin_repo("repo", "tool", "echo two");
  // The store cannot be written: the record is never saved, so the new copy must not stay.
  auto store = plugins::trust_store(paths::AbsPath::from_bytes(rig.text("home")).value()).value();
  fs::remove(rig.path("home/plugin-trust.json"));
  fs::create_directories(rig.path("home/plugin-trust.json/blocker"));
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  auto added = add_plugin(add(rig.url("repo")), paths::AbsPath::from_bytes(rig.text("home")).value(), store,
                          PluginIo{out, stdin, false});
  std::fclose(out);
  std::free(buffer);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().one_line().starts_with("writing ")) << added.error().one_line();
  EXPECT_TRUE(rig.read("home/plugins/tool/hooks/hooks.json").find("echo one") != std::string::npos);
  // An update moves the new copy in first; the failed write puts the old one back.
  const auto home = paths::AbsPath::from_bytes(rig.text("home")).value();
  const auto set = plugins::discover({home, paths::AbsPath::from_bytes(rig.text("work")).value(), std::nullopt}, stderr);
  ASSERT_TRUE(set);
  out = ::open_memstream(&buffer, &size);
  auto updated = update_plugins(std::nullopt, *set, home, store, PluginIo{out, stdin, false});
  std::fclose(out);
  std::free(buffer);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(rig.read("home/plugins/tool/hooks/hooks.json").find("echo one") != std::string::npos);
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
  fs::create_directory_symlink(rig.path("secret"), rig.path("repo/skills/leak"));
  rig.commit("repo");
  const std::string out = rig.run(add(rig.url("repo")));
  EXPECT_TRUE(out.starts_with("ERROR: reading the plugin at ")) << out;
  EXPECT_TRUE(out.find("escapes the package root") != std::string::npos) << out;
  EXPECT_EQ(rig.installed(), "");
}

TEST(PluginInstall, ReplacesOnlyWhatVeskInstalled) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  rig.write("home/plugins/tool/plugin.json", "{\"name\":\"tool\"}");
  rig.write("home/plugins/tool/mine.txt", "hand-made");
  const std::string out = rig.run(add(rig.url("repo")));
  EXPECT_TRUE(out.ends_with("ERROR: " + rig.text("home/plugins/tool") +
                            " is already there and vesk did not install it; remove it first\n"))
      << out;
  EXPECT_EQ(rig.read("home/plugins/tool/mine.txt"), "hand-made");
}

// What vesk cannot read on the way is reported with the system's reason, never
// taken for an answer ("no revision", "not ours", "nothing installed").
TEST(PluginInstall, AFailureToReadIsReportedNotTakenForAnAnswer) {
  {
    SCOPED_TRACE("a git that clones but cannot name the commit");
    InstallRig rig;
    rig.plugin_repo("repo", "tool", "echo one");
    rig.write("bin/git", "#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = rev-parse ] && { echo 'fatal: HEAD is unreadable' >&2; "
                         "exit 128; }\ndone\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(rig.path("bin/git"), fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (rig.text("bin") + ":" + path).c_str(), 1);
    const std::string out = rig.run(add(rig.url("repo")));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(out.find("ERROR: reading the revision of ") != std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(" failed: fatal: HEAD is unreadable\n")) << out;
    EXPECT_EQ(rig.installed(), "");
  }
  {
    SCOPED_TRACE("a catalog entry that is not there");
    InstallRig rig;
    fs::create_directories(rig.path("market"));
    rig.git("market", {"init", "--quiet"});
    rig.write("market/.claude-plugin/marketplace.json", R"({"name":"shop","plugins":[{"name":"gone","source":"./gone"}]})");
    rig.commit("market");
    EXPECT_EQ(rig.run(add(rig.url("market"), std::nullopt, "gone")),
              "ERROR: `shop` gives the path `gone`, which cannot be read: No such file or directory (os error 2)\n");
  }
  {
    SCOPED_TRACE("an installed name that cannot be resolved");
    InstallRig rig;
    rig.plugin_repo("repo", "tool", "echo one");
    fs::create_directories(rig.path("home/plugins"));
    fs::create_symlink("tool", rig.path("home/plugins/tool"));
    const std::string out = rig.run(add(rig.url("repo")));
    EXPECT_TRUE(out.ends_with("\nERROR: reading " + rig.text("home/plugins/tool") +
                              ": Too many levels of symbolic links (os error 40)\n"))
        << out;
  }
  {
    SCOPED_TRACE("a plugins directory that cannot be resolved");
    InstallRig rig;
    fs::create_symlink("plugins", rig.path("home/plugins"));
    const auto home = paths::AbsPath::from_bytes(rig.text("home")).value();
    plugin::TrustStore store;
    auto cleared = plugin::lifecycle::clear_abandoned(home, store);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().one_line(),
              "reading " + rig.text("home") + "/plugins: Too many levels of symbolic links (os error 40)");
  }
}

}  // namespace
}  // namespace vesk::cli::plugin_command
