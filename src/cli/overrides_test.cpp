/*
 * Tests that apply_overrides writes each given command-line option over a configuration built from
 * empty layers. A change of provider clears the configured model unless a model is given in the
 * same call, and naming the current provider again keeps it.
 */
#include "cli/overrides.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

// Every case starts from this same provider and model pair, so each expectation shows only what
// the override changed. The results of try_from and from_layers are dereferenced without a check.
config::Config configured(std::string provider, std::string model) {
  auto root = paths::AbsPath::try_from("/nowhere");
  auto config = config::Config::from_layers({*root, *root}, {}, std::nullopt);
  config->selection = {std::move(provider), std::move(model)};
  return std::move(*config);
}

TEST(Overrides, AnotherProviderForgetsTheConfiguredModelUnlessOneIsGiven) {
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    config_types::ModelSelection expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"zozi", "grok"}},
      {"zozi", std::nullopt, {"zozi", "grok"}},    // the same route keeps its model
      {"ollama", std::nullopt, {"ollama", ""}},    // another route empties it
      {"ollama", "llama3", {"ollama", "llama3"}},  // a given model always wins
      {std::nullopt, "other", {"zozi", "other"}},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one case's emptied model from carrying into the
    // next.
    config::Config config = configured("zozi", "grok");
    Cli cli;
    cli.provider = c.provider;
    cli.model = c.model;
    ASSERT_TRUE(apply_overrides(config, cli));
    EXPECT_EQ(config.selection, c.expected) << c.provider.value_or("-") << " " << c.model.value_or("-");
  }
}

TEST(Overrides, TheOtherOptionsReplaceTheirSettings) {
  config::Config config = configured("zozi", "grok");
  Cli cli;
  cli.reasoning_effort = protocol::ReasoningEffort::low;
  cli.sandbox = config_types::SandboxMode::read_only;
  cli.instructions = "terse";
  cli.memory_dir = std::filesystem::path("/notes");
  ASSERT_TRUE(apply_overrides(config, cli));
  EXPECT_EQ(config.reasoning_effort, protocol::ReasoningEffort::low);
  EXPECT_EQ(config.sandbox.mode, config_types::SandboxMode::read_only);
  EXPECT_EQ(config.instructions, "terse");
  // memory_dir arrives as a filesystem path and is turned into a string before apply_memory_dir,
  // so the stored directory reads back as the same text.
  EXPECT_EQ(config.memory.dir->str(), "/notes");
}

}  // namespace
}  // namespace vesk::cli
