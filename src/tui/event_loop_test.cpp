#include "tui/event_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "support/unique_fd.hpp"
#include "terminal/backend.hpp"
#include "tests/support/eventually.hpp"

namespace vesk::tui {
namespace event_loop_test {

using namespace std::chrono_literals;

// Counts what the loop asks of it; `q` quits, a timer can be asked for.
class CountingTarget final : public LoopTarget {
 public:
  std::optional<std::chrono::milliseconds> next_wakeup(std::chrono::milliseconds) override {
    ++wakeup_calls;
    return timer;
  }
  void on_timer() override {
    ++timers;
    if (quit_after_timers && timers >= *quit_after_timers) quit_now = true;
  }
  void apply_notice(const Notice& notice) override { text += display_text(notice); }
  void apply(conversation::Update update) override {
    if (const auto* chunk = std::get_if<conversation::Update::MessageChunk>(&update.value)) text += chunk->text;
  }
  bool banner_due() const override { return banner_waits; }
  bool settle_banner() override {
    if (!banner_arrived) return false;
    banner_waits = false;
    ++banners;
    return true;
  }
  void handle(const terminal::Event& event) override {
    if (const auto* key = std::get_if<terminal::KeyEvent>(&event); key && key->ch == U'q') quit_now = true;
    if (const auto* key = std::get_if<terminal::KeyEvent>(&event); key && key->ch == U'c') copy = "picked";
  }
  std::optional<std::filesystem::path> take_edit() override { return std::nullopt; }
  std::optional<std::string> take_copy() override { return std::exchange(copy, std::nullopt); }
  bool mouse_wanted() const override { return true; }
  bool quit() const override { return quit_now; }
  std::optional<terminal::Position> draw(terminal::Buffer& frame) override {
    ++draws;
    frame.set_text({0, 0}, text, {});
    return std::nullopt;
  }

  std::optional<std::chrono::milliseconds> timer;
  std::optional<int> quit_after_timers;
  int wakeup_calls = 0;
  int timers = 0;
  std::atomic<int> draws = 0;
  std::string text;
  bool banner_waits = false;
  std::atomic<bool> banner_arrived = false;
  int banners = 0;
  bool quit_now = false;
  std::optional<std::string> copy;
};

// A loop that never draws fails the test once the patience is out, instead
// of hanging the suite.
void await_first_draw(const CountingTarget& target) {
  EXPECT_TRUE(test_support::eventually([&] { return target.draws >= 1; }, 60s, 5ms)) << "the loop never drew";
}

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    input_read_ = support::UniqueFd(fds[0]);
    input_write_ = support::UniqueFd(fds[1]);
    backend_ = std::make_shared<terminal::MemoryBackend>(terminal::Size{40, 5});
    screen_.emplace(backend_, terminal::Size{40, 5});
    auto [ctx, crx] = support::channel<conversation::Update>();
    auto [otx, orx] = support::channel<conversation::Update>();
    conversation_tx_.emplace(std::move(ctx));
    own_tx_.emplace(std::move(otx));
    sources_.emplace(LoopSources{std::move(crx), std::move(orx)});
  }

  // The loop on the fake target, reading `input_read_` as its terminal.
  std::expected<void, terminal::TerminalError> run_loop(CountingTarget& target) {
    const int in = input_read_.get();
    const int out = backend_fd_;
    LoopTerminal term{*screen_, terminal::Tty{in, out},
                      [in, out] { return std::make_unique<terminal::EventSource>(terminal::Tty{in, out}); }};
    return event_loop(std::move(term), target, std::move(*sources_), true);
  }
  void type(std::string_view bytes) { ASSERT_EQ(::write(input_write_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  support::UniqueFd input_read_;
  support::UniqueFd input_write_;
  int backend_fd_ = STDERR_FILENO;
  std::shared_ptr<terminal::MemoryBackend> backend_;
  std::optional<terminal::Screen> screen_;
  std::optional<support::Sender<conversation::Update>> conversation_tx_;
  std::optional<support::Sender<conversation::Update>> own_tx_;
  std::optional<LoopSources> sources_;
};

conversation::Update chunk(std::string text) { return {conversation::Update::MessageChunk{std::move(text)}}; }

// What is waiting when a pass looks is applied together and drawn once.
TEST_F(EventLoop, WaitingUpdatesAreDrawnTogether) {
  CountingTarget target;
  for (int i = 0; i < 200; ++i) (void)conversation_tx_->send(chunk("a"));
  (void)own_tx_->send(chunk("b"));
  std::thread typist([&] {
    await_first_draw(target);
    type("q");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(target.text.size(), 201u);
  EXPECT_EQ(std::count(target.text.begin(), target.text.end(), 'b'), 1);
  EXPECT_EQ(target.draws, 1);  // and quitting draws nothing more
}

// A terminal that answers status queries is not sent a frame while it is
// behind: the frame drawn meanwhile waits, and the terminal's answer brings
// the newest one.
TEST_F(EventLoop, AFrameWaitsForASlowTerminalsAnswer) {
  CountingTarget target;
  screen_->pace_writes(true);
  (void)screen_->acknowledge();  // this terminal is known to answer
  (void)conversation_tx_->send(chunk("x"));
  std::thread typist([&] {
    await_first_draw(target);
    (void)conversation_tx_->send(chunk("a"));
    EXPECT_TRUE(test_support::eventually([&] { return target.draws >= 2; }, 60s, 5ms));
    type("\x1b[0n");  // the first frame is read
    EXPECT_TRUE(test_support::eventually([&] { return target.draws >= 3; }, 60s, 5ms)) << "the answer drew nothing";
    type("\x1b[0nq");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  const std::string written = backend_->written();
  // The first frame and the one after the answer, each with its query.
  std::size_t queries = 0;
  for (auto at = written.find("\x1b[5n"); at != std::string::npos; at = written.find("\x1b[5n", at + 1)) ++queries;
  EXPECT_EQ(queries, 2u);
  // The "a" went out only after the answer, with the second query.
  const auto second_query = written.find("\x1b[5n", written.find("\x1b[5n") + 1);
  EXPECT_LT(written.find('a'), second_query);
  EXPECT_GT(written.find('a'), written.find("\x1b[5n"));
}

// Quitting draws no frame more, and the loop ends only once the terminal has
// answered the queries it still owed: read later, the answer would reach
// the shell as typing.
TEST_F(EventLoop, QuittingTakesInTheAnswersStillOwed) {
  CountingTarget target;
  screen_->pace_writes(true);
  (void)conversation_tx_->send(chunk("x"));
  std::thread typist([&] {
    await_first_draw(target);
    type("q");
    std::this_thread::sleep_for(300ms);
    type("\x1b[0n");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(target.draws, 1);
  EXPECT_EQ(screen_->unanswered(), 0u);
  pollfd left{.fd = input_read_.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&left, 1, 0), 0) << "the answer was left for the next reader";
}

// The clipboard is written once per copy the person asked for, after the
// event that asked; a reply that holds the clipboard sequence writes nothing.
TEST_F(EventLoop, OnlyARequestedCopyReachesTheClipboard) {
  CountingTarget target;
  (void)conversation_tx_->send(chunk("\x1b]52;c;ZXZpbA==\x07"));
  std::thread typist([&] {
    await_first_draw(target);
    type("cq");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  const std::string written = backend_->written();
  EXPECT_EQ(written.find("\x1b]52;c;ZXZpbA=="), std::string::npos);
  const auto at = written.find("\x1b]52;");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(written.substr(at, 16), "\x1b]52;c;cGlja2Vk\x07");
  EXPECT_EQ(written.find("\x1b]52;", at + 1), std::string::npos);
  EXPECT_EQ(target.copy, std::nullopt);
}

// A closed channel polls readable for ever; the loop must not spin on it.
TEST_F(EventLoop, AClosedUpdateChannelIsNeverReadyAgain) {
  CountingTarget target;
  conversation_tx_.reset();
  std::thread typist([&] {
    std::this_thread::sleep_for(300ms);
    type("q");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_LE(target.wakeup_calls, 4);
  EXPECT_EQ(target.draws, 0);
}

// A sign-in's notices are drawn as they come; once the sign-in has let go of
// the channel it is never looked at again.
TEST_F(EventLoop, SignInNoticesAreAppliedAndTheirClosedChannelLeftAlone) {
  CountingTarget target;
  auto [tx, rx] = support::channel<Notice>();
  sources_->notices.emplace(std::move(rx));
  (void)tx.send(Notice{Notice::SignedIn{"docs"}});
  std::thread sign_in([&, tx = std::move(tx)]() mutable {
    await_first_draw(target);
    auto gone = std::move(tx);
  });
  std::thread typist([&] {
    sign_in.join();
    std::this_thread::sleep_for(300ms);
    type("q");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(target.text, "signed in to `docs`");
  EXPECT_EQ(target.draws, 1);
  EXPECT_LE(target.wakeup_calls, 6);
}

TEST_F(EventLoop, TheTimerRunsOnlyWhenAskedFor) {
  CountingTarget target;
  target.timer = 10ms;
  target.quit_after_timers = 3;
  auto ended = run_loop(target);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(target.timers, 3);
  EXPECT_EQ(target.draws, 2);  // the third quits
}

TEST_F(EventLoop, TheEndOfTerminalInputEndsTheLoopWithSuccess) {
  CountingTarget target;
  input_write_.reset();
  auto ended = run_loop(target);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(target.draws, 0);
}

// The counts come from another thread without waking the loop: it looks
// for them each tick while they are due, and stops looking once they came.
TEST_F(EventLoop, TheBannerCountsAreTakenOnceTheyArrive) {
  CountingTarget target;
  target.banner_waits = true;
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);
    target.banner_arrived = true;
    await_first_draw(target);
    std::this_thread::sleep_for(600ms);
    type("q");
  });
  auto ended = run_loop(target);
  typist.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(target.banners, 1);
  EXPECT_EQ(target.draws, 1);
  // A few ticks before the counts came, none after.
  EXPECT_LE(target.wakeup_calls, 6);
}

}  // namespace event_loop_test
}  // namespace vesk::tui
