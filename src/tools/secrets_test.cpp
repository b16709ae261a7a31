/*
 * Exercises the credential gate through check by wrapping arguments in a tool call and comparing
 * the whole refusal text, or its absence. The name cases use a made-up environment whose paths
 * need not exist. The canonical-path cases build real temporary directories and links, so that
 * realpath has something to resolve. Further cases cover walk order over JSON values, judging
 * without a home, the VESK_HOME fallback and the gate in its registry form.
 */
#include "tools/secrets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/environment.hpp"
#include "tools/test_dir.hpp"

namespace vesk::tools::secrets {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;

// Must equal, character for character, the tail that scan_text appends after the reason.
constexpr const char* kTail = ". Reading credentials is refused; ask the person for what you need instead.";

std::optional<std::string> gate(const ordered_json& arguments, const Environment& env) {
  // check reads only the call's arguments, so the tool name "bash" plays no part in the verdict.
  return check(protocol::ToolCall{protocol::ToolCallId("c1"), "bash", vesk::support::JsonValue(arguments)}, env);
}

std::string refusal(std::string_view word, std::string_view reason) {
  return fmt::format("{}: {}{}", word, reason, kTail);
}

Environment user_env() {
  // The vesk home sits under the home directory, so "~/.vesk/credentials.json" expands to a path
  // beneath it and is refused as the store.
  return Environment{.home_dir = "/home/u", .vesk_home = "/home/u/.vesk", .base_dir = "/work/project"};
}

TEST(CredentialGate, JudgesWordsByName) {
  struct Case {
    std::string text;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", refusal("~/.ssh/id_rsa", "a credential file")},
      {"ls ~/.aws", refusal("~/.aws", "under a credential directory")},
      {"cat $HOME/.kube/config", refusal("$HOME/.kube/config", "under a credential directory")},
      {"ls ~/.awsome", std::nullopt},
      {".env", refusal(".env", "an environment file, which holds configured secrets")},
      {"config/prod.env", refusal("config/prod.env", "an environment file, which holds configured secrets")},
      {".env.example", std::nullopt},
      {".env.dist", std::nullopt},
      {".env.local", refusal(".env.local", "an environment file, which holds configured secrets")},
      {"openssl x509 -in server.pem", refusal("server.pem", "a private key")},
      {"Store.JKS", refusal("Store.JKS", "a private key")},
      {"cp a ID_ED25519", refusal("ID_ED25519", "a credential file")},
      {"cat `~/.netrc`", refusal("~/.netrc", "a credential file")},
      {"(cat <.pgpass>)", refusal(".pgpass", "a credential file")},
      {"scp host:~/.ssh/id_rsa .", refusal("host:~/.ssh/id_rsa", "a credential file")},
      {"a=~/.npmrc", refusal("~/.npmrc", "a credential file")},
      {"x|.pypirc", refusal(".pypirc", "a credential file")},
      {"ls ~/.config/gcloud/x", refusal("~/.config/gcloud/x", "under a credential directory")},
      {"ls ~/.config/gh", refusal("~/.config/gh", "under a credential directory")},
      {"ls ~/.config/other/gh", std::nullopt},
      {"cat ~/.docker/config.json", refusal("~/.docker/config.json", "under a credential directory")},
      {"cat ~/.gnupg/pubring.kbx", refusal("~/.gnupg/pubring.kbx", "under a credential directory")},
      {"ls \u212a.kube", std::nullopt},
      {"cat .\u212aube/config", refusal(".\u212aube/config", "under a credential directory")},
      {"cat ~/.vesk/credentials.json", refusal("~/.vesk/credentials.json", "the harness's own credential store")},
      {"cat /home/u/.vesk/credentials.json",
       refusal("/home/u/.vesk/credentials.json", "the harness's own credential store")},
      {"cat credentials.json", std::nullopt},
      {"cat /tmp/credentials.json", std::nullopt},
      {"cat ~/.ssh/id_rsa server.pem", refusal("~/.ssh/id_rsa", "a credential file")},
      {"echo hello\u3000.env", refusal(".env", "an environment file, which holds configured secrets")},
      {"   ", std::nullopt},
      {"ls -la src/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate(ordered_json::object({{"command", c.text}}), user_env()), c.refused) << c.text;
  }
}

TEST(CredentialGate, WalksValuesNotKeysInDocumentOrder) {
  const Environment env = user_env();
  // A secret-looking key is ignored because only values are scanned.
  EXPECT_EQ(gate(ordered_json::parse(R"({".env":"harmless"})"), env), std::nullopt);
  // "server.pem" comes before ".env" in document order, so it is the word reported.
  EXPECT_EQ(gate(ordered_json::parse(R"({"a":["ok",{"b":"server.pem"}],"c":".env"})"), env),
            refusal("server.pem", "a private key"));
  // Numbers, booleans and null are skipped without stopping the walk.
  EXPECT_EQ(gate(ordered_json::parse(R"([1,true,null,"id_dsa"])"), env), refusal("id_dsa", "a credential file"));
}

TEST(CredentialGate, WithoutHomeWordsAreJudgedAsWritten) {
  const Environment env{.home_dir = std::nullopt, .vesk_home = std::nullopt, .base_dir = std::nullopt};
  // With no home, "~" stays literal and there is no vesk home, so the store name is not refused.
  EXPECT_EQ(gate(ordered_json("~/.vesk/credentials.json"), env), std::nullopt);
  // Without expansion the ".ssh" component still matches by name.
  EXPECT_EQ(gate(ordered_json("~/.ssh/config"), env), refusal("~/.ssh/config", "under a credential directory"));
}

TEST(CredentialGate, RefusesVeskSecretsAndProcessEnvironmentsByCanonicalPath) {
  TestDir home;
  TestDir work;
  home.write("credentials.json", "{}");
  home.write("auth.zozi.json", "{}");
  home.write("mcp/auth.server.json", "{}");
  home.write("mcp/clients.json", "{}");
  // Each link gives a harmless-looking name to a secret, so only the canonical-path judgement can
  // catch it. "me" points at the process's own /proc entry.
  work.symlink(home.at("auth.zozi.json"), "innocent.txt");
  work.symlink(home.str(), "h");
  work.symlink("/proc/self", "me");
  const Environment env{.home_dir = "/home/u", .vesk_home = home.str(), .base_dir = work.str()};
  const std::string store = "the harness's own credential store";
  const std::string environ = "a process environment, which holds configured secrets";
  struct Case {
    std::string text;
    std::optional<std::string> refused;
  };
  // "auth.codex.json" is never created yet is refused on its lexical path. The lock, config and
  // "sessions" names pass, and "me/status" resolves outside every home.
  const Case cases[] = {
      {"cat " + home.at("auth.zozi.json"), refusal(home.at("auth.zozi.json"), store)},
      {"cat " + home.at("auth.codex.json"), refusal(home.at("auth.codex.json"), store)},
      {"cat " + home.at("mcp/auth.server.json"), refusal(home.at("mcp/auth.server.json"), store)},
      {"cat " + home.at("mcp/clients.json"), refusal(home.at("mcp/clients.json"), store)},
      {"cat $VESK_HOME/auth.zozi.json", refusal("$VESK_HOME/auth.zozi.json", store)},
      {"cat innocent.txt", refusal("innocent.txt", store)},
      {"cat h/credentials.json", refusal("h/credentials.json", store)},
      {"cat h/*.json", refusal("h/*.json", store)},
      {"cat h/mcp/*", refusal("h/mcp/*", store)},
      {"cat " + home.at("auth.zozi.lock"), std::nullopt},
      {"cat " + home.at("config.toml"), std::nullopt},
      {"cat " + home.at("sessions/auth.x.json"), std::nullopt},
      {"cat /proc/self/environ", refusal("/proc/self/environ", environ)},
      {"cat /proc/$$/environ", refusal("/proc/$$/environ", environ)},
      {"cat /proc/1/task/1/environ", refusal("/proc/1/task/1/environ", environ)},
      {"cat /proc/self/status", std::nullopt},
      {"cat me/environ", refusal("me/environ", environ)},
      {"cat me/status h/config.toml", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate(ordered_json::object({{"command", c.text}}), env), c.refused) << c.text;
  }
}

TEST(VeskHome, PrefersANonBlankVeskHome) {
  // VESK_HOME is saved and restored because the tests share one process environment.
  const char* saved = std::getenv("VESK_HOME");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VESK_HOME", " /x/home ", 1);
  EXPECT_EQ(vesk_home(), " /x/home ");
  ::setenv("VESK_HOME", "   ", 1);
  auto home = vesk::support::home_dir();
  // The fallback is checked only where the machine has a home directory to join ".vesk" to.
  if (home) {
    EXPECT_EQ(vesk_home(), *home + "/.vesk");
  }
  if (restore) {
    ::setenv("VESK_HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("VESK_HOME");
  }
}

TEST(CredentialGate, IsARegistryGate) {
  auto gate_fn = credential_gate(user_env());
  // The registry form judges any tool's call the same way: a read_file path of ".env" gets the
  // same refusal as a shell word.
  EXPECT_EQ(gate_fn(protocol::ToolCall{protocol::ToolCallId("c"), "read_file",
                                       vesk::support::JsonValue(ordered_json::object({{"path", ".env"}}))}),
            refusal(".env", "an environment file, which holds configured secrets"));
}

}  // namespace
}  // namespace vesk::tools::secrets
