/*
 * Tests the `vesk mcp` commands and the interface handles against real files in a temporary
 * directory holding `home` and `work`. Output is captured with `open_memstream`, and typed answers
 * are fed with `fmemopen`. The cases cover which answers to the sign-in offer lead to a sign-in,
 * the picker rows and handles that must print nothing, the relative-path and root-file messages of
 * `add` and `list`, and how `pairs` splits and trims.
 */
#include "cli/mcp_command.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "credentials/vendor_auth.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli::mcp_command {
namespace {

namespace fs = std::filesystem;

// Counts every call, so a test can assert that no sign-in ever reached the UI.
class SilentLoginUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view) override { ++calls; }
  void show_device_code(std::string_view, std::string_view) override { ++calls; }
  void notice(std::string_view) override { ++calls; }
  int calls = 0;
};

class McpAddOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
  }
  // The third member is left empty.
  plugins::PluginPlaces places() const {
    return {paths::AbsPath::from_bytes((root_ / "home").native()).value(),
            paths::AbsPath::from_bytes((root_ / "work").native()).value(), std::nullopt};
  }

  // Runs `add` of a remote server on a terminal that answers `answer`.
  std::string add_answering(const std::string& answer) {
    char* printed = nullptr;
    std::size_t size = 0;
    // The stream's buffer and size are only up to date after a flush or close, so `printed` is
    // read only after `fclose(out)`.
    std::FILE* out = ::open_memstream(&printed, &size);
    std::string typed = answer + "\n";
    // `typed` must outlive `in`, which reads its bytes in place; `in` is closed before `typed`
    // goes out of scope.
    std::FILE* in = ::fmemopen(typed.data(), typed.size(), "r");
    // The fourth member gives a silent UI, so a sign-in attempt never touches the real terminal.
    McpIo io{out, in, true, [] { return std::make_shared<SilentLoginUi>(); }};
    McpAddArgs args;
    args.name = "s";
    args.url = "http://127.0.0.1:1/mcp";  // nothing listens: the sign-in fails at once
    args.transport = McpTransportArg::http;
    // Removing the file makes every call a fresh add rather than an `already_there` error.
    fs::remove(root_ / "home/.mcp.json");
    auto done = run(McpAction{args}, places(), io);
    EXPECT_TRUE(done.has_value()) << "a failed or declined sign-in still leaves the server added";
    std::fclose(in);
    std::fclose(out);
    std::string text(printed, size);
    std::free(printed);
    return text;
  }

  test_support::TempDir tmp_{"vesk-mcp-offer"};
  fs::path root_ = tmp_.path();
};

TEST_F(McpAddOffer, EmptyYAndYesSignInAnythingElseSkips) {
  const std::string added = "added `s` in " + (root_ / "home/.mcp.json").string() + "\n  http http://127.0.0.1:1/mcp\n"
                            "\nsign in to `s` now? [Y/n] ";
  const std::string failed =
      "could not sign in: `s` published no OAuth metadata at "
      "http://127.0.0.1:1/.well-known/oauth-protected-resource/mcp or "
      "http://127.0.0.1:1/.well-known/oauth-protected-resource, so vesk cannot tell where to sign in\n"
      "the server is configured; retry with `vesk mcp login s`\n";
  const std::string skipped = "skipped — `vesk mcp login s` when you want to\n";
  struct Case {
    std::string answer;
    bool signs_in;
  } cases[] = {{"", true}, {"  ", true}, {"y", true}, {"Y", true}, {" yes ", true},
               {"Yes", false}, {"YES", false}, {"n", false}};
  for (const auto& c : cases) {
    // Each answer yields the same added text followed by either the failed sign-in (nothing
    // listens on the URL) or the skip line.
    EXPECT_EQ(add_answering(c.answer), added + (c.signs_in ? failed : skipped)) << "answer: '" << c.answer << "'";
  }
}

// The interface's MCP picker: rows from the same discovery `vesk mcp list`
// uses, and handles that change the files but print nothing, since the
// interface owns the terminal.
TEST_F(McpAddOffer, PickerRowsAndHandlesFollowTheFilesSilently) {
  char* printed = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&printed, &size);
  // No input and no terminal, so the remote add neither prompts nor signs in.
  McpIo io{out, nullptr, false, nullptr};
  McpAddArgs local;
  local.name = "fs";
  local.command = {"prog", "--root", "/tmp"};
  McpAddArgs remote;
  remote.name = "api";
  remote.url = "http://127.0.0.1:1/mcp";  // nothing listens: a sign-in fails at once
  remote.transport = McpTransportArg::http;
  remote.no_login = true;
  McpAddArgs held = local;
  held.name = "here";
  held.scope = McpScope::project;
  // Adds a local and a remote server to the home file and a project copy of the local one, which
  // lands under the untrusted workspace plugin.
  for (const auto& args : {local, remote, held}) ASSERT_TRUE(run(McpAction{args}, places(), io).has_value());
  std::fclose(out);
  std::free(printed);

  // A token stored for `api` as its sign-in stores it.
  const auto home = mcp::auth::AuthHome::of(places().home);
  auto auth = mcp::auth::ServerAuth::create(home, "api", "http://127.0.0.1:1/mcp");
  ASSERT_TRUE(auth.has_value());
  credentials::VendorAuthStore store(home.dir);
  // With a saved token, `api` shows as signed in in the rows below.
  ASSERT_TRUE(store.save_account((*auth)->store(), std::nullopt,
                                 credentials::AuthFile::from_tokens(credentials::AuthMode::oidc,
                                                                    {"t", std::nullopt, std::nullopt, std::nullopt,
                                                                     std::nullopt})));

  using Row = tui::McpServerStatus;
  // Row fields in order: name, plugin, description, remote, signed in, trusted, enabled; `here` is
  // untrusted because the workspace was never trusted.
  const std::vector<Row> rows = {
      {"api", "local", "http http://127.0.0.1:1/mcp", true, true, true, true},
      {"fs", "local", "prog --root /tmp", false, false, true, true},
      {"here", "workspace", "prog --root /tmp", false, false, false, true},
  };
  EXPECT_EQ(statuses(places()).value(), rows);

  const auto manager = manage(places());
  const auto signer = sign_in(places());
  auto ui = std::make_shared<SilentLoginUi>();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both stdout and stderr are captured across these calls to prove the handles print nothing.
  const auto disabled = manager->set_disabled("fs", true);
  const auto removed = manager->remove("api");
  const auto refused = manager->remove("nope");
  const auto fresh = manager->refresh();
  const auto local_sign_in = signer->sign_in("fs", ui, {});
  // An unknown name fails in discovery lookup before any sign-in starts.
  const auto remote_sign_in = signer->sign_in("here-not", ui, {});
  const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "");

  EXPECT_TRUE(disabled.has_value());
  EXPECT_TRUE(removed.has_value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("no server named `nope` was configured by `vesk mcp add`")) << refused.error();
  // After disabling `fs` and removing `api`, a refresh shows `fs` disabled and `here` unchanged.
  Row off = rows[1];
  off.enabled = false;
  EXPECT_EQ(fresh.value(), (std::vector<Row>{off, rows[2]}));
  EXPECT_EQ(local_sign_in.error(), "`fs` is a program on this machine, not a remote server — there is nothing to sign in to");
  EXPECT_EQ(remote_sign_in.error(), "no MCP server named `here-not` is configured");
  // Neither sign-in got as far as the UI, since both failed while resolving credentials.
  EXPECT_EQ(ui->calls, 0);
}

// A command with a relative path runs in the directory of its file, which
// `add` names with where each path leads; one without says nothing more, and a
// package name is not a path however many slashes it has.
// `list` says that a `.mcp.json` at the project's root is not read, and where
// a project's servers go instead.
TEST_F(McpAddOffer, AddSaysWhereARelativePathLeadsAndListOfTheRootFile) {
  fs::create_directories(root_ / "work/.vesk/tools");
  // Creating calc.py makes `tools/calc.py` exist, so its line has no "(not there now)".
  std::ofstream(root_ / "work/.vesk/tools/calc.py") << "";
  // Runs one action and returns everything it printed, failing the test if the action failed.
  const auto said = [&](McpAction action) {
    char* printed = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&printed, &size);
    McpIo io{out, nullptr, false, nullptr};
    auto done = run(action, places(), io);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    std::fclose(out);
    std::string text(printed, size);
    std::free(printed);
    return text;
  };
  const std::string vesk_dir = (root_ / "work/.vesk").string();
  const std::string trust =
      "\nthis is in the project, so vesk will not run it until it is trusted:\n  vesk plugin trust workspace\n";
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"calc",
       {"python3", "tools/calc.py", "--db", "./data/x.db"},
       "\nthe command runs in " + vesk_dir + ", so:\n  `tools/calc.py` is " + vesk_dir +
           "/tools/calc.py\n  `./data/x.db` is " + vesk_dir + "/data/x.db (not there now)\n"},
      {"script",
       {"./serve", "-c", "echo a/b; true"},
       "\nthe command runs in " + vesk_dir + ", so:\n  `./serve` is " + vesk_dir + "/serve (not there now)\n"},
      {"here",
       {"npx", "-y", "@modelcontextprotocol/server-filesystem", ".", "../shared"},
       "\nthe command runs in " + vesk_dir + ", so:\n  `.` is " + vesk_dir + "\n  `../shared` is " +
           (root_ / "work/shared").string() + " (not there now)\n"},
      // An option's value is read alone; a file still to be made in a
      // directory there is named where it will be.
      {"option",
       {"python3", "-m", "calc", "--db=tools/new.db"},
       "\nthe command runs in " + vesk_dir + ", so:\n  `tools/new.db` is " + vesk_dir +
           "/tools/new.db (not there now)\n"},
      {"plain", {"uvx", "some-server", "--root", "/srv", "--url=http://x/y"}, ""},
      // Package names are not paths, slashes and all: the README's example
      // and those of `mcp add --help`.
      {"files", {"npx", "-y", "@modelcontextprotocol/server-filesystem", "/home/someone/notes"}, ""},
      {"postgres", {"npx", "-y", "@modelcontextprotocol/server-postgres"}, ""},
      {"github", {"npx", "-y", "@modelcontextprotocol/server-github"}, ""},
      {"xcode", {"xcrun", "mcpbridge"}, ""},
      {"repo", {"uvx", "--from", "git+https://example.com/a/b", "owner/repo", "data/x.db", "server.py"}, ""},
  };
  for (const auto& c : cases) {
    McpAddArgs args;
    args.name = c.name;
    args.command = c.command;
    args.scope = McpScope::project;
    const std::string text = said(McpAction{args});
    const std::string head = "added `" + c.name + "` in " + vesk_dir + "/.mcp.json\n";
    ASSERT_TRUE(text.starts_with(head)) << text;
    // Everything after the head and the describe line must be the path explanation, if any,
    // followed by the trust warning every project add prints.
    EXPECT_EQ(text.substr(text.find('\n', head.size()) + 1), c.told + trust) << c.name;
  }

  const std::string root_file = (root_ / "work/.mcp.json").string();
  const std::string not_read =
      "\n" + root_file + " is not read: vesk reads a project's servers from " + vesk_dir +
      "/.mcp.json\n  (`vesk mcp add --scope project <name> -- <program> [args...]` writes there)\n";
  // Without a root `.mcp.json`, `list` says nothing about it.
  EXPECT_EQ(said(McpAction{McpList{}}).find(" is not read"), std::string::npos);
  std::ofstream(root_file) << R"({"mcpServers":{"other":{"command":"x"}}})";
  EXPECT_TRUE(said(McpAction{McpList{}}).ends_with(not_read));
  // Removing `.vesk` removes the project file, leaving no servers at all, yet the root-file note
  // still ends the output.
  fs::remove_all(root_ / "work/.vesk");
  EXPECT_TRUE(said(McpAction{McpList{}}).starts_with("no MCP servers configured\n")) << said(McpAction{McpList{}});
  EXPECT_TRUE(said(McpAction{McpList{}}).ends_with(not_read));
}

TEST(McpPairs, SplitsAtTheFirstSeparatorAndTrims) {
  // Only the first "=" splits, and spaces around name and value are trimmed.
  auto env = pairs({"K = v", "K2=", "URL=a=b"}, "=", "-e KEY=VALUE");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (plugin::NamedValues{{"K", "v"}, {"K2", ""}, {"URL", "a=b"}}));
  auto header = pairs({"X-Region: ${REGION}"}, ":", "--header 'Name: value'");
  EXPECT_EQ(header.value(), (plugin::NamedValues{{"X-Region", "${REGION}"}}));
  // An empty name and a missing separator are the two refused forms, each with its own message.
  EXPECT_EQ(pairs({"=v"}, "=", "-e KEY=VALUE").error().message(), "`=v` has no name before the `=`");
  EXPECT_EQ(pairs({"K"}, "=", "-e KEY=VALUE").error().message(), "`K` is not of the form `-e KEY=VALUE`");
}

}  // namespace
}  // namespace vesk::cli::mcp_command
