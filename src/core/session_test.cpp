#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/test_fakes.hpp"

namespace vesk::core {
namespace {

using namespace testing;

// Front ends copy a filled builder to open further sessions from it.
static_assert(std::is_copy_constructible_v<SessionBuilder>);

TEST(SessionMode, TheSwitchAndThePlanFlagAreOneSetting) {
  Rig rig;
  auto session = rig.build();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_mode()->get(), SessionMode::default_mode);
  EXPECT_EQ(session->plan_mode(), nullptr);

  auto flag = std::make_shared<std::atomic<bool>>(true);
  SessionBuilder b;
  b.config = rig.config;
  b.provider = rig.provider;
  b.transcript = rig.transcript;
  b.plan_mode = flag;
  auto planned = std::move(b).build();
  ASSERT_TRUE(planned);
  auto mode = (*planned)->session_mode();
  EXPECT_EQ((*planned)->plan_mode(), flag);
  EXPECT_EQ(mode->get(), SessionMode::plan);
  // The front end switches the mode: plan mode sees it in its flag...
  mode->set(SessionMode::default_mode);
  EXPECT_FALSE(flag->load());
  // ...and plan mode leaving itself shows in the switch.
  flag->store(true);
  EXPECT_EQ(mode->get(), SessionMode::plan);
  EXPECT_EQ(static_cast<std::uint8_t>(mode->get()), 1u);
}

// A session whose snapshot store is opened by `open`, with one changing tool,
// run for two turns that each call the tool once.
struct WarmingRun {
  std::vector<std::string> warnings;
  std::vector<std::string> notices;
  int opens = 0;
  std::size_t checkpoints = 0;
  bool turns_ok = true;
};

WarmingRun run_with_opener(std::function<checkpoint::CheckpointError()> fail) {
  WarmingRun run;
  Rig rig;
  rig.config.checkpoints_enabled = true;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = std::make_shared<FakeTool>("edit", tool::ToolKind::Edit);
  auto contributor = std::make_shared<Tools>();
  contributor->list = {tool};
  rig.extensions.add_tool_contributor(contributor);
  auto opens = std::make_shared<std::atomic<int>>(0);
  rig.open_checkpoints = [opens, fail](const paths::AbsPath&, const std::vector<paths::AbsPath>&, const std::string&,
                                       const paths::AbsPath&, const checkpoint::CheckpointSettings&)
      -> std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError> {
    ++*opens;
    return std::unexpected(fail());
  };
  for (int turn = 0; turn < 2; ++turn) {
    rig.provider->scripts.push_back(tool_reply({{"edit", "{}"}}));
    rig.provider->scripts.push_back(text_reply("ok"));
  }
  auto [updates_tx, updates_rx] = support::channel<TurnUpdate>();
  auto session = std::move(*rig.builder().updates(std::move(updates_tx)).build());
  CapturedLog log;
  for (int turn = 0; turn < 2; ++turn) run.turns_ok = run.turns_ok && session->run_turn(user("change it")).has_value();
  session.reset();
  while (auto update = updates_rx.recv()) {
    if (auto* notice = std::get_if<TurnUpdate::Notice>(&update->value)) run.notices.push_back(notice->text);
  }
  // What the person is told is logged below the default filter; what they
  // are not is a warning.
  for (const auto& line : log.lines()) {
    if (line.starts_with("warn ") || line.starts_with("info ")) run.warnings.push_back(line);
  }
  run.opens = opens->load();
  run.checkpoints = rig.transcript->of<protocol::events::Checkpoint>().size();
  return run;
}

TEST(CheckpointWarming, AFailureIsWarnedOnceAndTheTurnsGoOnWithoutSnapshots) {
  struct Case {
    const char* name;
    std::function<checkpoint::CheckpointError()> fail;
    std::string warning;
  };
  std::vector<Case> cases = {
      {"the store does not open", [] { return checkpoint::CheckpointError{checkpoint::CheckpointError::NoGit{}}; },
       "info vesk_core::session: checkpoints are off for this session error=git is not installed"},
      {"the warming task breaks down", []() -> checkpoint::CheckpointError { throw std::runtime_error("worker lost"); },
       "warn vesk_core::session: the snapshot store was never opened error=worker lost"},
  };
  for (const auto& c : cases) {
    WarmingRun run = run_with_opener(c.fail);
    EXPECT_TRUE(run.turns_ok) << c.name;
    EXPECT_EQ(run.opens, 1) << c.name;
    EXPECT_EQ(run.checkpoints, 0u) << c.name;
    ASSERT_EQ(run.warnings.size(), 1u) << c.name;
    EXPECT_NE(run.warnings[0].find(c.warning), std::string::npos) << c.name << ": " << run.warnings[0];
    // The person hears of it once, with the reason, not at every turn.
    ASSERT_EQ(run.notices.size(), 1u) << c.name;
    EXPECT_TRUE(run.notices[0].starts_with("no snapshot of the working tree before this turn's changes")) << c.name;
  }
}


// An opener that counts its calls and wakes whoever waits for the first.
struct OpenWatch {
  std::mutex mutex;
  std::condition_variable changed;
  int opens = 0;
  bool cancelled = false;

  bool wait_for_open() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return opens > 0; });
  }
};

TEST(CheckpointWarming, ASessionThatEndsWhileTheStoreOpensStopsItRatherThanWaiting) {
  Rig rig;
  rig.config.checkpoints_enabled = true;
  // A call starts the store opening; one that only reads never waits for it.
  add_tool(rig, "look", tool::ToolKind::Read);
  auto watch = std::make_shared<OpenWatch>();
  // A store that takes as long as the session lets it: a large tree's first staging.
  rig.open_checkpoints = [watch](const paths::AbsPath&, const std::vector<paths::AbsPath>&, const std::string&,
                                 const paths::AbsPath&, const checkpoint::CheckpointSettings& settings)
      -> std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError> {
    {
      std::lock_guard lock(watch->mutex);
      ++watch->opens;
      watch->changed.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settings.cancel.cancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(watch->mutex);
    watch->cancelled = settings.cancel.cancelled();
    return std::unexpected(checkpoint::CheckpointError{checkpoint::CheckpointError::Command{"add", "cancelled"}});
  };
  rig.provider->scripts.push_back(tool_reply({{"look", "{}"}}));
  rig.provider->scripts.push_back(text_reply("nothing changed"));
  auto session = rig.build();
  CapturedLog log;
  ASSERT_TRUE(session->run_turn(user("hello")));
  ASSERT_TRUE(watch->wait_for_open());
  session.reset();
  EXPECT_TRUE(watch->cancelled);
  EXPECT_TRUE(log.matching("warn ").empty());
}

}  // namespace
}  // namespace vesk::core
