// `vesk doctor`, `login`, `logout` and `models` as a person runs them: the
// built binary in a temporary home, with the credential file as the only
// store, and a scripted vendor on loopback where a model list is needed.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;
using vesk::e2e::read_file;

using vesk::test_support::ScriptedResponse;
using vesk::test_support::ScriptedServer;

using vesk::e2e::Outcome;

const std::string kDash = "\xE2\x80\x94";

class VendorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directories(dir_ / "home");
  }
  void write_config(const std::string& text) { std::ofstream(dir_ / "home" / "config.toml") << text; }

  Outcome run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    vesk::support::ProcessSpec spec;
    spec.argv.push_back(VESK_BINARY);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_ / "project";
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", (dir_ / "home").string()},
                    {"VESK_CREDENTIAL_STORE", "file"}};
    for (auto& kv : env) spec.env_set.push_back(std::move(kv));
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto result = vesk::support::run(std::move(spec), {}, limits);
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    return Outcome{result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  std::string head(const std::string& model_line) const {
    return "workspace: " + (dir_ / "project").string() + "\nhome:      " + (dir_ / "home").string() +
           "\nmodel:     " + model_line + "\n";
  }

  vesk::test_support::TempDir tmp_{"vesk-vendor-e2e"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(VendorCommands, DoctorListsEveryRouteWithItsCredentialStatus) {
  const Outcome bare = run({"doctor"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, head("anthropic / ") +
                          "\nconfig layers:\n  (none; all defaults)\n"
                          "\nproviders:\n"
                          "  anthropic: not configured " + kDash + " export ANTHROPIC_API_KEY\n"
                          "  codex: not signed in " + kDash + " run `vesk login codex`\n"
                          "  ollama: no credentials required\n"
                          "  zozi: not signed in " + kDash + " run `vesk login zozi`\n");

  const Outcome keyed = run({"doctor"}, {{"ANTHROPIC_API_KEY", "sk-ant-secret"}, {"XAI_API_KEY", "xai-secret"}});
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(keyed.out, head("anthropic / ") +
                           "\nconfig layers:\n  (none; all defaults)\n"
                           "\nproviders:\n"
                           "  anthropic: ANTHROPIC_API_KEY is set\n"
                           "  codex: not signed in " + kDash + " run `vesk login codex`\n"
                           "  ollama: no credentials required\n"
                           "  zozi: signed in (env)\n");
  EXPECT_EQ(keyed.out.find("secret"), std::string::npos);
  EXPECT_EQ(keyed.err.find("secret"), std::string::npos);
}

TEST_F(VendorCommands, DoctorShowsTheConfigurationAfterTheCommandLine) {
  write_config(
      "provider = \"anthropic\"\nmodel = \"claude-x\"\n"
      "[providers.work]\nkind = \"zozi\"\naccount = \"me\"\n"
      "[providers.local]\nbase_url = \"http://127.0.0.1:9/v1\"\nenv_key = \"LOCAL_KEY\"\n"
      "[memory]\ndir = \"" + (dir_ / "notes").string() + "\"\n");
  // A key kept in the credential file counts like one in the environment.
  std::ofstream(dir_ / "home" / "credentials.json") << "{\n  \"LOCAL_KEY\": \"local-secret\"\n}";
  const Outcome o = run({"--provider", "work", "doctor"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, head("work / ") + "memory:    " + (dir_ / "notes").string() + "\n" +
                       "\nconfig layers:\n  " + (dir_ / "home" / "config.toml").string() + "\n" +
                       "\nproviders:\n"
                       "  anthropic: not configured " + kDash + " export ANTHROPIC_API_KEY\n"
                       "  codex: not signed in " + kDash + " run `vesk login codex`\n"
                       "  local: LOCAL_KEY is set\n"
                       "  ollama: no credentials required\n"
                       "  work: not signed in " + kDash + " run `vesk login zozi/me`\n"
                       "  zozi: not signed in " + kDash + " run `vesk login zozi`\n");
}

TEST_F(VendorCommands, DoctorNamesADamagedCredentialFile) {
  const std::filesystem::path file = dir_ / "home" / "credentials.json";
  std::ofstream(file) << "{\n  \"ANTHROPIC_API_KEY\": \"sk-ant-sec";
  const Outcome o = run({"doctor"}, {{"ANTHROPIC_API_KEY", "sk-ant-secret"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\n  anthropic: ANTHROPIC_API_KEY cannot be read " + kDash + " credential backend failure: " +
                       file.string() + " is not a credential document: truncated\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\n  zozi: credentials cannot be read " + kDash + " credential backend failure: " +
                       file.string() + " is not a credential document: truncated\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("sk-ant"), std::string::npos);
}

// A configuration that cannot be read stops every command, so the doctor is
// where a person turns: it shows the failure as the other commands do, then
// what it can report without the configuration, and succeeds.
TEST_F(VendorCommands, DoctorReportsAConfigurationItCannotReadAndGoesOn) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  const std::string file = (dir_ / "home" / "config.toml").string();
  const std::vector<Case> cases = {
      {"unterminated string", "model = \"x\nprovider = \"anthropic\"\n",
       "Error: " + file + ": TOML parse error at line 1, column 9\n  |\n1 | model = \"x\n  |         ^^\nunterminated string\n"},
      {"unknown sandbox mode", "sandbox_mode = \"sideways\"\n", "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    const Outcome refused = run({"exec", "hi"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    ASSERT_TRUE(refused.err.starts_with(c.error)) << refused.err;

    // The same text, one empty line between it and the rest of the report.
    std::string error = refused.err;
    while (error.ends_with("\n\n")) error.pop_back();

    const Outcome o = run({"doctor"}, {{"ANTHROPIC_API_KEY", "sk-ant-secret"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, error + "\nworkspace: " + (dir_ / "project").string() +
                         "\nhome:      " + (dir_ / "home").string() + "\n" +
                         "\nconfig layers:\n  (not read; see the error above)\n"
                         "\nproviders:\n"
                         "  anthropic: ANTHROPIC_API_KEY is set\n"
                         "  codex: not signed in " + kDash + " run `vesk login codex`\n"
                         "  ollama: no credentials required\n"
                         "  zozi: not signed in " + kDash + " run `vesk login zozi`\n");
    EXPECT_EQ(o.out.find("sk-ant"), std::string::npos);
  }
}

TEST_F(VendorCommands, LoginAdoptsTheToolsLoginAndLogoutLeavesItsFileAlone) {
  for (const auto& [args, report] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"login", "anthropic"}, "Error: unknown vendor `anthropic`\n"},
           {{"logout", "ollama"}, "Error: unknown vendor `ollama`\n"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_EQ(o.err, report) << args[0];
  }

  // The zozi tool's own login, adopted without a browser and without a request.
  const std::filesystem::path tool = dir_ / "zozi-tool";
  std::filesystem::create_directories(tool);
  const std::string foreign = R"({"https://issuer.test::u-1":{"key":"zk-secret-token","refresh_token":"zr-secret","user_id":"u-1"}})";
  std::ofstream(tool / "auth.json") << foreign;
  std::filesystem::permissions(tool / "auth.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::vector<std::pair<std::string, std::string>> env = {{"ZOZI_HOME", tool.string()}, {"VESK_LOG", "trace"}};

  const Outcome in = run({"login", "zozi"}, env);
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "adopting the existing zozi CLI login\nSigned in to zozi via oidc.\n  account: u-1\n");
  EXPECT_EQ(mode_of(dir_ / "home" / "auth.zozi.json"), 0600u);
  EXPECT_NE(read_file(dir_ / "home" / "auth.zozi.json").find("zk-secret-token"), std::string::npos);

  const Outcome out = run({"logout", "zozi"}, env);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out.starts_with("Removed vesk's stored credentials for zozi, but it is still signed in \n"
                                  "through a credential vesk does not own (oidc)."))
      << out.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "auth.zozi.json"));
  EXPECT_EQ(read_file(tool / "auth.json"), foreign);
  for (const Outcome* o : {&in, &out}) {
    for (const char* secret : {"zk-secret-token", "zr-secret"}) {
      EXPECT_EQ(o->out.find(secret), std::string::npos);
      EXPECT_EQ(o->err.find(secret), std::string::npos);
    }
  }

  const Outcome signed_out = run({"logout"});
  EXPECT_EQ(signed_out.status, 0) << signed_out.err;
  EXPECT_EQ(signed_out.out, "Signed out of zozi.\n");

  // A key in the environment is not vesk's to remove.
  const Outcome still_in = run({"logout", "codex"}, {{"OPENAI_API_KEY", "sk-secret"}});
  EXPECT_EQ(still_in.status, 0) << still_in.err;
  EXPECT_EQ(still_in.out,
            "Removed vesk's stored credentials for codex, but it is still signed in \n"
            "through a credential vesk does not own (env). vesk reads the \n"
            "codex and zozi CLIs' logins and never writes to their files " + kDash + " sign \n"
            "out with that tool to remove it.\n");
}

TEST_F(VendorCommands, CtrlCEndsABrowserLoginAtOnceAndClosesTheListener) {
  const std::filesystem::path opener = dir_ / "browser";
  std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  vesk::support::ProcessSpec spec;
  spec.argv = {VESK_BINARY, "login", "codex"};
  spec.cwd = dir_ / "project";
  spec.env_remove = kOwnVariables;
  spec.env_set = {{"HOME", (dir_ / "user").string()},
                  {"VESK_HOME", (dir_ / "home").string()},
                  {"VESK_CREDENTIAL_STORE", "file"},
                  {"BROWSER", opener.string()}};
  auto child = vesk::support::ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;

  // Wait for the sign-in to be listening, with a generous deadline.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.find("waiting for the browser to complete sign-in\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd fd{child->stdout_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(out.find("waiting for the browser to complete sign-in"), std::string::npos) << out;
  EXPECT_NE(out.find("redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"), std::string::npos) << out;

  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stderr_fd(), buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(err.find("Error: the login flow was cancelled\n"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "auth.codex.json"));
}

TEST_F(VendorCommands, ModelsListsWhatTheDeclaredVendorServes) {
  ScriptedServer server;
  server.enqueue_for("/v1/models",
                     ScriptedResponse::status(200, R"({"data":[)"
                                                   R"({"id":"m-large","display_name":"Large","context_window":128000},)"
                                                   R"({"id":"m-small","context_length":8192},)"
                                                   R"({"id":"m-plain"}]})"));
  write_config("[providers.x]\nbase_url = \"" + server.base_url() + "/v1\"\nenv_key = \"X_KEY\"\n");

  const Outcome o = run({"models", "x"}, {{"X_KEY", "k-123"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "m-large\n  Large\n  context: 128000 tokens\n"
            "m-small\n  context: 8192 tokens\n"
            "m-plain\n");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k-123");
}

TEST_F(VendorCommands, ModelsReportsAFailedListingAndTellsItFromAnEmptyOne) {
  ScriptedServer server;
  write_config("[providers.x]\nbase_url = \"" + server.base_url() + "/v1\"\nenv_key = \"X_KEY\"\n");

  server.enqueue_for("/v1/models", ScriptedResponse::status(401, R"({"error":"bad key"})"));
  const Outcome refused = run({"models", "x"}, {{"X_KEY", "k-123"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: authentication failed: bad key\n");

  server.enqueue_for("/v1/models", ScriptedResponse::status(200, R"({"data":[]})"));
  const Outcome empty = run({"models", "x"}, {{"X_KEY", "k-123"}});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "x does not publish a model list.\n");

  // A local server that is not running.
  server.stop();
  const Outcome down = run({"models", "ollama"}, {{"OLLAMA_BASE_URL", server.base_url() + "/v1"}});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("Error: ")) << down.err;
  EXPECT_EQ(down.err.find("does not publish"), std::string::npos) << down.err;
}

TEST_F(VendorCommands, ModelsOfAnUnknownRouteIsTheRegistrysError) {
  const Outcome o = run({"models", "nowhere"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: no provider is registered for route `nowhere`\n");
}

}  // namespace
