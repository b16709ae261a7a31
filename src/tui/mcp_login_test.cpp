/*
 * Tests App::mcp_login and the MCP picker against scripted fakes of the sign-in and of server
 * management. Rig builds an App on a fake clock with a notice channel. A test calls mcp_login or
 * presses picker keys, then drains the notices the sign-in thread sent and applies them in order.
 * It then checks the transcript cells, each server's activity text, the picker rows as drawn and
 * the order of calls the fakes recorded. configured() supplies four rows whose indexes the tests
 * use directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/clock.hpp"
#include "terminal/cell_buffer.hpp"
#include "terminal/event.hpp"
#include "tui/app.hpp"
#include "tui/frame.hpp"
#include "tui/overlays.hpp"
#include "tui/pickers.hpp"
#include "tui/slash_run.hpp"

namespace vesk::tui {
namespace mcp_login_test {

using namespace std::chrono_literals;

// Shows a browser address and a notice, then answers as told. With
// `hold`, it waits for the interface to cancel it instead.
class ScriptedSignIn final : public McpSignIn {
 public:
  // Runs on the sign-in thread, so the name is recorded under the mutex.
  std::expected<void, std::string> sign_in(const std::string& name, std::shared_ptr<auth_api::LoginUi> ui,
                                           const support::CancelToken& cancel) override {
    {
      std::lock_guard lock(mu);
      names.push_back(name);
    }
    // The address and the notice come back as the first two transcript infos, each prefixed with
    // the server's name.
    ui->open_browser("https://auth.example/authorize?x=1");
    ui->notice("waiting for the browser");
    if (hold) {
      // A 60-second limit ends the wait if no cancel arrives; the result is "cancelled" either
      // way, and only `cancelled` tells the two endings apart.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!cancel.cancelled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
      cancelled = cancel.cancelled();
      return std::unexpected(std::string("cancelled"));
    }
    return answer;
  }

  std::mutex mu;
  std::vector<std::string> names;
  // Default-constructed, it holds success, so a sign-in succeeds unless a test sets an error.
  std::expected<void, std::string> answer;
  bool hold = false;
  // Atomic because the sign-in thread writes it and the test thread reads it after the App ends.
  std::atomic<bool> cancelled = false;
};

// Answers every change as told and records it.
class ScriptedManage final : public McpManage {
 public:
  std::expected<void, std::string> set_disabled(const std::string& name, bool disabled) override {
    calls.push_back(fmt::format("set_disabled {} {}", name, disabled));
    return answer;
  }
  std::expected<void, std::string> remove(const std::string& name) override {
    calls.push_back("remove " + name);
    return answer;
  }
  std::expected<std::vector<McpServerStatus>, std::string> refresh() override {
    calls.push_back("refresh");
    // A failing answer fails refresh too, so the picker gets the same error and `fresh` goes
    // unused.
    if (!answer) return std::unexpected(answer.error());
    return fresh;
  }
  std::vector<std::string> restart_retrusted() override {
    calls.push_back("restart");
    // Hands over the restarted names and empties the list, so the next `r` gets none unless a test
    // fills it again.
    return std::exchange(restarted, {});
  }
  // Not recorded in calls, so the expected call lists never show it.
  std::map<std::string, std::string> stale() override { return stale_rows; }

  std::vector<std::string> calls;
  std::vector<std::string> restarted;
  std::expected<void, std::string> answer;
  std::vector<McpServerStatus> fresh;
  std::map<std::string, std::string> stale_rows;
};

// Row 0 is a remote server held back under plugin tools, 1 a trusted one on this machine, 2 one on
// this machine held back under acme, 3 a remote trusted one. The rows that leave .trusted unset
// pass mcp_login's trust check, so its default is trusted.
std::vector<McpServerStatus> configured() {
  return {
      {.name = "docs", .plugin = "tools", .description = "http https://docs.example/mcp", .remote = true, .trusted = false},
      {.name = "fs", .plugin = "local", .description = "stdio fs-server", .remote = false},
      {.name = "held-fs", .plugin = "acme", .description = "stdio acme-fs", .remote = false, .trusted = false},
      {.name = "tracker", .plugin = "local", .description = "http https://tracker.example/mcp", .remote = true},
  };
}

// One App with a fake clock and a work directory that does not exist, plus a notice channel the
// tests hand to the App through with_notices; each case builds its own Rig.
struct Rig {
  Rig() {
    app.mcp_servers = configured();
    // The opener captures `this`, so a Rig must stay where it was built.
    app.browser = [this](std::string_view url) { opened.emplace_back(url); };
  }
  // Every notice the sign-in sent until its last one, applied in order.
  void apply_notices_until_done() {
    for (;;) {
      // Waits at most 60 seconds for each notice, so a sign-in that never reports fails the test
      // instead of hanging it.
      auto got = notices.recv_until(std::chrono::steady_clock::now() + 60s, {});
      ASSERT_TRUE(got.has_value()) << "the sign-in sent no final notice";
      app.apply_notice(*got);
      // These two endings are the last notices mcp_login's thread sends: SignedIn on success, a
      // Progress starting with "could not sign in" on failure.
      if (std::holds_alternative<Notice::SignedIn>(got->value)) return;
      const auto* progress = std::get_if<Notice::Progress>(&got->value);
      if (progress && progress->text.starts_with("could not sign in")) return;
    }
  }
  std::vector<std::string> infos() const {
    // Only Info cells, in transcript order; errors and other cells are left out.
    std::vector<std::string> out;
    for (const auto& cell : app.transcript.cells) {
      if (const auto* info = std::get_if<Cell::Info>(&cell.value())) out.push_back(info->text);
    }
    return out;
  }

  // Outlives the App, whose sign-in threads may still open an address.
  std::vector<std::string> opened;
  // Declared before `made`, so the receiver is destroyed after the App and its sign-in threads.
  std::pair<support::Sender<Notice>, support::Receiver<Notice>> channel = support::channel<Notice>();
  support::Receiver<Notice>& notices = channel.second;
  std::pair<App, support::Receiver<Update>> made =
      App::create(nullptr, "/nonexistent/work", std::make_shared<support::FakeClock>());
  App& app = made.first;
};

TEST(McpLogin, RefusesInOrderWithoutStartingAnything) {
  auto sign_in = std::make_shared<ScriptedSignIn>();
  // Each case names the server, whether the App gets a sign-in handle and a notice channel, and
  // the expected refusal. The cases follow the order of the checks. First come the unknown names,
  // including "Tracker", which differs from "tracker" only in case. Then come trust and where the
  // server runs. Last come the missing handle or channel, which give one message.
  struct Case {
    std::string server;
    bool handle;
    bool channel;
    std::string error;
  } cases[] = {
      {"nope", true, true, "no MCP server named `nope` — /mcp lists them"},
      {"Tracker", true, true, "no MCP server named `Tracker` — /mcp lists them"},
      // The trust command names the plugin, not the server.
      {"docs", true, true, "`docs` is held back until trusted — `vesk plugin trust tools`"},
      {"held-fs", true, true, "`held-fs` is held back until trusted — `vesk plugin trust acme`"},
      {"fs", true, true, "`fs` is a program on this machine; there is nothing to sign in to"},
      {"tracker", false, true, "this interface cannot sign in — run `vesk mcp login tracker` in a terminal"},
      {"tracker", true, false, "this interface cannot sign in — run `vesk mcp login tracker` in a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // A fresh Rig per case, so no activity or transcript carries over.
    Rig rig;
    if (c.handle) rig.app.mcp_sign_in = sign_in;
    if (c.channel) rig.app.with_notices(rig.channel.first);
    auto started = rig.app.mcp_login(c.server);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    // A refusal leaves no activity on any row.
    EXPECT_TRUE(rig.app.mcp_activity.empty());
  }
  // The shared fake was never called, so no case started a thread.
  EXPECT_TRUE(sign_in->names.empty());
}

TEST(McpLogin, ShowsEachStepUntilSignedInOrFailed) {
  // Each case sets the fake's answer and whether the picker is open, then lists the infos expected
  // in the transcript, tracker's activity afterwards and its signed_in flag. Success clears the
  // activity; a failure keeps its Progress text as the activity.
  struct Case {
    std::string name;
    std::expected<void, std::string> answer;
    bool picker_open;
    std::vector<std::string> infos;
    std::optional<std::string> activity;
    bool signed_in;
  } cases[] = {
      {"signed in",
       {},
       false,
       {"`tracker`: sign in at https://auth.example/authorize?x=1", "`tracker`: waiting for the browser",
        "signed in to `tracker`"},
       std::nullopt,
       true},
      {"failed",
       std::unexpected(std::string("the browser never came back")),
       false,
       {"`tracker`: sign in at https://auth.example/authorize?x=1", "`tracker`: waiting for the browser",
        "`tracker`: could not sign in: the browser never came back"},
       "could not sign in: the browser never came back",
       false},
      // The open picker shows the steps on the server's row instead.
      {"failed beside the picker",
       std::unexpected(std::string("denied")),
       true,
       {},
       "could not sign in: denied",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto sign_in = std::make_shared<ScriptedSignIn>();
    sign_in->answer = c.answer;
    // with_mcp installs the rows, the sign-in handle and no manage handle; with_notices hands over
    // the sender.
    rig.app.with_mcp(configured(), sign_in, nullptr).with_notices(rig.channel.first);
    if (c.picker_open) rig.app.picker = Picker{Picker::Kind::mcp};

    ASSERT_TRUE(rig.app.mcp_login("tracker").has_value());
    // Set before mcp_login returns, so it shows before any notice is applied.
    EXPECT_EQ(mcp_activity(rig.app, "tracker"), std::optional<std::string_view>("authorizing..."));
    rig.apply_notices_until_done();

    EXPECT_EQ(rig.infos(), c.infos);
    EXPECT_EQ(mcp_activity(rig.app, "tracker"), c.activity);
    // Row 3 is tracker in configured().
    EXPECT_EQ(rig.app.mcp_servers[3].signed_in, c.signed_in);
    // The fake's one address reached the Rig's opener exactly once.
    EXPECT_EQ(rig.opened, std::vector<std::string>{"https://auth.example/authorize?x=1"});
    EXPECT_EQ(sign_in->names, std::vector<std::string>{"tracker"});
  }
}

TEST(McpLogin, ASignInStillWaitingIsCancelledWhenTheInterfaceEnds) {
  auto sign_in = std::make_shared<ScriptedSignIn>();
  // With hold, the fake waits until cancelled; it is made outside the Rig's scope so it outlives
  // the App.
  sign_in->hold = true;
  {
    Rig rig;
    rig.app.with_mcp(configured(), sign_in, nullptr).with_notices(rig.channel.first);
    ASSERT_TRUE(rig.app.mcp_login("tracker").has_value());
    // Wait until the sign-in is running, so the App's end is what stops it.
    auto first = rig.notices.recv_until(std::chrono::steady_clock::now() + 60s, {});
    ASSERT_TRUE(first.has_value());
  }
  // True only if the loop saw the cancel: the 60-second limit would leave it false, so the App's
  // end must have stopped the thread.
  EXPECT_TRUE(sign_in->cancelled);
}

TEST(McpLogin, SlashCommandAndPickerKeyStartIt) {
  Rig rig;
  auto sign_in = std::make_shared<ScriptedSignIn>();
  rig.app.with_mcp(configured(), sign_in, nullptr).with_notices(rig.channel.first);
  run_command(rig.app, "/mcp login tracker", "mcp", "login tracker");
  // Right after the slash command, the only Info in the transcript says the sign-in started.
  EXPECT_EQ(rig.infos(), std::vector<std::string>{"authorizing `tracker`..."});
  rig.apply_notices_until_done();

  // A refused login goes to the transcript as an Error cell, the last one.
  run_command(rig.app, "/mcp login fs", "mcp", "login fs");
  const auto* error = std::get_if<Cell::Error>(&rig.app.transcript.cells.back().value());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "`fs` is a program on this machine; there is nothing to sign in to");

  // The picker opens on the first trusted remote server not signed in: none is left.
  rig.app.mcp_servers[3].signed_in = false;
  // With tracker not signed in again, opening the picker selects row 3.
  open_mcp_picker(rig.app);
  ASSERT_TRUE(rig.app.picker);
  EXPECT_EQ(rig.app.picker->selected, 3u);
  // `i` signs in the selected server, setting its activity at once.
  handle_picker_key(rig.app, terminal::char_key(U'i'));
  EXPECT_EQ(mcp_activity(rig.app, "tracker"), std::optional<std::string_view>("authorizing..."));
  rig.apply_notices_until_done();
  // Both sign-ins reached the fake, in order.
  EXPECT_EQ(sign_in->names, (std::vector<std::string>{"tracker", "tracker"}));

  rig.app.picker->selected = 1;  // fs: the refusal goes on its row
  handle_picker_key(rig.app, terminal::key(terminal::KeyCode::enter));
  EXPECT_EQ(mcp_activity(rig.app, "fs"),
            std::optional<std::string_view>("`fs` is a program on this machine; there is nothing to sign in to"));
}

TEST(McpPicker, RowsShowTheServerStateOrItsLatestStep) {
  Rig rig;
  rig.app.mcp_servers = configured();
  // Two more rows: a disabled one and a signed-in remote one.
  rig.app.mcp_servers.push_back({.name = "off", .plugin = "local", .description = "stdio off", .enabled = false});
  rig.app.mcp_servers.push_back({.name = "wiki", .plugin = "local", .description = "sse https://w/sse", .remote = true,
                                 .signed_in = true});
  // An activity replaces the state text on its row, as fs shows.
  rig.app.mcp_activity["fs"] = "authorizing...";
  rig.app.picker = Picker{Picker::Kind::mcp};
  // Each PickerRow holds the name, the description and state joined by "  ·  ", and whether the
  // server is marked in use. Held-back, not-signed-in and disabled rows are not marked.
  EXPECT_EQ(
      draw::picker_rows(rig.app),
      (std::vector<draw::PickerRow>{
          {"docs", "http https://docs.example/mcp  ·  held back — vesk plugin trust tools, then a new session", false},
          {"fs", "stdio fs-server  ·  authorizing...", true},
          {"held-fs", "stdio acme-fs  ·  held back — vesk plugin trust acme, then a new session", false},
          {"tracker", "http https://tracker.example/mcp  ·  not signed in — i to sign in", false},
          {"off", "stdio off  ·  disabled — space to enable", false},
          {"wiki", "sse https://w/sse  ·  signed in", true},
      }));
  // Only tracker's description holds "tracker.example", so one match shows the filter reads
  // descriptions and ignores case.
  rig.app.picker->filter = "TRACKER.example";  // the filter also reads how a server is reached
  EXPECT_EQ(picker_mcp(rig.app).size(), 1u);
}

// A server this session runs whose program changed is held back until
// trusted again; `r` then starts it anew and says so.
TEST(McpPicker, RefreshStartsAServerTrustedAgainAndSaysSo) {
  Rig rig;
  auto manage = std::make_shared<ScriptedManage>();
  rig.app.with_mcp(configured(), nullptr, manage);
  // A ready start marks held-fs as running in this session, so its row offers `r` instead of a new
  // session.
  rig.app.apply_notice(Notice{McpStart{"held-fs", McpStart::State::ready, "", {"acme:held-fs:read"}}});
  rig.app.picker = Picker{Picker::Kind::mcp};
  EXPECT_EQ(draw::picker_rows(rig.app)[2].text, "stdio acme-fs  ·  held back — vesk plugin trust acme, then r");
  manage->fresh = configured();
  // The next refresh reports held-fs trusted, and the restart reports it started.
  manage->fresh[2].trusted = true;
  manage->restarted = {"held-fs"};
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  const auto* info = std::get_if<Cell::Info>(&rig.app.transcript.cells.back().value());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->text, "MCP server `held-fs` starts again: its program changed and is trusted again");
  // The second `r` calls refresh and restart again, though restarted is now empty.
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  EXPECT_EQ(manage->calls, (std::vector<std::string>{"refresh", "restart", "refresh", "restart"}));
}

// A ready server says where it runs; once a file of its program changed
// under it, it answers from its old code, so the picker (as it opens, and
// on `r`) shows it stale with what starts it anew, never ready.
TEST(McpPicker, ARunningServerWhoseProgramChangedIsShownStaleNotReady) {
  Rig rig;
  auto manage = std::make_shared<ScriptedManage>();
  auto rows = configured();
  // Once fs is ready, its row shows this placement as its state.
  rows[1].placement = "runs in the sandbox, without the network: it is defined by the project";
  rig.app.with_mcp(rows, nullptr, manage);
  rig.app.apply_notice(Notice{McpStart{"fs", McpStart::State::ready, "", {"local:fs:read"}}});
  open_mcp_picker(rig.app);
  ASSERT_TRUE(rig.app.picker);
  EXPECT_EQ(draw::picker_rows(rig.app)[1],
            (draw::PickerRow{
                "fs", "stdio fs-server  ·  runs in the sandbox, without the network: it is defined by the project", true}));
  rig.app.picker.reset();

  // A stale entry replaces the row's state with its text and drops the in-use mark.
  manage->stale_rows = {{"fs", "stale — runs the old srv.py; vesk plugin trust local, then r"}};
  open_mcp_picker(rig.app);
  const draw::PickerRow stale{"fs", "stdio fs-server  ·  stale — runs the old srv.py; vesk plugin trust local, then r",
                              false};
  EXPECT_EQ(draw::picker_rows(rig.app)[1], stale);
  // `r` reads the rows again and keeps what is still stale.
  manage->fresh = rows;
  // The refresh returns the same rows and stale() still names fs, so the row stays stale.
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  EXPECT_EQ(draw::picker_rows(rig.app)[1], stale);
  // Started anew: ready, and where it runs, again.
  manage->stale_rows.clear();
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  // With no stale entry, the next `r` marks fs in use again.
  EXPECT_TRUE(draw::picker_rows(rig.app)[1].current);
}

// Runs of spaces as one, as rows wrapped and joined show them.
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Keeps a space only when the output does not already end in one: "a  ·  b" becomes "a · b".
    if (c != ' ' || !out.ends_with(' ')) out += c;
  }
  return out;
}

// The picker as drawn in a frame `columns` wide: its rows between the
// borders joined by one space, runs of spaces folded.
std::string drawn_picker(App& app, std::uint16_t columns) {
  // A 30-row frame; the picker's box is found by its top border's title.
  terminal::Buffer buffer(terminal::Size{columns, 30});
  draw::draw_frame(app, buffer);
  std::string shown;
  bool inside = false;
  for (std::uint16_t y = 0; y < 30; ++y) {
    std::string row;
    // Joining each cell's symbol gives the row as UTF-8 text, so the borders are matched as
    // strings.
    for (std::uint16_t x = 0; x < columns; ++x) row += buffer.at(x, y).symbol;
    if (row.starts_with("┌ mcp servers")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (row.starts_with("└")) break;
    // Drops one border's bytes from each end; "│" is more than one byte in UTF-8.
    row = row.substr(std::string("│").size(), row.size() - 2 * std::string("│").size());
    // Each row joins the last with a space, so text wrapped over rows reads as one line once
    // folded.
    shown += " " + row;
  }
  return folded(shown);
}

// Where a server runs, and why, is longer than a row: the highlighted
// server's whole text follows the list, wrapped, at 80 and at 120 columns,
// and so does what Enter said of it. A row that fits is not repeated.
TEST(McpPicker, TheHighlightedServersWholeReasonIsShownUncut) {
  Rig rig;
  auto manage = std::make_shared<ScriptedManage>();
  auto rows = configured();
  rows[1].placement =
      "runs in the sandbox, without the network: its command line names /home/person/projects/service/srv.py, "
      "which lies in this session's writable root /home/person/projects/service";
  rig.app.with_mcp(rows, nullptr, manage);
  // A stale text longer than a row, for held-fs.
  manage->stale_rows = {{"held-fs",
                         "stale — runs the old venv_srv.py; vesk plugin trust acme, then r, or start "
                         "vesk again to run the new one"}};
  rig.app.mcp_servers[2].trusted = true;
  open_mcp_picker(rig.app);
  ASSERT_TRUE(rig.app.picker);
  for (const std::uint16_t columns : {80, 120}) {
    SCOPED_TRACE(columns);
    // Rows 1 and 2 carry the long texts; each, when highlighted, must appear whole after folding.
    for (const std::size_t row : {1, 2}) {
      rig.app.picker->selected = row;
      const std::string whole = draw::picker_rows(rig.app)[row].text;
      EXPECT_THAT(drawn_picker(rig.app, columns), ::testing::HasSubstr(folded(whole)));
    }
  }
  rig.app.picker->selected = 1;
  handle_picker_key(rig.app, terminal::key(terminal::KeyCode::enter));
  // The fs row's description followed by the refusal Enter gave, with the separator folded to " ·
  // ".
  const std::string said = "stdio fs-server · `fs` is a program on this machine; there is nothing to sign in to";
  EXPECT_THAT(drawn_picker(rig.app, 80), ::testing::HasSubstr(said));
  // Short enough for its row: said once.
  rig.app.picker->selected = 3;
  const std::string tracker = drawn_picker(rig.app, 120);
  const std::string row = "not signed in — i to sign in";
  // The first and last match are at the same place, so the short text is drawn once.
  EXPECT_EQ(tracker.find(row), tracker.rfind(row)) << tracker;
}

// A server's start as the picker, the status line's source and the
// transcript take it: starting and failed servers are not marked in use, a
// failure is said once in the transcript, and a sign-in after a failed start
// says it holds for the next run.
TEST(McpPicker, RowsFollowEachServersStart) {
  using State = McpStart::State;
  Rig rig;
  rig.app.picker = Picker{Picker::Kind::mcp};
  const std::string refused = "MCP server `tracker` from plugin `local` failed to initialize: needs authorization";
  // Both servers start, fs becomes ready, and tracker fails twice with the same reason.
  for (const auto& start : {McpStart{"fs"}, McpStart{"tracker"}, McpStart{"fs", State::ready, "", {"local:fs:read"}},
                            McpStart{"tracker", State::failed, refused}, McpStart{"tracker", State::failed, refused}}) {
    rig.app.apply_notice(Notice{start});
  }
  const auto rows = draw::picker_rows(rig.app);
  ASSERT_EQ(rows.size(), 4u);
  // Ready with no placement, fs shows its plugin and is in use.
  EXPECT_EQ(rows[1], (draw::PickerRow{"fs", "stdio fs-server  ·  local", true}));
  // The failed row keeps the reason after the "from plugin `local` " part and is not in use.
  EXPECT_EQ(rows[3], (draw::PickerRow{"tracker", "http https://tracker.example/mcp  ·  failed — failed to initialize: needs authorization",
                                      false}));
  std::vector<std::string> errors;
  for (const auto& cell : rig.app.transcript.cells) {
    if (const auto* error = std::get_if<Cell::Error>(&cell.value())) errors.push_back(error->text);
  }
  // The repeated failure is written to the transcript once.
  EXPECT_EQ(errors, (std::vector<std::string>{refused}));

  rig.app.apply_notice(Notice{McpStart{"fs", State::starting}});
  EXPECT_EQ(draw::picker_rows(rig.app)[1], (draw::PickerRow{"fs", "stdio fs-server  ·  starting…", false}));

  // A reason too long for the row, a program's last words among them, is
  // not cut: the row says where it is whole.
  const std::string ended =
      "MCP server `fs` from plugin `local` failed to initialize: the server closed its "
      "connection before answering `initialize`; it exited with status 3; its standard error "
      "ended with:\n  cannot open database";
  rig.app.apply_notice(Notice{McpStart{"fs", State::failed, ended}});
  // The multi-line reason stays off the row; the row points to the transcript, whose last cell
  // holds it whole.
  EXPECT_EQ(draw::picker_rows(rig.app)[1].text, "stdio fs-server  ·  failed — its reason is in the transcript");
  EXPECT_EQ(std::get<Cell::Error>(rig.app.transcript.cells.back().value()).text, ended);

  rig.app.apply_notice(Notice{Notice::SignedIn{"tracker"}});
  // Signing in does not undo the failed start; the row says a new run is needed.
  EXPECT_EQ(draw::picker_rows(rig.app)[3].text,
            "http https://tracker.example/mcp  ·  failed — signed in; start vesk again to use its tools");
}

TEST(McpPicker, ManageActionsChangeTheListOrShowTheRefusal) {
  Rig rig;
  auto manage = std::make_shared<ScriptedManage>();
  rig.app.with_mcp(configured(), nullptr, manage);
  // The picker opens on row 1, fs.
  rig.app.picker = Picker{Picker::Kind::mcp, "", 1};  // fs

  // Space flips enabled and calls set_disabled with the new value: true first, then false.
  handle_picker_key(rig.app, terminal::char_key(U' '));
  EXPECT_FALSE(rig.app.mcp_servers[1].enabled);
  handle_picker_key(rig.app, terminal::char_key(U' '));
  EXPECT_TRUE(rig.app.mcp_servers[1].enabled);

  manage->answer = std::unexpected(std::string("cannot write .mcp.json"));
  // A failing remove keeps all four rows and shows the error as fs's activity.
  handle_picker_key(rig.app, terminal::char_key(U'x'));
  EXPECT_EQ(rig.app.mcp_servers.size(), 4u);
  EXPECT_EQ(mcp_activity(rig.app, "fs"), std::optional<std::string_view>("cannot write .mcp.json"));
  // A failing refresh writes its error to the transcript, leaves the list as it was and calls no
  // restart.
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  const auto* error = std::get_if<Cell::Error>(&rig.app.transcript.cells.back().value());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "cannot write .mcp.json");
  EXPECT_EQ(rig.app.mcp_servers, configured());

  manage->answer = {};
  handle_picker_key(rig.app, terminal::char_key(U'x'));
  // A successful remove drops the row and its activity.
  EXPECT_EQ(rig.app.mcp_servers.size(), 3u);
  EXPECT_FALSE(mcp_activity(rig.app, "fs"));
  manage->fresh = {{.name = "only", .plugin = "local"}};
  // A successful refresh replaces the list with its rows and then calls restart.
  handle_picker_key(rig.app, terminal::char_key(U'r'));
  EXPECT_EQ(rig.app.mcp_servers, manage->fresh);
  ASSERT_TRUE(rig.app.picker);
  handle_picker_key(rig.app, terminal::char_key(U'x'));  // the last server: the picker closes
  EXPECT_FALSE(rig.app.picker);

  EXPECT_EQ(manage->calls, (std::vector<std::string>{"set_disabled fs true", "set_disabled fs false", "remove fs",
                                                     "refresh", "remove fs", "refresh", "restart", "remove only"}));
}

}  // namespace mcp_login_test
}  // namespace vesk::tui
