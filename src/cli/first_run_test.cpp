#include "cli/first_run.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/first_run_test_terminal.hpp"
#include "config/writer.hpp"
#include "credentials/env_store.hpp"
#include "credentials/keychain.hpp"
#include "credentials/keyring_store.hpp"
#include "credentials/layered.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli::first_run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using protocol::ReasoningEffort;
using provider_api::ModelInfo;

class FakeProvider final : public provider_api::ModelProvider {
 public:
  FakeProvider(provider_api::ProviderInfo info, std::optional<std::vector<ModelInfo>> models)
      : info_(std::move(info)), models_(std::move(models)) {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest,
                                                                                  support::CancelToken) override {
    return std::unexpected(provider_api::ProviderError::transient("not in these tests"));
  }
  std::expected<std::vector<ModelInfo>, provider_api::ProviderError> list_models(support::CancelToken) override {
    if (!models_) return std::unexpected(provider_api::ProviderError::transient("listing refused"));
    return *models_;
  }

 private:
  provider_api::ProviderInfo info_;
  std::optional<std::vector<ModelInfo>> models_;
};

// A vendor sign-in whose credential is usable once its login succeeded.
class FakeSignIn final : public auth_api::AuthProvider {
 public:
  explicit FakeSignIn(bool usable, bool login_works = true) : usable_(usable), login_works_(login_works) {}
  std::string_view id() const override { return "codex"; }
  bool has_usable_credential() const override { return usable_; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders{};
  }
  std::expected<void, auth_api::AuthError> login(std::shared_ptr<auth_api::LoginUi> ui, auth_api::LoginOptions,
                                                 support::CancelToken) const override {
    ++logins;
    if (!login_works_) return std::unexpected(auth_api::AuthError{auth_api::AuthError::Other{"sign-in refused"}});
    ui->show_device_code("ABCD-1234", "https://example.test/device");
    usable_ = true;
    return {};
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }

  mutable int logins = 0;

 private:
  mutable bool usable_;
  bool login_works_;
};

ModelInfo model(std::string id, std::string name, std::optional<std::string> description = std::nullopt,
                std::vector<ReasoningEffort> efforts = {}, std::optional<ReasoningEffort> default_effort = {}) {
  ModelInfo m;
  m.id = std::move(id);
  m.display_name = std::move(name);
  m.description = std::move(description);
  m.reasoning_efforts = std::move(efforts);
  m.default_reasoning_effort = default_effort;
  return m;
}

// A composition of fake routes over a credential store like the real one (a
// writable keychain layer in front of the environment), and a configuration
// whose home does not exist yet.
class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "project");
    auto config = config::Config::from_layers(
        config::HomeLayout{*paths::AbsPath::try_from((dir_ / "home").string()),
                           *paths::AbsPath::try_from((dir_ / "project").string())},
        {}, dir_.string());
    ASSERT_TRUE(config) << config.error().message();
    config_.emplace(std::move(*config));
    for (const char* variable : {"OPENROUTER_API_KEY", "VESK_TEST_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) {
      ::unsetenv(variable);
    }
    std::vector<credentials::Layer> layers;
    layers.push_back({"keyring", true, std::make_unique<credentials::KeyringStore>(keychain_, "vesk")});
    layers.push_back({"env", false, std::make_unique<credentials::EnvStore>()});
    composed_.credentials = std::make_shared<credentials::LayeredStore>(std::move(layers));
  }
  void TearDown() override {
    ::unsetenv("OPENROUTER_API_KEY");
  }

  void add_route(std::string route, std::string display_name, std::optional<std::string> env_key,
                 std::optional<std::vector<ModelInfo>> models = std::vector<ModelInfo>{},
                 std::shared_ptr<auth_api::AuthProvider> sign_in = nullptr) {
    provider_api::ProviderInfo info;
    info.route = route;
    info.display_name = std::move(display_name);
    info.env_key = std::move(env_key);
    if (sign_in) {
      info.auth_key = route;
      composed_.auth.emplace(route, sign_in);
    }
    ASSERT_TRUE(composed_.providers.register_provider(std::make_shared<FakeProvider>(info, std::move(models))));
  }

  std::optional<std::string> stored(const std::string& variable) {
    return composed_.credentials->load(*credentials::CredentialRef::make(variable)).value();
  }
  std::filesystem::path config_file() const { return dir_ / "home" / "config.toml"; }
  std::string written() const {
    std::ifstream in(config_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Result<Outcome> run(ScriptedTerminal& terminal) { return maybe_run(*config_, composed_, terminal); }

  test_support::TempDir tmp_{"vesk-first-run"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<config::Config> config_;
  std::shared_ptr<credentials::MemoryKeychain> keychain_ = std::make_shared<credentials::MemoryKeychain>();
  Composed composed_;
};

TEST_F(FirstRun, AnExistingUserConfigurationAsksNothing) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY");
  config_->layers.push_back(config::LayerSource::user(*paths::AbsPath::try_from(config_file().string())));
  const config::Config before = *config_;
  ScriptedTerminal terminal({"1"});
  EXPECT_EQ(run(terminal), Outcome::unchanged);
  EXPECT_EQ(terminal.output(), "");
  EXPECT_EQ(terminal.unread(), 1u);
  EXPECT_EQ(*config_, before);
}

TEST_F(FirstRun, TheEndOfInputAtTheFirstQuestionStopsWithoutWriting) {
  // A managed layer does not count as the user's configuration.
  config_->layers.push_back(config::LayerSource::managed(*paths::AbsPath::try_from((dir_ / "managed.toml").string())));
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY");
  const config::Config before = *config_;
  ScriptedTerminal terminal;
  EXPECT_EQ(run(terminal), Outcome::stopped);
  EXPECT_EQ(terminal.output(),
            "How do you want to authenticate?\n\n"
            "  1) API key\n"
            "  2) Nothing — a local server (Ollama, LM Studio, vLLM)\n"
            "\n"
            "Choice [1-2, default API key]: ");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));
  EXPECT_EQ(*config_, before);
}

TEST_F(FirstRun, AKeyForAnExistingRouteIsStoredAndOnlyTheChoiceIsWritten) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY",
            std::vector<ModelInfo>{model("a-small", "Small"),
                                   model("a-big", "Big", "the large one", {ReasoningEffort::low, ReasoningEffort::medium},
                                         ReasoningEffort::medium)});
  add_route("codex", "Codex", "OPENAI_API_KEY", std::vector<ModelInfo>{}, std::make_shared<FakeSignIn>(false));
  add_route("together", "Together", "TOGETHER_API_KEY");
  config_->selection.model = "a-big";

  ScriptedTerminal terminal({"", "1", "  sk-ant-secret  ", "", ""});
  ASSERT_EQ(run(terminal), Outcome::unchanged);
  EXPECT_EQ(terminal.unread(), 0u);
  EXPECT_EQ(terminal.secrets(), std::vector<std::string>{"  sk-ant-secret  "});
  EXPECT_EQ(stored("ANTHROPIC_API_KEY"), "sk-ant-secret");
  EXPECT_EQ(terminal.output(),
            "How do you want to authenticate?\n\n"
            "  1) API key\n"
            "  2) Sign in with Codex (codex)\n"
            "  3) Nothing — a local server (Ollama, LM Studio, vLLM)\n"
            "\n"
            "Choice [1-3, default API key]: "
            "\nWhich endpoint is the key for?\n\n"
            "  1) Anthropic (anthropic) — ANTHROPIC_API_KEY\n"
            "  2) Codex (codex) — OPENAI_API_KEY\n"
            "  3) Together (together) — TOGETHER_API_KEY\n"
            "  4) OpenRouter (openrouter) — OPENROUTER_API_KEY\n"
            "  5) Fireworks AI (fireworks) — FIREWORKS_API_KEY\n"
            "  6) DeepSeek (deepseek) — DEEPSEEK_API_KEY\n"
            "  7) Moonshot (Kimi) (moonshot) — MOONSHOT_API_KEY\n"
            "  8) Something else — any HTTP endpoint\n"
            "\n"
            "Choice [1-8, default anthropic]: "
            "\nPaste the key, or press Enter to export ANTHROPIC_API_KEY yourself later.\n"
            "API key: Stored.\n"
            "\nWhich model?\n\n"
            "  1) Small (a-small)\n"
            "  2) Big (a-big) — the large one\n"
            "\n"
            "Choice [1-2, default a-big]: "
            "\n"
            "  1) low\n"
            "  2) medium\n"
            "Reasoning effort [1-2, default medium]: "
            "\nUsing anthropic with a-big at medium effort — change it any time in config.toml.\n\n");

  EXPECT_EQ(written(), "provider = \"anthropic\"\nmodel = \"a-big\"\nreasoning_effort = \"medium\"\n");
  EXPECT_EQ(config_->selection.provider, "anthropic");
  EXPECT_EQ(config_->selection.model, "a-big");
  EXPECT_EQ(config_->reasoning_effort, ReasoningEffort::medium);
  EXPECT_TRUE(config_->providers.empty());

  struct stat file {};
  ASSERT_EQ(::stat(config_file().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat home {};
  ASSERT_EQ(::stat((dir_ / "home").c_str(), &home), 0);
  EXPECT_EQ(home.st_mode & 0777, 0700u);
}

TEST_F(FirstRun, APresetWithAKeyInTheEnvironmentIsDeclaredAndReadsBack) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY");
  ::setenv("OPENROUTER_API_KEY", "sk-or-env", 1);
  ScriptedTerminal terminal({"1", "2", "vendor/model \"x\"", ""});
  ASSERT_EQ(run(terminal), Outcome::provider_declared);
  EXPECT_TRUE(terminal.secrets().empty());
  EXPECT_THAT(terminal.output(), HasSubstr("Choice [1-7, default anthropic]: "
                                           "\nOPENROUTER_API_KEY is already set — using it.\n"
                                           "Model: \n"
                                           "  1) low\n  2) medium\n  3) high\n  4) xhigh\n  5) max\n"
                                           "Reasoning effort [1-5, default high]: "));
  EXPECT_THAT(terminal.output(), Not(HasSubstr("Paste the key")));

  const std::string text = written();
  EXPECT_EQ(text,
            "provider = \"openrouter\"\nmodel = 'vendor/model \"x\"'\nreasoning_effort = \"high\"\n"
            "\n[providers.openrouter]\n"
            "display_name = \"OpenRouter\"\nbase_url = \"https://openrouter.ai/api/v1\"\n"
            "wire = \"chat_completions\"\nenv_key = \"OPENROUTER_API_KEY\"\n");
  EXPECT_THAT(text, Not(HasSubstr("sk-or-env")));

  auto file = config::load_config_file(config_file());
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(config_->providers.size(), 1u);
  const auto& declared = config_->providers.front();
  EXPECT_EQ(declared.name, "openrouter");
  EXPECT_EQ(declared.env_key, "OPENROUTER_API_KEY");
  EXPECT_EQ(config_->selection.model, "vendor/model \"x\"");
}

TEST_F(FirstRun, APresetNamedLikeARouteAsksForAnotherNameAndABlankKeyStops) {
  add_route("deepseek", "Local DeepSeek", std::nullopt);  // no key variable: the preset is still offered
  ScriptedTerminal terminal({"1", "4", "", ""});
  ASSERT_EQ(run(terminal), Outcome::stopped);
  EXPECT_THAT(terminal.output(), HasSubstr("  4) DeepSeek (deepseek) — DEEPSEEK_API_KEY\n"));
  EXPECT_THAT(terminal.output(),
              HasSubstr("That name is taken; use [deepseek-2]: "
                        "\nPaste the key, or press Enter to export DEEPSEEK_API_KEY yourself later.\nAPI key: "
                        "\nNo DEEPSEEK_API_KEY stored. Export it, then start vesk again — your other answers were "
                        "not saved.\n"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_TRUE(config_->providers.empty());
}

TEST_F(FirstRun, ALocalServerNamedLikeARouteIsDeclaredUnderAnotherName) {
  add_route("ollama", "Ollama", std::nullopt);
  ScriptedTerminal terminal({"2", "", "", "http://box:11434/v1", "qwen3", "1"});
  ASSERT_EQ(run(terminal), Outcome::provider_declared);
  EXPECT_EQ(terminal.output(),
            "How do you want to authenticate?\n\n"
            "  1) API key\n"
            "  2) Nothing — a local server (Ollama, LM Studio, vLLM)\n"
            "\n"
            "Choice [1-2, default API key]: "
            "\nWhich local server?\n\n"
            "  1) Ollama — http://localhost:11434/v1\n"
            "  2) LM Studio — http://localhost:1234/v1\n"
            "  3) vLLM — http://localhost:8000/v1\n"
            "  4) Something else\n"
            "\n"
            "Choice [1-4, default Ollama]: "
            "That name is taken; use [ollama-local]: "
            "Base URL [http://localhost:11434/v1]: "
            "Model: "
            "\n  1) low\n  2) medium\n  3) high\n  4) xhigh\n  5) max\n"
            "Reasoning effort [1-5, default high]: "
            "\nUsing ollama-local with qwen3 at low effort — change it any time in config.toml.\n\n");
  EXPECT_EQ(written(),
            "provider = \"ollama-local\"\nmodel = \"qwen3\"\nreasoning_effort = \"low\"\n"
            "\n[providers.ollama-local]\n"
            "display_name = \"Ollama\"\nbase_url = \"http://box:11434/v1\"\nwire = \"chat_completions\"\n");
}

TEST_F(FirstRun, ADeclaredEndpointWithAnUnstoredVariableStops) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY");
  // Local server, "Something else": name, address, wire, variable, default model.
  ScriptedTerminal terminal({"2", "4", "lab", "http://lab/v1", "", "VESK_TEST_KEY", "m"});
  ASSERT_EQ(run(terminal), Outcome::stopped);
  EXPECT_THAT(terminal.output(), Not(HasSubstr("Paste the key")));
  EXPECT_THAT(terminal.output(), HasSubstr("\nNo VESK_TEST_KEY stored. Export it, then start vesk again — your "
                                           "other answers were not saved.\n"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(FirstRun, TheEndOfInputAfterADeclarationStopsAtThePastePrompt) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY");
  // API key, "Something else": the input ends at "Default model".
  ScriptedTerminal terminal({"1", "7", "nv", "http://nv/v1", "", ""});
  ASSERT_EQ(run(terminal), Outcome::stopped);
  EXPECT_TRUE(terminal.output().ends_with("Default model: "
                                          "\nPaste the key, or press Enter to export NV_API_KEY yourself later.\n"
                                          "API key: "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));
}

TEST_F(FirstRun, SignInRunsOnlyWhenNoCredentialIsUsable) {
  auto signed_out = std::make_shared<FakeSignIn>(false);
  add_route("codex", "Codex", std::nullopt, std::vector<ModelInfo>{model("gpt-x", "GPT X")}, signed_out);
  ScriptedTerminal terminal({"2", "", ""});
  ASSERT_EQ(run(terminal), Outcome::unchanged);
  EXPECT_EQ(signed_out->logins, 1);
  EXPECT_THAT(terminal.output(), HasSubstr("Choice [1-3, default API key]: \nSigning in to Codex.\n"
                                           "To authenticate, visit:\n  https://example.test/device\n"
                                           "and enter the code:\n  ABCD-1234\n\n"
                                           "\nWhich model?\n\n  1) GPT X (gpt-x)\n"));
  EXPECT_EQ(written(), "provider = \"codex\"\nmodel = \"gpt-x\"\nreasoning_effort = \"high\"\n");
}

TEST_F(FirstRun, ASignedInVendorIsPickedAtOnceAndAFailedSignInIsTheError) {
  auto signed_in = std::make_shared<FakeSignIn>(true);
  add_route("codex", "Codex", std::nullopt, std::vector<ModelInfo>{model("gpt-x", "GPT X")}, signed_in);
  auto refused = std::make_shared<FakeSignIn>(false, false);
  add_route("zozi", "Zozi", std::nullopt, std::vector<ModelInfo>{}, refused);

  ScriptedTerminal failing({"3"});
  auto failed = run(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sign-in refused");
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  ScriptedTerminal at_once({"2"});
  EXPECT_EQ(run(at_once), Outcome::stopped);  // the input ends at the model question
  EXPECT_EQ(signed_in->logins, 0);
  EXPECT_THAT(at_once.output(), HasSubstr("Choice [1-4, default API key]: \nWhich model?"));
}

TEST_F(FirstRun, AKeyRouteWhoseSignInIsMissingStops) {
  add_route("codex", "Codex", "OPENAI_API_KEY", std::vector<ModelInfo>{}, std::make_shared<FakeSignIn>(false));
  ScriptedTerminal terminal({"1", "1", ""});
  ASSERT_EQ(run(terminal), Outcome::stopped);
  EXPECT_TRUE(terminal.output().ends_with(
      "\nNot signed in to codex. Run `vesk login codex` and start vesk again — your other answers were not "
      "saved.\n"));
}

TEST_F(FirstRun, TheEffortDefaultFollowsTheModel) {
  struct Case {
    std::vector<ReasoningEffort> efforts;
    std::optional<ReasoningEffort> default_effort;
    std::string prompt;
  };
  using enum ReasoningEffort;
  const std::vector<Case> cases = {
      {{low, medium, high}, medium, "Reasoning effort [1-3, default high]: "},
      {{low, medium}, low, "Reasoning effort [1-2, default low]: "},
      {{low, medium}, std::nullopt, "Reasoning effort [1-2, default medium]: "},
      {{medium, ultra}, xhigh, "Reasoning effort [1-2, default ultra]: "},
  };
  ASSERT_TRUE(composed_.credentials->save(*credentials::CredentialRef::make("ANTHROPIC_API_KEY"), "sk-ant"));
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY",
            std::vector<ModelInfo>{model("m0", "M0", {}, cases[0].efforts, cases[0].default_effort),
                                   model("m1", "M1", {}, cases[1].efforts, cases[1].default_effort),
                                   model("m2", "M2", {}, cases[2].efforts, cases[2].default_effort),
                                   model("m3", "M3", {}, cases[3].efforts, cases[3].default_effort)});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ScriptedTerminal terminal({"1", "1", std::to_string(i + 1)});
    EXPECT_EQ(run(terminal), Outcome::stopped);
    EXPECT_TRUE(terminal.output().ends_with(cases[i].prompt)) << i;
  }
}

TEST_F(FirstRun, AFailedListingAsksForTheModelWithTheConfiguredOneAsDefault) {
  add_route("anthropic", "Anthropic", "ANTHROPIC_API_KEY", std::nullopt);
  ::setenv("ANTHROPIC_API_KEY", "sk-env", 1);
  config_->selection = {"anthropic", "claude-x"};
  ScriptedTerminal terminal({"1", "1", "", "5"});
  ASSERT_EQ(run(terminal), Outcome::unchanged);
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_THAT(terminal.output(), HasSubstr("Model [claude-x]: "));
  EXPECT_EQ(written(), "provider = \"anthropic\"\nmodel = \"claude-x\"\nreasoning_effort = \"max\"\n");

  // A blank answer without a default stops.
  config_->selection = {"other", "claude-x"};
  std::filesystem::remove(config_file());
  ScriptedTerminal blank({"1", "1", ""});
  ::setenv("ANTHROPIC_API_KEY", "sk-env", 1);
  EXPECT_EQ(run(blank), Outcome::stopped);
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_TRUE(blank.output().ends_with("Model: "));
}

TEST_F(FirstRun, RefusedCredentialNamesAndUnwritableHomesAreErrors) {
  add_route("odd", "Odd", "NOT-A-NAME");
  ScriptedTerminal refused({"1", "1"});
  auto bad_name = run(refused);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().one_line(),
            "the credential name for `odd`: invalid credential reference `NOT-A-NAME`: expected a shell identifier");

  std::ofstream(dir_ / "home") << "a file where the home should be";
  ScriptedTerminal local({"2", "3", "", "m", "1"});
  auto unwritable = run(local);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "creating " + (dir_ / "home").string());
}

}  // namespace
}  // namespace vesk::cli::first_run
