// `vesk doctor`, `login`, `logout` and `models` as a person runs them: the
// built binary in a temporary home, with the credential file as the only
// store, and a scripted vendor on loopback where a model list is needed.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"

#include "e2e_support.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;
using vesk::e2e::read_file;

using vesk::test_support::ScriptedResponse;
using vesk::test_support::ScriptedServer;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

const std::string kDash = "\xE2\x80\x94";

class VendorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-vendor-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directories(dir_ / "home");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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

  std::filesystem::path dir_;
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
