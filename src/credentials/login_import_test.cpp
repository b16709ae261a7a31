#include "credentials/login_import.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct ImportCase {
  std::string name;
  std::string text;
  std::string expected;  // "active: name=mode/token/key/refresh/issuer/expires; ...", "none" or the error
};

std::string describe(const std::expected<std::optional<ImportedCredential>, AuthFileError>& result,
                     const std::string& dir) {
  if (!result) {
    std::string text = result.error().message();
    for (std::size_t at; !dir.empty() && (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
    return text;
  }
  if (!*result) return "none";
  const AuthDocument& doc = (*result)->document;
  std::string out = doc.active.value_or("-") + ":";
  for (const auto& [name, file] : doc.accounts) {
    out += " " + name + "=" + std::string(auth_mode_name(file.auth_mode));
    if (file.tokens) {
      out += "/" + file.tokens->access_token + "/" + file.tokens->refresh_token.value_or("-") + "/" +
             file.tokens->issuer.value_or("-") + "/" +
             (file.tokens->expires_at ? std::to_string(*file.tokens->expires_at) : "-");
    }
    if (file.api_key) out += "/key[" + *file.api_key + "]";
  }
  return out;
}

void run_cases(const std::string& vendor, const std::vector<ImportCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "auth.json";
    { std::ofstream(file, std::ios::binary) << c.text; }
    ::chmod(file.c_str(), 0600);
    Importer importer(tmp.path().string(), tmp.path().string());
    EXPECT_EQ(describe(importer.import(vendor), tmp.path().string()), c.expected);
  }
}

TEST(LoginImport, CodexFiles) {
  run_cases("codex", {
      {"tokens win over a key",
       R"({"OPENAI_API_KEY":"sk","tokens":{"access_token":"at","refresh_token":"rt","account_id":"acc","extra":1},"last_refresh":"2025-01-01T00:00:00Z"})",
       "default: default=chatgpt/at/rt/-/-"},
      {"a key when the token is blank", R"({"OPENAI_API_KEY":" sk ","tokens":{"access_token":"  "}})",
       "default: default=apikey/key[ sk ]"},
      {"both null", R"({"OPENAI_API_KEY":null,"tokens":null})", "none"},
      {"a bad date", R"({"OPENAI_API_KEY":"k","last_refresh":"yesterday"})",
       "DIR/auth.json is not a vesk auth file: unexpected shape"},
      {"empty", "", "DIR/auth.json is not a vesk auth file: truncated"},
      {"trailing text", R"({} x)", "DIR/auth.json is not a vesk auth file: malformed JSON"},
  });
}

TEST(LoginImport, ZoziFiles) {
  run_cases("zozi", {
      {"two logins and a key",
       R"({"https://iss.test::u1":{"key":"old","create_time":"2025-01-01T00:00:00Z","expires_at":"2025-01-01T01:00:00.5Z","refresh_token":"r1"},
           "https://iss.test::u2":{"key":"new","create_time":"2025-01-02T00:00:00Z"},
           "xai::api_key":{"key":"xk","auth_mode":"whatever"}})",
       "u2: apikey=apikey/key[xk] u1=oidc/old/r1/https://iss.test/1735693200 u2=oidc/new/-/https://iss.test/-"},
      {"only a key", R"({"xai::api_key":{"key":"xk"}})", "apikey: apikey=apikey/key[xk]"},
      {"names without an address", R"({"plain":{"key":"a"},"ftp::who":{"key":"b","user_id":null}})",
       "plain: plain=oidc/a/-/-/- who=oidc/b/-/-/-"},
      {"blank keys are dropped", R"({"xai::api_key":{"key":"  "}})", "none"},
      {"an empty object", "{}", "none"},
      {"an array", "[]", "DIR/auth.json is not a vesk auth file: unexpected shape"},
  });
}

TEST(LoginImport, RefusesExposedFilesAndReadsNothingWhenOff) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.json";
  { std::ofstream(file) << R"({"OPENAI_API_KEY":"sk"})"; }
  ::chmod(file.c_str(), 0644);
  Importer importer(tmp.path().string(), std::nullopt);
  EXPECT_EQ(describe(importer.import("codex"), tmp.path().string()),
            "DIR/auth.json is accessible to other users (mode 0644); run `chmod 600 DIR/auth.json` and log in again");
  EXPECT_EQ(describe(importer.import("zozi"), ""), "none");
  EXPECT_EQ(describe(importer.import("other"), ""), "none");
  EXPECT_EQ(describe(Importer(tmp.path().string() + "/missing", std::nullopt).import("codex"), ""), "none");
  EXPECT_EQ(describe(Importer("relative", std::nullopt).import("codex"), ""),
            "expected an absolute path, got relative/auth.json");
  testing::ScopedEnv off("VESK_IMPORT", "off");
  testing::ScopedEnv home("CODEX_HOME", tmp.path().string());
  EXPECT_EQ(describe(Importer::from_env().import("codex"), ""), "none");
}

}  // namespace
}  // namespace vesk::credentials
