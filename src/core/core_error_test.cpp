/*
 * Checks that each CoreError kind reports the expected message, formatted text, cause and debug
 * form, and that a wrapped error stays whole with its error code. Also checks that a session build
 * fails with a Rollout error carrying the path and the reason when its transcript cannot be
 * opened.
 */
#include "core/core_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/store.hpp"
#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"

namespace vesk::core {
namespace {

using provider_api::ProviderError;

// What each kind shows, what it names as its cause and how it debug-prints.
TEST(CoreError, WrappedErrorsKeepTheirOwnTextAndCause) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string message;
    std::optional<std::string> cause;
    std::string debug;
  };
  // Using a system error code lets the expected I/O texts match whatever message the platform
  // gives for it.
  const std::error_code enospc = std::make_error_code(std::errc::no_space_on_device);
  // A provider error and the workspace time-out have no cause, while a workspace read's cause is
  // its source text. A checkpoint command failure has no cause, but a checkpoint I/O failure does.
  std::vector<Case> cases = {
      {ProviderError::unauthorized("expired"), CoreError::Provider, "authentication failed: expired", std::nullopt,
       R"(Provider(Unauthorized("authentication failed: expired")))"},
      {RolloutError::io("/s/rollout.jsonl", enospc), CoreError::Rollout, "/s/rollout.jsonl: " + enospc.message(),
       enospc.message(),
       R"(Rollout(Io { path: "/s/rollout.jsonl", source: ")" + enospc.message() + R"(" }))"},
      {RolloutError::serialize("bad number"), CoreError::Rollout, "could not serialize a session event: bad number",
       "bad number", R"(Rollout(Serialize("bad number")))"},
      {workspace::WorkspaceError{workspace::WorkspaceError::Read{"/w/AGENTS.md", "Permission denied", {}}},
       CoreError::Workspace, "/w/AGENTS.md: Permission denied", "Permission denied",
       R"(Workspace("/w/AGENTS.md: Permission denied"))"},
      {workspace::WorkspaceError{workspace::WorkspaceError::TimedOut{2000}}, CoreError::Workspace,
       "command timed out after 2000ms", std::nullopt, R"(Workspace("command timed out after 2000ms"))"},
      {checkpoint::CheckpointError{checkpoint::CheckpointError::Command{"add", "fatal: nope"}}, CoreError::Checkpoint,
       "git add failed: fatal: nope", std::nullopt, R"(Checkpoint("git add failed: fatal: nope"))"},
      {checkpoint::CheckpointError::io("/c/index", enospc), CoreError::Checkpoint, "/c/index: " + enospc.message(),
       enospc.message(), R"(Checkpoint("/c/index: )" + enospc.message() + R"("))"},
      {CoreError::step_limit(64), CoreError::StepLimit, "the turn made 64 model calls without finishing",
       std::nullopt, "StepLimit { steps: 64 }"},
      {CoreError::incomplete("a provider"), CoreError::Incomplete, "a session needs a provider", std::nullopt,
       R"(Incomplete("a provider"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting through fmt must give the same text as message.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.cause(), c.cause) << c.message;
    EXPECT_EQ(c.error.debug_form(), c.debug);
  }
  // The wrapped error is kept whole, not only its text.
  CoreError rollout = RolloutError::io("/s/rollout.jsonl", enospc);
  ASSERT_TRUE(rollout.rollout_error);
  // The error code survives the conversion along with the text.
  EXPECT_EQ(rollout.rollout_error->code(), enospc);
}

TEST(CoreError, ATranscriptThatCannotBeOpenedFailsTheBuildWithItsPathAndCause) {
  testing::TempDir home;
  const auto id = protocol::SessionId::new_v7();
  const auto dir = std::filesystem::path(session_dir(home.abs(), home.abs(), id).str());
  // A directory where the transcript should be: opening it for writing fails.
  std::filesystem::create_directories(dir / "rollout.jsonl");
  auto config = testing::test_config();
  config.home = home.abs();
  config.workspace = home.abs();
  SessionBuilder b;
  b.config = config;
  b.provider = std::make_shared<testing::ScriptedProvider>();
  // Both a config and a provider are given, so the failure comes from opening the transcript.
  auto built = std::move(b).resume(id, {}).build();
  ASSERT_FALSE(built);
  const std::string reason = std::make_error_code(std::errc::is_a_directory).message();
  EXPECT_EQ(built.error().kind, CoreError::Rollout);
  // The message is the path followed by the platform's text for the error, with no words added by
  // the core.
  EXPECT_EQ(built.error().message(), (dir / "rollout.jsonl").string() + ": " + reason);
  EXPECT_EQ(built.error().cause(), reason);
  ASSERT_TRUE(built.error().rollout_error);
  EXPECT_EQ(built.error().rollout_error->code(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace vesk::core
