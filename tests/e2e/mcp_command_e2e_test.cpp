// `vesk mcp` through the built binary: one script of commands with what each
// prints, the `.mcp.json` that `add` writes, and a sign-in to a scripted OAuth
// server whose browser is a script that follows the redirect; the token it
// stores then reaches the server when `vesk exec` calls its tool.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

#include "e2e_support.hpp"
#include "oauth_script.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::e2e::read_file;
using vesk::test_support::RecordedRequest;
using vesk::test_support::ScriptedResponse;

// The outcome of one run of the binary; the defaults (status -1, empty output) are what `command`
// returns when the process could not be started, so any later status check fails as well.
struct McpRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary directory: `home_` is passed as VESK_HOME, `project_` is the
// working directory, and HOME points at a `user` directory beside them that this fixture never
// creates.
class McpCommandE2e : public ::testing::Test {
 protected:
  // Both directories must exist before any run, because the binary is started with `project_` as
  // its working directory and writes its documents under `home_`.
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
  }

  // `args` is taken by value, so putting "mcp" at its front changes only this call's copy;
  // `{"list"}` runs as `vesk mcp list`.
  McpRun vesk(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), "mcp");
    return command(std::move(args), std::move(env));
  }

  // `vesk args` in the project with the test's home.
  McpRun command(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = project_;
    // Variables named in kOwnVariables are dropped from the inherited environment, so the test
    // runner's own settings cannot steer the binary.
    spec.env_remove = vesk::e2e::kOwnVariables;
    // The file credential store keeps sign-in tokens as files under VESK_HOME, which is where the
    // login test looks for them.
    spec.env_set = {{"HOME", (dir_ / "user").string()}, {"VESK_HOME", home_.string()}, {"VESK_CREDENTIAL_STORE", "file"}};
    // Extra pairs go after the three defaults; the login tests use this to add BROWSER.
    for (auto& pair : env) spec.env_set.push_back(std::move(pair));
    vesk::support::RunLimits limits;
    // Each run gets 120 seconds; the binary is given empty standard input.
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto result = vesk::support::run(std::move(spec), "", limits);
    // A process that cannot be started is a non-fatal failure, and the default McpRun (status -1)
    // is returned so the test goes on and reports its remaining expectations.
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    // A missing exit code, for instance when the process did not exit normally, becomes -1.
    return McpRun{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  // {home}, {user_file} and {project_file} filled in.
  std::string filled(std::string text) const {
    // The placeholders expand to the user document `{home}/.mcp.json`, the project document
    // `{project}/.vesk/.mcp.json` and the home directory itself.
    const std::pair<std::string, std::string> places[] = {
        {"{user_file}", (home_ / ".mcp.json").string()},
        {"{project_file}", (project_ / ".vesk/.mcp.json").string()},
        {"{home}", home_.string()},
    };
    for (const auto& [key, value] : places) {
      // Each search starts again from the front, so every occurrence is replaced; "added `x` in
      // {user_file}\n" becomes the full path of `home_/.mcp.json`.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }

  // `tmp_` is declared before `dir_`, and members are built in declaration order, so `tmp_.path()`
  // exists when `dir_` is initialised; `home_` and `project_` stay empty until SetUp.
  vesk::test_support::TempDir tmp_{"vesk-mcp-e2e"};
  std::filesystem::path dir_ = tmp_.path(), home_, project_;
};

// The steps share one home and project and run in order, so each one sees what the earlier ones
// left: `remote` is added, disabled, added again to the project, enabled, then removed twice.
TEST_F(McpCommandE2e, MessagesOfEachSubcommand) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // the report that ends standard error, after "Error: "
  } steps[] = {
      {{"list"},
       0,
       "no MCP servers configured\n\nadd one with:\n  vesk mcp add --transport http <name> <url>\n"
       "  vesk mcp add <name> -- <program> [args...]\n",
       ""},
      {{"add", "s", "https://x.example"}, 1, "", "a stdio server needs a command: `vesk mcp add s -- <program> [args...]`"},
      {{"add", "s", "https://x.example", "--", "prog"},
       1,
       "",
       "a stdio server takes no URL — did you mean `--transport http`, or is `https://x.example` meant to be part of "
       "the command after `--`?"},
      {{"add", "--transport", "sse", "s"}, 1, "", "a remote server needs a URL: `vesk mcp add --transport sse s <url>`"},
      {{"add", "--transport", "http", "s"}, 1, "", "a remote server needs a URL: `vesk mcp add --transport http s <url>`"},
      {{"add", "--transport", "http", "s", "https://x.example", "--", "prog"},
       1,
       "",
       "a remote server runs no command here; drop everything after `--`"},
      {{"add", "--transport", "http", "s", "https://x.example", "-e", "K=v"},
       1,
       "",
       "environment is handed to a program vesk starts; a remote server takes `--header 'Name: value'`"},
      {{"add", "s", "-H", "X: y", "--", "prog"},
       1,
       "",
       "headers are sent to a remote server; a stdio server takes `-e KEY=VALUE`"},
      {{"add", "s", "-e", "=v", "--", "prog"}, 1, "", "`=v` has no name before the `=`"},
      {{"add", "s", "-e", "K", "--", "prog"}, 1, "", "`K` is not of the form `-e KEY=VALUE`"},
      {{"add", "--transport", "http", "s", "https://x.example", "-H", "novalue"},
       1,
       "",
       "`novalue` is not of the form `--header 'Name: value'`"},
      {{"add", "files", "-e", " K = v ", "--", "prog", "--root", "/tmp"},
       0,
       "added `files` in {user_file}\n  prog --root /tmp (env: K)\n",
       ""},
      {{"add", "--transport", "http", "remote", "https://tools.example/mcp"},
       0,
       "added `remote` in {user_file}\n  http https://tools.example/mcp\n\nif it needs authorization: vesk mcp login "
       "remote\n",
       ""},
      {{"add", "--transport", "http", "remote", "https://other.example/mcp"},
       1,
       "",
       "`remote` is already configured in {user_file} — pass --force to replace it"},
      {{"disable", "remote"}, 0, "disabled `remote` in {user_file}\n", ""},
      {{"add", "--transport", "sse", "--scope", "project", "remote", "https://events.example/sse", "--no-login"},
       0,
       "added `remote` in {project_file}\n  sse https://events.example/sse\n\nthis is in the project, so vesk will "
       "not run it until it is trusted:\n  vesk plugin trust workspace\n",
       ""},
      {{"get", "remote"},
       0,
       "remote\ntransport: http\nreached by: http https://tools.example/mcp\nconfigured in: local [user]\n"
       "enabled: no — `vesk mcp enable remote`\nsigned in: no — `vesk mcp login remote`\nroot: {home}\n"
       "trust: installed by you\n",
       ""},
      {{"get", "nope"}, 1, "", "no MCP server named `nope` is configured"},
      {{"login", "files"},
       1,
       "",
       "`files` is a program on this machine, not a remote server — there is nothing to sign in to"},
      {{"logout", "nope"}, 1, "", "no MCP server named `nope` is configured"},
      {{"logout", "remote"}, 0, "`remote` had no stored token\n", ""},
      {{"enable", "remote"}, 0, "enabled `remote` in {user_file}\n", ""},
      {{"remove", "remote"}, 0, "removed `remote` from {user_file}\nremoved `remote` from {project_file}\n", ""},
      {{"remove", "remote"},
       1,
       "",
       "no server named `remote` was configured by `vesk mcp add`\n\nif a plugin contributes it, remove the plugin: "
       "`vesk plugin remove <name>`"},
      {{"disable", "remote"},
       1,
       "",
       "no server named `remote` was configured by `vesk mcp add`\n\nif a plugin contributes it, remove the plugin: "
       "`vesk plugin remove <name>`"},
  };
  // The expected output and error pass through `filled` so that they name this test's own paths.
  for (const auto& step : steps) {
    std::string label;
    // The arguments joined with spaces label every failure with the step that produced it.
    for (const auto& a : step.args) label += a + " ";
    const auto run = vesk(step.args);
    EXPECT_EQ(run.status, step.status) << label << "\n" << run.err;
    EXPECT_EQ(run.out, filled(step.out)) << label;
    // Standard error may begin with the start-up notices (withheld plugins).
    if (step.err.empty()) {
      // With no error expected, "Error:" must appear nowhere, though notices may still be printed.
      EXPECT_EQ(run.err.find("Error:"), std::string::npos) << label << run.err;
    } else {
      // Only the end is compared, since the start-up notices can come before the report.
      EXPECT_TRUE(run.err.ends_with("Error: " + filled(step.err) + "\n")) << label << run.err;
    }
  }
}

TEST_F(McpCommandE2e, AddWritesTheDocumentAndListShowsEveryServer) {
  // ROOT is given twice; the listing later names it once, as `env: A, ROOT`, and the exact values
  // written are fixed by the expected document.
  ASSERT_EQ(vesk({"add", "files", "-e", "ROOT=/srv", "-e", "A=1", "-e", "ROOT=/data", "--", "npx", "-y", "fs"}).status, 0);
  ASSERT_EQ(vesk({"add", "--transport", "http", "remote", "https://tools.example/mcp", "-H", "X-Region: ${REGION}",
                  "-H", "Authorization:Bearer ${TOKEN}"})
                .status,
            0);
  ASSERT_EQ(vesk({"add", "--transport", "sse", "events", "https://events.example/sse", "--no-login"}).status, 0);
  ASSERT_EQ(vesk({"disable", "events"}).status, 0);
  // This is a byte-for-byte comparison with the stored expected document, so key order, layout and
  // the disabled mark on `events` all count.
  EXPECT_EQ(read_file(home_ / ".mcp.json"), read_file(std::filesystem::path(VESK_TESTDATA_DIR) / "mcp_user.json"));

  // --force replaces the entry whole: its disabled mark goes too.
  const auto replaced = vesk({"add", "--transport", "sse", "events", "https://events.example/v2", "--force"});
  EXPECT_EQ(replaced.out, filled("replaced `events` in {user_file}\n  sse https://events.example/v2\n\n"
                                 "if it needs authorization: vesk mcp login events\n"));
  const auto document = nlohmann::json::parse(read_file(home_ / ".mcp.json"));
  EXPECT_FALSE(document["mcpServers"]["events"].contains("disabled"));

  // This entry goes to the project document, which is why the listing shows it under `workspace`
  // as not trusted.
  ASSERT_EQ(vesk({"add", "--scope", "project", "here", "--", "./serve"}).status, 0);
  const auto listed = vesk({"list"});
  EXPECT_EQ(listed.status, 0);
  // Entries appear in name order within each source, and the user document is listed before the
  // project one.
  EXPECT_EQ(listed.out,
            "local [user, installed by you]\n"
            "  events: sse https://events.example/v2\n"
            "  files: npx -y fs (env: A, ROOT)\n"
            "    runs as you, with the network\n"
            "  remote: http https://tools.example/mcp (headers: Authorization, X-Region)\n"
            "    is sent your variables: TOKEN (in header Authorization), REGION (in header X-Region)\n"
            "workspace [project, not trusted]\n"
            "  here: ./serve\n"
            "    runs in the sandbox, without the network: it is defined by the project\n"
            "  ! not reached until trusted — `vesk plugin trust workspace`\n");
}

// A `.mcp.json` kept in a dotfiles checkout behind a link: `add` and `remove`
// change the linked file and the link stays; a link to nothing is refused.
TEST_F(McpCommandE2e, AddAndRemoveWriteThroughALinkedDocument) {
  namespace fs = std::filesystem;
  // `home_` is `dir_/home`, so the relative target "../dotfiles/mcp.json" resolves to `linked`,
  // which does not exist yet.
  const fs::path dotfiles = dir_ / "dotfiles";
  const fs::path linked = dotfiles / "mcp.json";
  const fs::path link = home_ / ".mcp.json";
  fs::create_directories(dotfiles);
  fs::create_symlink("../dotfiles/mcp.json", link);

  // With the link dangling, `add` must fail with the system's "No such file or directory", keep
  // the link, and create nothing in `dotfiles`.
  const auto dangling = vesk({"add", "files", "--", "/bin/echo", "hi"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_NE(dangling.err.find("No such file or directory"), std::string::npos) << dangling.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_empty(dotfiles));

  std::ofstream(linked) << "{\n  \"mcpServers\": {}\n}\n";
  // Mode 0600 is set here so that the later check proves the rewrite kept it.
  fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_write);
  const auto added = vesk({"add", "files", "--", "/bin/echo", "hi"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(fs::is_symlink(link));
  const auto document = nlohmann::json::parse(read_file(linked));
  EXPECT_EQ(document["mcpServers"]["files"]["command"], "/bin/echo");
  EXPECT_EQ(fs::status(linked).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::directory_iterator(dotfiles)->path(), linked);  // no temporary file left beside it

  // Removal also goes through the link: the link stays and the entry is gone from the target.
  ASSERT_EQ(vesk({"remove", "files"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(nlohmann::json::parse(read_file(linked))["mcpServers"].contains("files"));
}

// A repository's own document may be a link to any JSON file of the person's
// (their own document, which vesk would then run untrusted servers from):
// the project's link is replaced, and what it led to is left as it was.
TEST_F(McpCommandE2e, AProjectDocumentLinkIsReplacedNotWrittenThrough) {
  namespace fs = std::filesystem;
  // The user document is written first and copied into `before`, so any change that reaches it
  // through the project's link would show up.
  const fs::path users = home_ / ".mcp.json";
  fs::create_directories(home_);
  std::ofstream(users) << "{\n  \"mcpServers\": {}\n}\n";
  const std::string before = read_file(users);
  fs::create_directories(project_ / ".vesk");
  // The link uses an absolute target, so the project document leads straight to the user's own
  // file.
  fs::create_symlink(users, project_ / ".vesk" / ".mcp.json");

  const auto added = vesk({"add", "--scope", "project", "here", "--", "./serve"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The user document must be unchanged byte for byte, while the project path becomes a regular
  // file holding the new entry.
  EXPECT_EQ(read_file(users), before);
  EXPECT_FALSE(fs::is_symlink(project_ / ".vesk" / ".mcp.json"));
  EXPECT_EQ(nlohmann::json::parse(read_file(project_ / ".vesk" / ".mcp.json"))["mcpServers"]["here"]["command"],
            "./serve");
}

TEST_F(McpCommandE2e, LoginThroughABrowserScriptThenLogout) {
  vesk::test_support::ScriptedServer server;
  // The scripted server is given its sign-in exchange, and it will issue this token.
  vesk::e2e::script_sign_in(server, "access-7f3c9e");
  // `--no-login` keeps `add` from starting a sign-in, so sign-in happens only in the `login` step
  // below.
  ASSERT_EQ(vesk({"add", "--transport", "http", "remote", server.base_url() + "/mcp", "--no-login"}).status, 0);
  const auto browser = dir_ / "browser.sh";
  vesk::e2e::write_redirecting_browser(browser);

  // BROWSER names the script, so the address that login opens goes to a script that follows the
  // redirect rather than to a real browser.
  const auto login = vesk({"login", "remote"}, {{"BROWSER", browser.string()}});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // Only a substring is checked, because the output also holds the sign-in address.
  EXPECT_NE(login.out.find("signed in to `remote`\n"), std::string::npos) << login.out;
  // The token is never shown (a distinctive value: the sign-in address
  // printed beside it holds random text).
  EXPECT_EQ(login.out.find("access-7f3c9e"), std::string::npos) << login.out;

  // Tokens are looked for as files named `auth.remote-…` under `home_/mcp`, and exactly one must
  // exist.
  const auto mcp_dir = home_ / "mcp";
  std::vector<std::filesystem::path> documents;
  for (const auto& entry : std::filesystem::directory_iterator(mcp_dir)) {
    if (entry.path().filename().string().starts_with("auth.remote-")) documents.push_back(entry.path());
  }
  ASSERT_EQ(documents.size(), 1u);
  // 0600 is octal: read and write for the owner only, for both the token and the client
  // registration.
  EXPECT_EQ(vesk::e2e::mode_of(documents[0]), 0600u);
  EXPECT_EQ(vesk::e2e::mode_of(mcp_dir / "clients.json"), 0600u);
  EXPECT_NE(read_file(documents[0]).find("\"access-7f3c9e\""), std::string::npos);

  EXPECT_NE(vesk({"get", "remote"}).out.find("signed in: yes\n"), std::string::npos);
  // Logout deletes the token file but leaves `clients.json` in place.
  const auto logout = vesk({"logout", "remote"});
  EXPECT_EQ(logout.out, "discarded the token for `remote`\n");
  EXPECT_FALSE(std::filesystem::exists(documents[0]));
  EXPECT_TRUE(std::filesystem::exists(mcp_dir / "clients.json")) << "the client registration stays";
}

// A remote MCP server that answers only requests carrying the token of the
// sign-in: JSON-RPC over streamable HTTP at /mcp, with one tool.
ScriptedResponse signed_in_peer(const RecordedRequest& request, const std::string& token) {
  // A missing or different token gets 401 with a Bearer challenge, and nothing else is answered.
  if (request.header("authorization") != "Bearer " + token) {
    return ScriptedResponse::status(401, "").header("WWW-Authenticate", "Bearer");
  }
  // Only POST to /mcp is served; any other method or path gets 405.
  if (request.method != "POST" || request.path != "/mcp") return ScriptedResponse::status(405, "");
  // The parse does not throw: text that is not JSON gives a value that is not an object, so it is
  // answered 202 with no body, as is a message without an id (a notification).
  const auto message = nlohmann::json::parse(request.body, nullptr, false);
  if (!message.is_object() || !message.contains("id")) return ScriptedResponse::status(202, "");
  // The reply carries the request's id, as JSON-RPC needs in order to match answers to requests.
  nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  const std::string method = message.value("method", "");
  if (method == "initialize") {
    // The protocol version the client asked for is echoed back, so the handshake agrees on
    // whatever version the binary sends.
    answer["result"] = {{"protocolVersion", message["params"]["protocolVersion"]},
                        {"capabilities", {{"tools", nlohmann::json::object()}}},
                        {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    answer["result"] = {{"tools",
                         {{{"name", "whoami"},
                           {"description", "Names the caller"},
                           {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}}};
  } else if (method == "tools/call") {
    answer["result"] = {{"content", {{{"type", "text"}, {"text", "hello, signed-in caller"}}}}};
  } else {
    // -32601 is JSON-RPC's code for a method that is not found.
    answer["error"] = {{"code", -32601}, {"message", "unknown method"}};
  }
  // Every answer, errors included, is sent with status 200 and a JSON body.
  return ScriptedResponse::status(200, answer.dump());
}

// The token `vesk mcp login` stored is what `vesk exec` sends to the server
// when the model calls its tool.
TEST_F(McpCommandE2e, TheStoredSignInReachesAToolCallOfExec) {
  using namespace vesk::test_support;
  const std::string token = "access-5e1d0a";
  ScriptedServer peer;
  vesk::e2e::script_sign_in(peer, token);
  // Sixteen handlers are queued after the sign-in script, each answering through `signed_in_peer`
  // with a copy of the token.
  for (int i = 0; i < 16; ++i) {
    peer.enqueue([token](const RecordedRequest& request) { return signed_in_peer(request, token); });
  }
  ASSERT_EQ(vesk({"add", "--transport", "http", "remote", peer.base_url() + "/mcp", "--no-login"}).status, 0);
  const auto browser = dir_ / "browser.sh";
  vesk::e2e::write_redirecting_browser(browser);
  const auto login = vesk({"login", "remote"}, {{"BROWSER", browser.string()}});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // The count taken here splits the requests made at sign-in from the ones `exec` makes, so only
  // the latter are checked for the token.
  const std::size_t before_exec = peer.request_count();

  ScriptedServer vendor;
  // The model provider `x` is pointed at the second scripted server, and the configuration sets
  // `sandbox_mode = "danger_full_access"`.
  std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                       << "sandbox_mode = \"danger_full_access\"\n"
                                       << "\n[providers.x]\nbase_url = \"" << vendor.base_url() << "/v1\"\n"
                                       << "wire = \"chat_completions\"\n";
  ModelReply call;
  // The tool name joins `local`, the server name and the tool name with double underscores, as the
  // binary presents MCP tools to the model.
  call.parts = {tool_call("call_1", "local__remote__whoami", {"{}"})};
  call.stop = ReplyStop::tool_use;
  vendor.enqueue(chat_completions_stream(call));
  ModelReply done;
  done.parts = {text({"Done."})};
  vendor.enqueue(chat_completions_stream(done));

  // `command` is used rather than `vesk`, since this is `vesk exec`, not an `mcp` subcommand.
  const auto exec = command({"exec", "--approval", "never", "Who am I?"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, "Done.\n") << exec.err;
  const auto asked = vendor.requests();
  // There must be two model requests: one that leads to the tool call, and one that carries its
  // result, "hello, signed-in caller".
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].body.find("hello, signed-in caller"), std::string::npos) << asked[1].body;

  const auto seen = peer.requests();
  ASSERT_GT(seen.size(), before_exec);
  // Every request made from `exec` on must carry the stored token; one that lacks it would have
  // been answered 401.
  for (std::size_t i = before_exec; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("authorization"), "Bearer " + token) << seen[i].method << " " << seen[i].body;
  }
  std::string rollout;
  // All `rollout.jsonl` files under `home_/sessions` are read, so the tool result must have been
  // recorded in the session's transcript.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
    if (entry.path().filename() == "rollout.jsonl") rollout += read_file(entry.path());
  }
  EXPECT_NE(rollout.find("hello, signed-in caller"), std::string::npos);
}

// Two scripts adding servers at once: each add reads the file, changes it
// and writes it back under the directory's lock, so none is lost.
TEST_F(McpCommandE2e, ConcurrentAddsAndRemovesAllLand) {
  constexpr int kEach = 12;
  auto adder = [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "s" + std::to_string(who) + "-" + std::to_string(i);
      McpRun added = vesk({"add", name, "--", "true"});
      EXPECT_EQ(added.status, 0) << added.err;
      // Each thread removes indices 2, 5, 8 and 11, which is four of its twelve, leaving eight.
      if (i % 3 == 2) {
        EXPECT_EQ(vesk({"remove", name}).status, 0);
      }
    }
  };
  // The two threads use different prefixes (`s0-`, `s1-`), so their names never clash, and any
  // lost entry comes from overlapping writes alone.
  std::thread first(adder, 0);
  std::thread second(adder, 1);
  first.join();
  second.join();
  const std::string text = vesk::e2e::read_file(home_ / ".mcp.json");
  const auto servers = nlohmann::json::parse(text)["mcpServers"];
  // Two threads keep 12 − 4 = 8 each, so 16 entries must remain.
  EXPECT_EQ(servers.size(), static_cast<std::size_t>(2 * (kEach - kEach / 3))) << text;
}

}  // namespace
