/*
 * Drives plugin_command::run through PluginPlacesRig, which lays out home, work and user
 * directories in one temporary directory. The rig writes plugin files, captures output in an
 * open_memstream buffer and feeds typed answers from a tmpfile. The tests compare the complete
 * printed text, including escaped control characters. They follow trust as it moves from granted
 * to changed to revoked, and cover which answers confirm_executables accepts. A last group checks
 * the lines withheld_notices gives for plugins whose programs are held back.
 */
#include "cli/plugin_command.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vesk::cli::plugin_command {
namespace {

namespace fs = std::filesystem;

// What a person types, as a stream that ends after it.
std::FILE* answer_file(const std::string& answer) {
  // The answer is written and then rewound so reads start at its first byte; an empty answer reads
  // as immediate end of input.
  std::FILE* in = std::tmpfile();
  std::fputs(answer.c_str(), in);
  std::rewind(in);
  return in;
}

// A home, a workspace and a user home in one temporary directory.
class PluginPlacesRig {
 public:
  PluginPlacesRig() {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "user");
  }
  PluginPlacesRig(const PluginPlacesRig&) = delete;
  PluginPlacesRig& operator=(const PluginPlacesRig&) = delete;

  // Rebuilt on each call from base_; value() would throw if a path were rejected.
  plugins::PluginPlaces places() const {
    return plugins::PluginPlaces{paths::AbsPath::from_bytes((base_ / "home").string()).value(),
                                 paths::AbsPath::from_bytes((base_ / "work").string()).value(),
                                 (base_ / "user").string()};
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(base_ / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path path(const std::string& rel) const { return base_ / rel; }
  std::string text(const std::string& rel) const { return (base_ / rel).string(); }

  // Runs one action; gives what it printed and its error, if any.
  std::string run(const PluginAction& action, std::string answer = {}, bool terminal = false) const {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    std::FILE* in = answer_file(answer);
    // The PluginIo leaves placement null, so no placement is passed to the notes.
    auto result = plugin_command::run(action, places(), PluginIo{out, in, terminal});
    // open_memstream fills buffer and size on fclose, so the stream is closed before they are
    // read.
    std::fclose(out);
    std::fclose(in);
    std::string printed(buffer, size);
    std::free(buffer);
    // Appending the error to the printed text lets one string comparison check both.
    if (!result) printed += "ERROR: " + result.error().one_line() + "\n";
    return printed;
  }

 private:
  // tmp_ is declared before base_, so it is constructed first; base_ depends on tmp_.path() being
  // ready.
  test_support::TempDir tmp_{"vesk-plugin-cmd"};
  fs::path base_ = tmp_.path();
};

TEST(PluginCommand, ListAndShowGolden) {
  PluginPlacesRig rig;
  EXPECT_EQ(rig.run(PluginList{}), "no plugins installed\n\nvesk reads plugins from:\n  " + rig.text("home") +
                                       "/plugins\n  ~/.claude/plugins\n  " + rig.text("work") + "/.vesk/plugins\n  " +
                                       rig.text("work") + "/.claude/plugins\n");
  rig.write("work/.vesk/plugins/fmt/plugin.json",
            R"({"version":"1.2","description":"Formats \u001b[31mcode","agents":[]})");
  rig.write("work/.vesk/plugins/fmt/skills/tidy.md", "---\ndescription: tidies\n---\n");
  rig.write("work/.vesk/plugins/fmt/commands/go.md", "");
  // The server's environment is shown by variable name only, `(env: TOKEN)`, never its value.
  rig.write("work/.vesk/plugins/fmt/.mcp.json", R"({"srv":{"command":"npx","args":["srv"],"env":{"TOKEN":"t"}}})");
  // Two hooks: PreToolUse with no matcher, shown as `*`, and Notification with a matcher of two
  // spaces, an event vesk does not run.
  rig.write("work/.vesk/plugins/fmt/hooks/hooks.json",
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"./check"}]}],)"
            R"("Notification":[{"matcher":"  ","hooks":[{"type":"command","command":"notify"}]}]}})");
  // A plugin under the home directory with only a skill: listed as user scope and "runs nothing".
  rig.write("home/plugins/plain/skills/s.md", "");
  const std::string listed = rig.run(PluginList{});
  EXPECT_EQ(listed,
            "fmt (1.2) [project, not trusted]\n"
            "  Formats \\u{1b}[31mcode\n"
            "  1 skills, 1 commands, 2 hooks, 1 mcp servers\n"
            "  ! `agents` is not implemented by vesk and does nothing\n"
            "  ! 1 hook(s) bound to events vesk does not run\n"
            "  ! its programs will not run — `vesk plugin trust fmt` to allow them\n"
            "plain (no version) [user, runs nothing]\n"
            "  1 skills, 0 commands, 0 hooks, 0 mcp servers\n");
  EXPECT_EQ(rig.run(PluginShow{"fmt"}),
            "fmt [project]\nroot: " + rig.text("work/.vesk/plugins/fmt") +
                "\ntrust: not trusted\nversion: 1.2\ndescription: Formats \\u{1b}[31mcode\n"
                "\nskills:\n  fmt:tidy — tidies\n"
                "\ncommands:\n  fmt:go — \n"
                "\nmcp servers:\n  srv: npx srv (env: TOKEN)\n"
                "\nhooks:\n  Notification [  ] notify  (vesk does not run this event)\n  PreToolUse [*] ./check\n"
                "\n! `agents` is not implemented by vesk and does nothing\n");
  // Case matters in the lookup, and the failure text is the whole output.
  EXPECT_EQ(rig.run(PluginShow{"FMT"}), "ERROR: no plugin named `FMT` is installed\n");
}

TEST(PluginCommand, TrustUntrustAndChanges) {
  PluginPlacesRig rig;
  // The hook command holds a tab, which is escaped when shown and stored exactly.
  rig.write("work/.vesk/plugins/p/hooks/hooks.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo\tdone"}]}]}})");
  rig.write("work/.vesk/plugins/quiet/skills/s.md", "");
  EXPECT_EQ(rig.run(PluginTrust{"quiet"}), "`quiet` runs no programs; there is nothing to trust\n");
  // Trusting a plugin with no programs writes no trust file.
  EXPECT_FALSE(fs::exists(rig.path("home/plugin-trust.json")));
  EXPECT_EQ(rig.run(PluginTrust{"p"}),
            "trusting `p` allows it to run:\n  hook Stop [*]: echo\\tdone\n\n`p` is trusted. Adding to what it runs "
            "revokes this.\n");
  // Shown escaped, stored exactly.
  EXPECT_NE(rig.read("home/plugin-trust.json").find("\"hook Stop [*]: echo\\tdone\""), std::string::npos);
  EXPECT_TRUE(rig.run(PluginList{}).starts_with("p (no version) [project, trusted]\n"));
  // Rewriting the hook's command moves the plugin from trusted to changed without any command
  // being run.
  rig.write("work/.vesk/plugins/p/hooks/hooks.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"rm -rf ~"}]}]}})");
  EXPECT_TRUE(rig.run(PluginList{}).starts_with("p (no version) [project, changed since you trusted it]\n"));
  EXPECT_EQ(rig.run(PluginUntrust{"p"}), "`p` is no longer trusted; its programs will not run\n");
  // A second untrust finds nothing trusted and reports that nothing changed.
  EXPECT_EQ(rig.run(PluginUntrust{"p"}), "`p` was not trusted; nothing changed\n");
}

TEST(PluginCommand, ConfirmExecutablesAnswers) {
  PluginPlacesRig rig;
  // Starts with no hooks, so the first call takes the "runs no programs" path.
  plugin::ResolvedPlugin p{.name = "p", .version = {}, .description = {},
                           .root = paths::AbsPath::from_bytes("/r").value(), .skills = {}, .commands = {},
                           .hooks = {}, .mcp_servers = {}, .unimplemented = {}, .scope = plugin::PluginScope::User,
                           .native = false};
  const auto ask = [&](std::string answer, bool yes, bool terminal) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    std::FILE* in = answer_file(answer);
    auto allowed = confirm_executables(p, yes, PluginIo{out, in, terminal});
    std::fclose(out);
    std::fclose(in);
    std::string printed(buffer, size);
    std::free(buffer);
    // value() throws if confirm_executables failed; to_string gives "1" for allowed and "0" for
    // refused.
    return std::to_string(allowed.value()) + ":" + printed;
  };
  EXPECT_EQ(ask("", false, false), "1:`p` runs no programs.\n");
  // The hook command carries an ESC sequence, which must come out escaped in the prompt.
  p.hooks.push_back(plugin::ResolvedHook{"p", plugin::HookEvent::parse("Stop"), "say\x1b[2Jhi", "", p.root, {}});
  const std::string shown = "`p` would run:\n  hook Stop [*]: say\\u{1b}[2Jhi\n";
  EXPECT_EQ(ask("", true, false), "1:" + shown + "(--yes)\n");
  // Without a terminal, a typed "y" is never read and the answer is refused.
  EXPECT_EQ(ask("y", false, false),
            "0:" + shown + "not a terminal, so there is nobody to ask — pass --yes to allow them\n");
  // Allowing answers, including surrounding white space that trimming removes.
  for (const char* allow : {"y\n", " Y ", "yes\n"}) EXPECT_TRUE(ask(allow, false, true).starts_with("1:")) << allow;
  // Case-sensitive refusals, plus an empty line and no input at all.
  for (const char* refuse : {"YES\n", "Yes", "n\n", "\n", ""}) EXPECT_TRUE(ask(refuse, false, true).starts_with("0:")) << refuse;
}

}  // namespace
}  // namespace vesk::cli::plugin_command

namespace vesk::cli::plugins {
namespace {

// Each plugin's line, what changed in it (a command line, else the files
// its programs run), and the commands to review and allow it, by name.
TEST(WithheldNotices, EachPluginWithWhatChangedAndItsReviewLine) {
  // No withheld plugins give no lines.
  EXPECT_TRUE(withheld_notices({}).empty());
  const auto root = paths::AbsPath::from_bytes("/w/p").value();
  // From the expected notices, the fifth field lists changed program files and the sixth changed
  // command lines.
  const std::vector<plugin::Withheld> withheld = {
      {"a", root, {"hook Stop [*]: x"}, plugin::Trust::NotTrusted},
      {"b", root, {"mcp s: c", "hook Stop [*]: y"}, plugin::Trust::Changed, {}, {"mcp s: c"}},
      {"c", root, {"hook Stop [*]: sh /w/c.sh"}, plugin::Trust::Changed, {"/w/c.sh"}}};
  EXPECT_EQ(
      withheld_notices(withheld),
      (std::vector<std::string>{"vesk: plugin `a` is not trusted — its 1 program(s) will not run",
                                "vesk: review with `vesk plugin show a`, allow with `vesk plugin trust a`",
                                "vesk: plugin `b` is changed since you trusted it — its 2 program(s) will not run",
                                "vesk: a command changed since you trusted `b`: mcp s: c",
                                "vesk: review with `vesk plugin show b`, allow with `vesk plugin trust b`",
                                "vesk: plugin `c` is changed since you trusted it — its 1 program(s) will not run",
                                "vesk: /w/c.sh changed since you trusted `c`",
                                "vesk: review with `vesk plugin show c`, allow with `vesk plugin trust c`"}));
  // With the second argument true, five lines come back instead of eight.
  EXPECT_EQ(withheld_notices(withheld, true).size(), 5u);
}

// The other agent's install record names its plugins with any text it likes.
TEST(WithheldNotices, ANameFromOutsideIsEscaped) {
  const auto root = paths::AbsPath::from_bytes("/w/p").value();
  const std::vector<plugin::Withheld> withheld = {
      {"x\x1b]0;PWNED\x07y", root, {"hook Stop [*]: x"}, plugin::Trust::NotTrusted}};
  EXPECT_EQ(withheld_notices(withheld).front(),
            "vesk: plugin `x\\u{1b}]0;PWNED\\u{7}y` is not trusted — its 1 program(s) will not run");
}

}  // namespace
}  // namespace vesk::cli::plugins
