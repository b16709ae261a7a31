/*
 * Tests App's state handling: its start-up values, when next_wakeup asks to be woken, how MCP
 * server notices change server state and the transcript, the progress notices of McpLoginUi,
 * rebuilding the banner cell with diff counts and start-up time, and the bookkeeping of the
 * subagent list. Each test builds its App with a FakeClock through AppRig or App::create, so time
 * moves only when the test advances it. The working directory given to App does not exist.
 */
#include "tui/app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace vesk::tui {
namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 250ms;

// Members initialise in declaration order, so `clock` exists before `made` passes it to
// App::create, and `app` can then refer into `made`. The receiver in `made.second` is the other
// end of the App's own update channel.
struct AppRig {
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  std::pair<App, support::Receiver<Update>> made = App::create(nullptr, "/nonexistent/work", clock);
  App& app = made.first;
};

const std::string& info_text(const App& app, std::size_t i) {
  // Throws, and so fails the test, when the index is out of range or the cell there is not an Info
  // cell.
  return std::get<Cell::Info>(app.transcript.cells.at(i).value()).text;
}

TEST(AppState, StartsIdleWithItsOwnUpdateChannel) {
  AppRig rig;
  EXPECT_EQ(rig.app.run_state, RunState::idle);
  EXPECT_TRUE(rig.app.mouse_wanted);
  EXPECT_EQ(rig.app.effort, std::nullopt);
  EXPECT_EQ(rig.app.service_tier, std::nullopt);
  EXPECT_EQ(rig.app.file_search.root, "/nonexistent/work");
  EXPECT_TRUE(rig.app.transcript.cells.empty());
  // The message sent on own_updates comes out of the receiver that create returned, so the two
  // ends form one channel.
  ASSERT_TRUE(rig.app.own_updates.send(Update{Update::Failed{"x"}}));
  auto got = rig.made.second.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Update::Failed>(got->value).message, "x");
}

TEST(AppState, RelativeWorkingDirectoryOnlyLosesRelativePaths) {
  auto clock = std::make_shared<support::FakeClock>();
  auto [app, rx] = App::create(nullptr, "relative/dir", clock);
  // A relative directory leaves transcript.cwd empty, while cwd and the file search root keep it
  // as given.
  EXPECT_TRUE(app.transcript.cwd.empty());
  EXPECT_EQ(app.file_search.root, "relative/dir");
  EXPECT_EQ(app.cwd, "relative/dir");
}

TEST(AppState, NextWakeupFollowsWhatAnimates) {
  struct Case {
    std::string name;
    std::function<void(App&, support::FakeClock&)> set_up;
    std::optional<std::chrono::milliseconds> want;
  };
  // A loop of the shortest interval, added as if a minute ago minus `in`.
  auto schedule_in = [](App& app, support::FakeClock& clock, std::chrono::milliseconds in) {
    // With a 60-second interval and a start of 60s minus `in` before now, the next run falls `in`
    // from now; for in = 10s the loop counts as added 50s ago. The test asserts that add returns
    // the std::uint32_t alternative here.
    auto locked = app.schedules->lock();
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(locked->add(60, "p", false, false, clock.now() - 60s + in)));
  };
  auto running = [](App& app) {
    app.run_state = RunState::running;
    // Only this helper sets turn_started; the waiting case sets run_state alone.
    app.turn_started = app.clock->now();
  };
  // Each case pairs a setup with the expected result of next_wakeup(kTick). The result is
  // std::nullopt when nothing needs a wakeup and kTick while something animates. When no turn is
  // running or waiting, the distance to the earliest schedule is returned if it is sooner than the
  // tick or if nothing animates.
  const std::vector<Case> cases = {
      {"idle", [](App&, support::FakeClock&) {}, std::nullopt},
      {"flash 4.9s old",
       [](App& app, support::FakeClock& clock) {
         app.set_flash("hi");
         // Together, the two flash cases put the end of a flash's life between 4.9s and 5.0s.
         clock.advance(4900ms);
       },
       kTick},
      {"flash 5.0s old",
       [](App& app, support::FakeClock& clock) {
         app.set_flash("hi");
         clock.advance(5s);
       },
       std::nullopt},
      {"flash from the future", [](App& app, support::FakeClock& clock) { app.flash = Flash{"x", clock.now() + 1h}; },
       kTick},
      {"turn running", [&](App& app, support::FakeClock&) { running(app); }, kTick},
      {"mention", [](App& app, support::FakeClock&) { app.file_search.mention = Mention{"src/", 0, 5, 5}; }, kTick},
      {"task viewer", [](App& app, support::FakeClock&) { app.task_viewer = "t1"; }, kTick},
      {"running subagent shown",
       [](App& app, support::FakeClock&) {
         app.subagents = {{"a1", "task", std::nullopt, 0, std::nullopt}};
         app.viewed_subagent = "a1";
         app.recording.loaded = true;
       },
       kTick},
      {"finished subagent, recording loaded",
       [](App& app, support::FakeClock&) {
         // A finished subagent (final field set) whose recording is loaded has nothing left to
         // animate.
         app.subagents = {{"a1", "task", std::nullopt, 0, std::string("completed")}};
         app.viewed_subagent = "a1";
         app.recording.loaded = true;
       },
       std::nullopt},
      {"finished subagent, recording not loaded",
       [](App& app, support::FakeClock&) {
         app.subagents = {{"a1", "task", std::nullopt, 0, std::string("completed")}};
         // Without a loaded recording, the same finished subagent still asks for the tick.
         app.viewed_subagent = "a1";
       },
       kTick},
      {"shown subagent not listed", [](App& app, support::FakeClock&) { app.viewed_subagent = "gone"; },
       std::nullopt},
      {"idle, schedule in 10s", [&](App& app, support::FakeClock& clock) { schedule_in(app, clock, 10s); }, 10s},
      {"running, schedule in 10s",
       [&](App& app, support::FakeClock& clock) {
         schedule_in(app, clock, 10s);
         // A running turn gives the tick even though a schedule is 10s away.
         running(app);
       },
       kTick},
      {"running, overdue schedule",
       [&](App& app, support::FakeClock& clock) {
         schedule_in(app, clock, 1s);
         // Advancing 3s past a schedule due in 1s leaves it 2s overdue, yet a running turn still
         // gives the tick.
         clock.advance(3s);
         running(app);
       },
       kTick},
      {"idle, overdue schedule",
       [&](App& app, support::FakeClock& clock) {
         schedule_in(app, clock, 1s);
         // When idle, the overdue schedule asks to be woken at once: 0ms rather than a negative
         // wait.
         clock.advance(3s);
       },
       0ms},
      {"idle, two schedules, the earlier wins",
       [&](App& app, support::FakeClock& clock) {
         schedule_in(app, clock, 9s);
         // Although it is added second, the 2s schedule is due first and decides the result.
         schedule_in(app, clock, 2s);
       },
       2s},
      {"waiting for permission without a turn clock, schedule in 100ms",
       [&](App& app, support::FakeClock& clock) {
         schedule_in(app, clock, 100ms);
         // While waiting, the result is the tick and not the 100ms schedule, even though
         // turn_started is never set.
         app.run_state = RunState::waiting;
       },
       kTick},
      {"idle, a loop whose interval runs past the clock's end",
       [](App& app, support::FakeClock&) {
         // Added with no start time and the largest interval, add returns the string alternative,
         // yet the expected wakeup is the schedule lifetime in seconds.
         ASSERT_TRUE(std::holds_alternative<std::string>(
             app.schedules->add(std::numeric_limits<std::uint64_t>::max(), "p", false, false)));
       },
       std::chrono::seconds(schedule::kLifetime)},
      {"flash and a schedule sooner than the tick",
       [&](App& app, support::FakeClock& clock) {
         app.set_flash("x");
         // A flash alone gives the tick, but a schedule 100ms away is sooner and wins.
         schedule_in(app, clock, 100ms);
       },
       100ms},
  };
  for (const auto& c : cases) {
    AppRig rig;
    c.set_up(rig.app, *rig.clock);
    // Streaming the name makes a failure report which case it was.
    EXPECT_EQ(rig.app.next_wakeup(kTick), c.want) << c.name;
  }
}

TEST(AppState, NoticesOfServersUpdateTheirStateAndShowUnlessThePickerDoes) {
  AppRig rig;
  auto& app = rig.app;
  // Two servers share the name "docs"; the SignedIn notice below marks only the first of them.
  app.with_mcp({{.name = "docs", .remote = true}, {.name = "docs", .remote = true}}, nullptr, nullptr);

  app.picker = Picker{Picker::Kind::mcp};
  // With the MCP picker open, progress updates mcp_activity but adds no transcript cell.
  app.apply_notice(Notice{Notice::Progress{"docs", "waiting"}});
  EXPECT_EQ(app.mcp_activity.at("docs"), "waiting");
  EXPECT_TRUE(app.transcript.cells.empty());

  app.picker.reset();
  // With no picker open, the same notice also adds an info cell that names the server in
  // backticks.
  app.apply_notice(Notice{Notice::Progress{"docs", "still waiting"}});
  EXPECT_EQ(app.mcp_activity.at("docs"), "still waiting");
  EXPECT_EQ(info_text(app, 0), "`docs`: still waiting");

  app.picker = Picker{Picker::Kind::models};  // another picker does not show servers
  // Signing in clears the server's activity entry.
  app.apply_notice(Notice{Notice::SignedIn{"docs"}});
  EXPECT_TRUE(app.mcp_servers[0].signed_in);
  EXPECT_FALSE(app.mcp_servers[1].signed_in);
  EXPECT_FALSE(app.mcp_activity.contains("docs"));
  EXPECT_EQ(info_text(app, 1), "signed in to `docs`");

  // Even with the MCP picker open, messages, browser links and device codes each add a cell. Only
  // Progress is held back, and an empty message still makes an empty cell.
  app.picker = Picker{Picker::Kind::mcp};
  app.apply_notice(Notice{Notice::Message{""}});
  app.apply_notice(Notice{Notice::OpenBrowser{"https://x"}});
  app.apply_notice(Notice{Notice::DeviceCode{"AB-CD", "https://x/d"}});
  EXPECT_EQ(info_text(app, 2), "");
  EXPECT_EQ(info_text(app, 3), "sign in at https://x");
  EXPECT_EQ(info_text(app, 4), "enter code AB-CD at https://x/d");
}

TEST(AppState, McpLoginUiReportsProgressForItsServer) {
  auto [tx, rx] = support::channel<Notice>();
  std::vector<std::string> opened;
  // The opener records each URL, so the test can see which calls open a browser.
  McpLoginUi ui("docs", tx, [&](std::string_view url) { opened.emplace_back(url); });
  ui.open_browser("https://a");
  ui.show_device_code("C0DE", "https://b");
  ui.notice("almost");
  // Only open_browser calls the opener; show_device_code only reports its code and URL.
  EXPECT_EQ(opened, std::vector<std::string>{"https://a"});
  std::vector<Notice> got;
  while (auto n = rx.try_recv()) got.push_back(*n);
  // Each call sends one Progress notice, in call order, tagged with the server name given to the
  // constructor.
  EXPECT_EQ(got, (std::vector<Notice>{Notice{Notice::Progress{"docs", "sign in at https://a"}},
                                      Notice{Notice::Progress{"docs", "enter code C0DE at https://b"}},
                                      Notice{Notice::Progress{"docs", "almost"}}}));
  { auto gone = std::move(rx); }
  ui.notice("nobody listens");  // must not fail
}

TEST(AppState, BannerCountsReplaceTheFirstLinesOnlyWhenThereIsABanner) {
  AppRig rig;
  auto& app = rig.app;
  EXPECT_FALSE(app.apply_banner_diff(banner::DiffCounts{1, 2}));  // a resumed history has no banner
  // Before any banner exists, the start-up time adds no cell and start_banner_diff starts nothing.
  app.show_startup_time(1s);
  EXPECT_TRUE(app.transcript.cells.empty());
  app.start_banner_diff();
  EXPECT_FALSE(app.banner_diff.has_value());

  // with_banner adds one banner cell, seals the transcript and shows the two tool names as a
  // count.
  app.with_banner(12ms, {"bash", "grep"}, {});
  ASSERT_EQ(app.transcript.cells.size(), 1u);
  EXPECT_TRUE(app.transcript.sealed);
  EXPECT_FALSE(app.banner_diff.has_value());  // git waits for the first frame
  app.start_banner_diff();
  EXPECT_TRUE(app.banner_diff.has_value());
  auto before = std::get<Cell::Banner>(app.transcript.cells[0].value()).lines;
  EXPECT_EQ(before[2], "▝▀▀▀▘  /nonexistent/work  Tools (2)");

  // Passing no counts leaves the lines untouched and returns false.
  EXPECT_FALSE(app.apply_banner_diff(std::nullopt));
  EXPECT_EQ(std::get<Cell::Banner>(app.transcript.cells[0].value()).lines, before);
  // The counts go after the directory on the third line, and the first line stays as it was.
  EXPECT_TRUE(app.apply_banner_diff(banner::DiffCounts{12, 3}));
  auto after = std::get<Cell::Banner>(app.transcript.cells[0].value()).lines;
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], "▝▀▀▀▘  /nonexistent/work  +12 -3  Tools (2)");
  // The start-up time, stamped at the first frame, keeps the counts.
  app.show_startup_time(1500ms);
  after = std::get<Cell::Banner>(app.transcript.cells[0].value()).lines;
  EXPECT_EQ(after[0], " ▗▄▄▖  vesk v" VESK_VERSION " \x1b[92m1.5s\x1b[0m");
  EXPECT_EQ(after[2], "▝▀▀▀▘  /nonexistent/work  +12 -3  Tools (2)");

  // The git run in a directory that does not exist finds nothing.
  auto counts = app.banner_diff->recv();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, std::nullopt);
}

TEST(AppState, SubagentListRemembersFirstSightingsAndClosesAGoneView) {
  AppRig rig;
  auto& app = rig.app;
  app.set_subagents({{"a", "t", std::nullopt, 0, std::nullopt}});
  // The first sighting of "a" is kept through later lists, and "b" is stamped when it is first
  // listed, 2s later.
  auto first = app.subagent_seen.at("a");
  rig.clock->advance(2s);
  app.set_subagents({{"a", "t", std::nullopt, 5, std::nullopt}, {"b", "u", std::nullopt, 0, std::nullopt}});
  EXPECT_EQ(app.subagent_seen.at("a"), first);
  EXPECT_EQ(app.subagent_seen.at("b"), first + 2s);
  app.viewed_subagent = "a";
  app.recording.loaded = true;
  // A list without the viewed "a" drops its sighting, closes the view and unloads the recording.
  app.set_subagents({{"b", "u", std::nullopt, 0, std::nullopt}});
  EXPECT_FALSE(app.subagent_seen.contains("a"));
  EXPECT_EQ(app.viewed_subagent, std::nullopt);
  EXPECT_FALSE(app.recording.loaded);
  EXPECT_EQ(app.subagents.size(), 1u);
}

}  // namespace
}  // namespace vesk::tui
