/*
 * Checks the exact words that `vesk plugin add`, `list` and `update` print. Each action runs
 * through `plugin_command::run`, with its output caught in memory and an empty temporary file as
 * input. One git plugin goes through an install, an update with nothing new, and an update whose
 * hook changed. Then a plugin copied from a directory is installed and updated. Last come two
 * catalogs, one with two listed entries and one with a single entry.
 */
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/plugin_command.hpp"
#include "plugin/test_plugin_repos.hpp"

namespace vesk::cli::plugin_command {
namespace {

namespace fs = std::filesystem;

// A program home and git repositories in one temporary directory, each
// change run as the `plugin` command runs it.
class InstallRig : public vesk::plugin::testing::PluginRepos {
 public:
  // Any error is added as a final `ERROR:` line, so each run compares as one whole string.
  std::string run(const PluginAction& action) const {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    // Input is an empty file, so any prompt that reads from it finds end of file at once.
    std::FILE* in = std::tmpfile();
    plugins::PluginPlaces places{home(), work(), std::nullopt};
    auto result = plugin_command::run(action, places, PluginIo{out, in, false});
    // `open_memstream` sets `buffer` and `size` only on flush or close, so the stream is closed
    // before they are read. The buffer is allocated by `malloc`, hence `std::free`.
    std::fclose(out);
    std::fclose(in);
    std::string printed(buffer, size);
    std::free(buffer);
    if (!result) printed += "ERROR: " + result.error().one_line() + "\n";
    return printed;
  }
};

PluginAdd add(std::string source, std::optional<std::string> ref = std::nullopt,
              std::optional<std::string> plugin = std::nullopt) {
  // The trailing `true` is `yes`. That is why the expected text below has a `(--yes)` line after
  // the listing.
  return PluginAdd{std::move(source), std::move(ref), std::move(plugin), true};
}

// The words of `plugin add` and `update` around the lifecycle's steps (the
// steps themselves are the plugin component's to test).
TEST(PluginInstallWords, AddUpdateAndACatalogAsPrinted) {
  InstallRig rig;
  rig.plugin_repo("repo", "tool", "echo one");
  const std::string url = rig.url("repo");
  EXPECT_EQ(rig.run(add(url)),
            "`tool` would run:\n  hook Stop [*]: echo one\n(--yes)\ninstalled `tool` into " + rig.text("home/plugins/tool") +
                "\nnote: this source can point somewhere else later — `vesk plugin update` will ask again if what it "
                "runs changes\n");
  EXPECT_TRUE(rig.run(PluginList{}).starts_with("tool (no version) [user, trusted]\n"));
  // With no name, the update reports `tool`, the only installed plugin, as current and then prints
  // `nothing to update`.
  EXPECT_EQ(rig.run(PluginUpdate{}), "`tool` is already at " + rig.head("repo") + "\nnothing to update\n");
  // A new commit changes the hook's command. The next update therefore reports the new revision
  // and withdraws trust.
  rig.plugin_repo("repo", "tool", "echo two");
  EXPECT_EQ(rig.run(PluginUpdate{"tool"}), "updated `tool` to " + rig.head("repo") +
                                               "\n  what it runs changed, so it is no longer trusted:\n"
                                               "    hook Stop [*]: echo two\n  `vesk plugin trust tool` to allow it again\n");

  rig.plugin_repo("dir", "local-tool", "echo hi");
  // Since the output ends at the `installed` line, a plugin copied from a directory gets no note
  // about the source moving.
  EXPECT_TRUE(rig.run(add(rig.text("dir"))).ends_with("installed `local-tool` into " + rig.text("home/plugins/local-tool") + "\n"));
  EXPECT_EQ(rig.run(PluginUpdate{"local-tool"}),
            "`local-tool` was copied from a directory, so there is nothing to "
            "fetch — `vesk plugin add " +
                rig.text("dir") + "` copies it again as it is now\n");

  fs::create_directories(rig.path("market"));
  rig.git("market", {"init", "--quiet"});
  rig.write("market/plugins/inside/plugin.json", "{\"name\":\"inside\"}");
  // This catalog has three entries: a relative source, `/etc`, and a `github` object. The expected
  // output lists the first two and marks `hosted` as having no usable source.
  rig.write("market/.claude-plugin/marketplace.json",
            R"({"name":"shop","plugins":[{"name":"inside","description":"in the repo","source":"./plugins/inside"},)"
            R"({"name":"abs","source":"/etc"},{"name":"hosted","source":{"source":"github","repo":"a/b"}}]})");
  rig.commit("market");
  EXPECT_EQ(rig.run(add(rig.url("market"))), "`shop` is a catalog of 2 plugins:\n  inside — in the repo\n  abs — \n"
                                             "  ! hosted — listed with no usable source, so vesk cannot install it\n"
                                             "ERROR: name one with --plugin <name>\n");

  // This catalog has just one usable entry, which checks the singular `1 plugin` with no `s`.
  rig.write(
      "market/.claude-plugin/marketplace.json",
      R"({"name":"stall","plugins":[{"name":"inside","source":"./plugins/inside"},{"name":"hosted","source":{"source":"github","repo":"a/b"}}]})");
  rig.commit("market");
  EXPECT_TRUE(rig.run(add(rig.url("market"))).starts_with("`stall` is a catalog of 1 plugin:\n  inside — \n"));
}

}  // namespace
}  // namespace vesk::cli::plugin_command
