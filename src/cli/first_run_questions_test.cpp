/*
 * Tests the question helpers against a ScriptedTerminal built from a list of lines. Each test
 * checks the returned value and also the exact text written, which pins down the prompt wording,
 * the re-ask messages and the order of the questions. End of input is simulated by running out of
 * scripted lines. The key-storing tests run over a MemoryKeychain that fail_with can make refuse
 * saves.
 */
#include "cli/first_run_questions.hpp"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/first_run_test_terminal.hpp"
#include "credentials/keychain.hpp"
#include "credentials/keyring_store.hpp"

namespace vesk::cli::first_run {
namespace {

using ::testing::HasSubstr;

TEST(FirstRunAsk, ShowsTheDefaultTrimsAndFallsBackToIt) {
  struct Case {
    std::string default_answer;
    std::vector<std::string> lines;
    std::optional<std::string> answer;
    std::string shown;
  };
  // Each case pairs the scripted lines with the expected answer and the exact prompt. The first
  // case has a blank line taking the default, and the last has an empty script giving none while
  // the prompt is still written.
  const std::vector<Case> cases = {
      {"http://h/v1", {"   "}, "http://h/v1", "Base URL [http://h/v1]: "},
      {"http://h/v1", {"  word\t"}, "word", "Base URL [http://h/v1]: "},
      {"", {""}, "", "Base URL: "},
      {"", {"\u00a0x\u3000"}, "x", "Base URL: "},  // Unicode blanks
      {"http://h/v1", {}, std::nullopt, "Base URL [http://h/v1]: "},
  };
  for (const auto& c : cases) {
    ScriptedTerminal terminal(c.lines);
    EXPECT_EQ(ask(terminal, "Base URL", c.default_answer), c.answer) << c.shown;
    EXPECT_EQ(terminal.output(), c.shown);
  }
}

TEST(FirstRunAsk, AHiddenAnswerIsReadAsASecret) {
  ScriptedTerminal terminal({" sk-1 "});
  EXPECT_EQ(ask(terminal, "API key", "", Echo::hidden), "sk-1");
  // secrets() holds the raw line with its spaces, which shows the hidden path went through
  // read_secret and that ask trimmed it afterwards.
  EXPECT_EQ(terminal.secrets(), std::vector<std::string>{" sk-1 "});
}

TEST(FirstRunChoose, TakesNumbersInRangeAndAsksAgainForAnythingElse) {
  // A blank line gives the default index 1. "04" is 4, so it gives index 3. " 3 " is trimmed and
  // "+3" loses its plus sign, so both give index 2.
  const std::vector<std::pair<std::string, std::size_t>> accepted = {{"", 1}, {" 3 ", 2}, {"+3", 2}, {"04", 3}, {"1", 0}};
  for (const auto& [line, index] : accepted) {
    ScriptedTerminal terminal({line});
    EXPECT_EQ(choose(terminal, "Choice", 4, "Two", 1), index) << line;
    EXPECT_EQ(terminal.output(), "Choice [1-4, default Two]: ");
  }

  // Each refused line is followed by "4", so choose returns index 3 after exactly one re-ask. The
  // two long numbers exceed 64 bits and must be refused rather than wrap.
  const std::vector<std::string> refused = {"0", "5", "-1", "+", "-", "++3", "3a", "x", "123456789012345678901",
                                            "18446744073709551616"};
  for (const auto& line : refused) {
    ScriptedTerminal terminal({line, "4"});
    EXPECT_EQ(choose(terminal, "Choice", 4, "Two", 1), 3u) << line;
    EXPECT_EQ(terminal.output(),
              "Choice [1-4, default Two]: Enter a number between 1 and 4.\nChoice [1-4, default Two]: ")
        << line;
  }

  // An out-of-range answer followed by end of input gives none, not the default.
  ScriptedTerminal ended({"9"});
  EXPECT_EQ(choose(ended, "Choice", 4, "Two", 1), std::nullopt);
}

TEST(FirstRunDeclare, AsksUntilEachAnswerIsUsable) {
  // Trace of the script: "" and "  " are blank names and "ollama" is taken, so "my-gpu.box"
  // becomes the name. "" is refused as the address before the URL is accepted. "7" is out of
  // range, so "2" selects responses. "" takes the suggested variable, and "  m1  " is trimmed into
  // the model.
  ScriptedTerminal terminal({"", "  ", "ollama", "my-gpu.box", "", "http://gpu:8000/v1", "7", "2", "", "  m1  "});
  auto declaration = declare(terminal, {"anthropic", "ollama"}, true);
  ASSERT_TRUE(declaration);
  EXPECT_EQ(declaration->name, "my-gpu.box");
  EXPECT_EQ(declaration->base_url, "http://gpu:8000/v1");
  EXPECT_EQ(declaration->wire, config_types::WireFormat::responses);
  EXPECT_EQ(declaration->env_key, "MY_GPU_BOX_API_KEY");  // the blank line took the suggestion
  EXPECT_EQ(declaration->default_model, "m1");
  EXPECT_FALSE(declaration->display_name);
  // unread() of 0 shows that every scripted line was consumed, so no question was skipped.
  EXPECT_EQ(terminal.unread(), 0u);
  EXPECT_EQ(terminal.output(),
            "\n"
            "Short name (e.g. `nvidia`, `ollama`): A name is needed to select this endpoint later.\n"
            "Short name (e.g. `nvidia`, `ollama`): A name is needed to select this endpoint later.\n"
            "Short name (e.g. `nvidia`, `ollama`): `ollama` is already a provider — pick another name.\n"
            "Short name (e.g. `nvidia`, `ollama`): "
            "Base URL (e.g. `http://localhost:11434/v1`): An address is needed.\n"
            "Base URL (e.g. `http://localhost:11434/v1`): "
            "\n"
            "  1) chat_completions (OpenAI-compatible: Ollama, vLLM, most gateways)\n"
            "  2) responses (OpenAI)\n"
            "  3) messages (Anthropic)\n"
            "Wire format [1-3, default chat_completions]: Enter a number between 1 and 3.\n"
            "Wire format [1-3, default chat_completions]: "
            "\nThe variable your key is read from — it is not stored in config.toml.\n"
            "Credential variable (e.g. `NVIDIA_API_KEY`) [MY_GPU_BOX_API_KEY]: "
            "Default model: ");
}

TEST(FirstRunDeclare, ARefusedSuggestionIsShownAndTheQuestionRepeats) {
  // "3d" suggests 3D_API_KEY, which is no shell identifier.
  ScriptedTerminal terminal({"3d", "http://x/v1", "", "", "bad name", "D3_KEY", ""});
  auto declaration = declare(terminal, {}, true);
  ASSERT_TRUE(declaration);
  EXPECT_EQ(declaration->env_key, "D3_KEY");
  EXPECT_FALSE(declaration->default_model);
  EXPECT_THAT(terminal.output(),
              HasSubstr("Credential variable (e.g. `NVIDIA_API_KEY`) [3D_API_KEY]: "
                        "invalid credential reference `3D_API_KEY`: expected a shell identifier\n"
                        "Credential variable (e.g. `NVIDIA_API_KEY`) [3D_API_KEY]: "
                        "invalid credential reference `bad name`: expected a shell identifier\n"));
}

TEST(FirstRunDeclare, WithoutAKeyABlankVariableMeansNoneAndTheEndOfInputOnlySparesTheDefaultModel) {
  // The blank answer at the credential question sets no env_key. Input then ends at the default
  // model, which is the one question whose end of input still yields a declaration.
  ScriptedTerminal keyless({"lab", "http://lab/v1", "3", ""});
  auto declaration = declare(keyless, {}, false);
  ASSERT_TRUE(declaration);  // the input ended at "Default model"
  EXPECT_FALSE(declaration->env_key);
  EXPECT_FALSE(declaration->default_model);
  EXPECT_EQ(declaration->wire, config_types::WireFormat::messages);
  EXPECT_THAT(keyless.output(), HasSubstr("\nLeave blank if this endpoint needs no credential.\n"
                                          "Credential variable (e.g. `NVIDIA_API_KEY`): Default model: "));

  const std::vector<std::string> script = {"lab", "http://lab/v1", "3"};
  // Cutting the script after 0 to 3 answers ends input at the name, address, wire or credential
  // question, and each of these must make declare give none.
  for (std::size_t answered = 0; answered <= script.size(); ++answered) {
    ScriptedTerminal cut(std::vector<std::string>(script.begin(), script.begin() + static_cast<long>(answered)));
    EXPECT_FALSE(declare(cut, {}, false)) << answered;
  }
}

TEST(FirstRunDeclare, SuggestsOneUnderscorePerCharacter) {
  EXPECT_EQ(suggested_key_variable("my-gpu.box"), "MY_GPU_BOX_API_KEY");
  EXPECT_EQ(suggested_key_variable("3d"), "3D_API_KEY");
  EXPECT_EQ(suggested_key_variable("Ab9"), "AB9_API_KEY");
  // "ü" and "漢" take two and three bytes but each yields one underscore, as does the space.
  EXPECT_EQ(suggested_key_variable("\u00fcber \u6f22"), "_BER___API_KEY");
}

class FirstRunStoreKey : public ::testing::Test {
 protected:
  std::shared_ptr<credentials::MemoryKeychain> keychain_ = std::make_shared<credentials::MemoryKeychain>();
  // The store is built over the shared keychain_, so a test can make the keychain fail after the
  // store exists.
  credentials::KeyringStore store_{keychain_, "vesk"};
  credentials::CredentialRef credential_ = *credentials::CredentialRef::make("OPENROUTER_API_KEY");
  // offer_ ends with the "API key: " prompt, so the scripted read_secret records its prompt in
  // output() as well.
  const std::string offer_ = "\nPaste the key, or press Enter to export OPENROUTER_API_KEY yourself later.\nAPI key: ";
};

TEST_F(FirstRunStoreKey, AStoredKeyIsReadWithoutEchoAndNeverShown) {
  ScriptedTerminal terminal({"  sk-or-123  "});
  auto result = store_key(terminal, store_, credential_, "OPENROUTER_API_KEY");
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(store_.load(credential_).value(), "sk-or-123");
  EXPECT_EQ(terminal.secrets().size(), 1u);
  EXPECT_EQ(terminal.output(), offer_ + "Stored.\n");
}

TEST_F(FirstRunStoreKey, ABlankLineGoesOnAndTheEndOfInputStopsBothStoringNothing) {
  ScriptedTerminal blank({""});
  // A blank line gives true and end of input gives false. The load afterwards checks that neither
  // one left a key in the keychain.
  EXPECT_EQ(store_key(blank, store_, credential_, "OPENROUTER_API_KEY"), true);
  ScriptedTerminal ended;
  EXPECT_EQ(store_key(ended, store_, credential_, "OPENROUTER_API_KEY"), false);
  EXPECT_EQ(ended.output(), offer_);
  EXPECT_EQ(store_.load(credential_).value(), std::nullopt);
}

TEST_F(FirstRunStoreKey, ARefusedSaveIsAnErrorNamingTheVariableButNotTheKey) {
  // With the keychain failing, store_key must return the error and must not print "Stored.".
  keychain_->fail_with(credentials::KeychainFailure::no_storage_access);
  ScriptedTerminal terminal({"sk-secret"});
  auto result = store_key(terminal, store_, credential_, "OPENROUTER_API_KEY");
  ASSERT_FALSE(result);
  // The message is the context added in store_key, and the keychain failure is kept as its single
  // cause. one_line is checked to make sure it carries no key text.
  EXPECT_EQ(result.error().message(), "storing OPENROUTER_API_KEY");
  EXPECT_EQ(result.error().causes().size(), 1u);
  EXPECT_THAT(result.error().one_line(), ::testing::Not(HasSubstr("sk-secret")));
  EXPECT_THAT(terminal.output(), ::testing::Not(HasSubstr("Stored.")));
}

}  // namespace
}  // namespace vesk::cli::first_run
