/*
 * Exercises run_command and send_text through a real App built over a recording conversation fake.
 * Each test types lines into the input and submits them. It then checks the transcript cells, the
 * App's fields, the calls the conversation recorded, the updates posted on the App's channel and
 * the bytes left in config.toml. SlashConversation appends every setter argument to a vector, and
 * it can be told to refuse prompts or provider switches with a chosen error. The SlashRun fixture
 * gives the App a fake clock, so loop timings move only when a test advances it. It keeps the
 * update receiver so failures can be read back with try_recv.
 */
#include "tui/slash_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tui/session_control.hpp"
#include "tui/switches.hpp"
#include "tui/test_conversation.hpp"

namespace vesk::tui {
namespace {

namespace fs = std::filesystem;
using config_types::ApprovalPolicy;
using protocol::ReasoningEffort;

// Records every call the commands make on the conversation.
class SlashConversation final : public tui::testing::QuietConversation {
 public:
  // The text is recorded before the refusal check, so a refused prompt still shows up in
  // `prompts`.
  conversation::Answer<std::monostate> prompt(std::string text) override {
    prompts.push_back(std::move(text));
    // When `refuse` is set, the answer is ready at once with that error, which lets tests reach
    // the failure-update path without a turn ever starting.
    if (refuse) return conversation::Answer<std::monostate>::ready(std::unexpected(*refuse));
    return done();
  }
  void set_approval_policy(conversation::ApprovalPolicy policy) override { policies.push_back(policy); }
  void set_session_mode(conversation::SessionMode mode) override { modes.push_back(mode); }
  void set_reasoning_effort(std::optional<ReasoningEffort> effort) override { efforts.push_back(effort); }
  void set_service_tier(std::optional<conversation::ServiceTier> tier) override { tiers.push_back(tier); }
  void set_model(std::string model) override { models.push_back(std::move(model)); }
  conversation::Answer<std::monostate> new_session() override {
    ++new_sessions;
    return done();
  }
  // Records the route and model pair. Its refusal is driven by `refuse_switch`, separate from
  // `refuse`, so a provider switch can fail while prompts still succeed.
  conversation::Answer<std::monostate> new_session_on(std::string route, std::optional<std::string> model) override {
    sessions_on.emplace_back(std::move(route), std::move(model));
    if (refuse_switch) return conversation::Answer<std::monostate>::ready(std::unexpected(*refuse_switch));
    return done();
  }

  // Error to answer prompt() with; empty means prompts succeed.
  std::optional<conversation::ConversationError> refuse;
  std::optional<conversation::ConversationError> refuse_switch;
  std::vector<std::string> prompts;
  std::vector<conversation::ApprovalPolicy> policies;
  std::vector<conversation::SessionMode> modes;
  std::vector<std::optional<ReasoningEffort>> efforts;
  std::vector<std::optional<conversation::ServiceTier>> tiers;
  std::vector<std::string> models;
  std::vector<std::pair<std::string, std::optional<std::string>>> sessions_on;
  int new_sessions = 0;
};

// A ModelInfo carrying only an id and the reasoning efforts it offers; every other field keeps its
// default.
provider_api::ModelInfo slash_model(std::string id, std::vector<ReasoningEffort> efforts = {}) {
  provider_api::ModelInfo info;
  info.id = std::move(id);
  info.reasoning_efforts = std::move(efforts);
  return info;
}

class SlashRun : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and this constructor relies on it. `tmp_` comes
  // before `dir_`, and `conversation_` comes before `made_`. `made_` must exist before `app_`
  // binds to `made_.first`. Reordering the fields would build from members not yet constructed.
  SlashRun() : made_(App::create(conversation_, dir_.string(), std::make_shared<support::FakeClock>())), app_(made_.first) {}

  // Mimics the person typing `line` and pressing enter, so the whole submit path runs, parsing
  // included.
  void run(std::string_view line) {
    app_.input.insert_str(std::string(line));
    submit(app_);
  }
  const Cell& last() const { return app_.transcript.cells.back(); }
  // Returns a placeholder instead of failing when the last cell is another kind, so a mismatch
  // shows up as a readable string in the assertion.
  std::string last_error() const {
    const auto* e = last().get_if<Cell::Error>();
    return e ? e->text : "<not an error cell>";
  }
  std::string last_info() const {
    const auto* i = last().get_if<Cell::Info>();
    return i ? i->text : "<not an info cell>";
  }
  // Points the App's home at the temp directory so any config.toml the commands persist lands
  // where config_bytes reads it.
  void use_home() { app_.home = paths::AbsPath::from_bytes(dir_.string()).value(); }
  std::string config_bytes() const {
    std::ifstream in(dir_ / "config.toml", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  test_support::TempDir tmp_{"vesk-slash"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<SlashConversation> conversation_ = std::make_shared<SlashConversation>();
  // The App together with the receiving end of its update channel; tests read failures posted by
  // background work from `second`.
  std::pair<App, support::Receiver<Update>> made_;
  App& app_;
};

TEST_F(SlashRun, SubmitRunsCommandsAndSendsEverythingElse) {
  // Surrounding spaces do not stop the line from running as a command.
  run("  /help  ");
  ASSERT_EQ(app_.transcript.cells.size(), 1u);
  EXPECT_TRUE(last_info().starts_with("keys:\n  ctrl-o — open or close the full transcript\n"
                                      "  drag to select and copy; click a tool call to expand it\n\ncommands:"));
  EXPECT_NE(last_info().find("\n  /export — write the messages so far to a file — `/export <path>`\n"),
            std::string::npos);
  EXPECT_TRUE(conversation_->prompts.empty());
  EXPECT_EQ(app_.run_state, RunState::idle);

  // A first word that contains another slash is not a command, so a path like this is sent to the
  // agent as an ordinary prompt.
  run("/usr/bin/env");
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"/usr/bin/env"});

  // Command names are case sensitive: `/Help` is an unknown command rather than help.
  run("/Help");
  EXPECT_EQ(last_error(), "unknown command /Help — /help lists them");
  run("/quit now");
  EXPECT_TRUE(app_.quit);
}

// Plugin rows follow the built-ins and are sorted by name: `pdf` comes before `review` although it
// was given second. Each row is tagged with its kind and plugin; the fifth field true gives
// `skill`, false gives `command`.
TEST_F(SlashRun, HelpTagsPluginRows) {
  app_.slash_commands = slash_commands::SlashCommands({{"kit", "review", "review the diff", "/r.md", false},
                                              {"kit", "pdf", "read a pdf", "/p.md", true}});
  run("/help");
  EXPECT_TRUE(last_info().ends_with("\n  /view-plan — reopen the last plan, as a record"
                                    "\n  /pdf — read a pdf [skill · kit]"
                                    "\n  /review — review the diff [command · kit]"));
}

// A prompt row sends the file body with its front matter stripped, then a blank line, then the
// trimmed arguments: "Look at the diff." + "\n\n" + "src/lib". The transcript shows the typed line
// with its outer spaces trimmed and its inner double space kept.
TEST_F(SlashRun, PromptRowsSendTheFileBodyAndShowWhatWasTyped) {
  write(dir_ / "review.md", "---\ndescription: x\n---\n\nLook at the diff.");
  app_.slash_commands = slash_commands::SlashCommands({{"kit", "review", "d", (dir_ / "review.md").string(), false}});
  run("/review  src/lib ");
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"Look at the diff.\n\nsrc/lib"});
  EXPECT_EQ(last().get_if<Cell::User>()->text, "/review  src/lib");
  EXPECT_EQ(app_.run_state, RunState::running);

  // Once the file is gone, the error names the path and the system's message, and no second prompt
  // is sent.
  fs::remove(dir_ / "review.md");
  run("/review");
  EXPECT_EQ(last_error(), fmt::format("reading {}: No such file or directory", (dir_ / "review.md").string()));
  EXPECT_EQ(conversation_->prompts.size(), 1u);
}

TEST_F(SlashRun, APromptFileThatCannotBeReadSendsNothing) {
  fs::create_directory(dir_ / "review.md");
  app_.slash_commands = slash_commands::SlashCommands({{"kit", "review", "d", (dir_ / "review.md").string(), false}});
  run("/review");
  EXPECT_EQ(last_error(), fmt::format("reading {}: Is a directory", (dir_ / "review.md").string()));
  EXPECT_TRUE(conversation_->prompts.empty());
}

// /clear wipes only the view: the cells go, the seal and scroll offset are reset, and no new
// session is asked for.
TEST_F(SlashRun, ClearKeepsTheConversation) {
  app_.transcript.push(Cell::user("hi"));
  app_.transcript.sealed = true;
  app_.scroll = 4;
  run("/clear");
  EXPECT_TRUE(app_.transcript.cells.empty());
  EXPECT_FALSE(app_.transcript.sealed);
  EXPECT_FALSE(app_.scroll.has_value());
  EXPECT_EQ(conversation_->new_sessions, 0);
}

TEST_F(SlashRun, EffortNamesOrCycles) {
  using E = ReasoningEffort;
  constexpr std::optional<E> none;
  struct Case {
    std::optional<E> before;
    std::string line;
    std::optional<E> after;
  };
  // With no model list, /effort alone steps none → low → medium → … → ultra → none. `unset` and
  // `default` clear the effort, names match in any case, and `x-high` is taken as xhigh.
  const std::vector<Case> cases = {
      {none, "/effort", E::low},         {E::low, "/effort", E::medium},   {E::ultra, "/effort", none},
      {E::high, "/effort unset", none},  {E::high, "/effort default", none}, {none, "/effort HIGH", E::high},
      {none, "/effort x-high", E::xhigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    app_.effort = c.before;
    run(c.line);
    EXPECT_EQ(app_.effort, c.after);
  }
  EXPECT_EQ(conversation_->efforts.back(), ReasoningEffort::xhigh);

  // When the current model lists its efforts, cycling moves only among those: low → high → none.
  // An effort the model does not offer (medium here) falls back to none.
  app_.model = "m";
  app_.models = {slash_model("m", {ReasoningEffort::low, ReasoningEffort::high})};
  app_.effort = E::low;
  run("/effort");
  EXPECT_EQ(app_.effort, E::high);
  run("/effort");
  EXPECT_EQ(app_.effort, none);
  app_.effort = E::medium;  // not offered by this model
  run("/effort");
  EXPECT_EQ(app_.effort, none);

  // An unknown word is reported in lower case, reaches the conversation with no call, and leaves
  // the effort as it was.
  const auto calls = conversation_->efforts.size();
  run("/effort Turbo ");
  EXPECT_EQ(last_error(), "reasoning effort must be one of low, medium, high, xhigh, max, ultra; got `turbo`");
  EXPECT_EQ(conversation_->efforts.size(), calls);
  EXPECT_EQ(app_.effort, none);
}

TEST_F(SlashRun, FastTogglesOrNamesAQueue) {
  using T = conversation::ServiceTier;
  // /fast alone turns fast on when it is off and turns it off when it is on. From flex it goes to
  // fast rather than off. Every change is passed to the conversation.
  run("/fast");
  EXPECT_EQ(app_.service_tier, T::fast);
  run("/fast");
  EXPECT_EQ(app_.service_tier, std::nullopt);
  run("/fast  flex ");
  EXPECT_EQ(app_.service_tier, T::flex);
  run("/fast");
  EXPECT_EQ(app_.service_tier, T::fast);
  EXPECT_EQ(conversation_->tiers, (std::vector<std::optional<conversation::ServiceTier>>{
                                      conversation::ServiceTier::fast, std::nullopt, conversation::ServiceTier::flex,
                                      conversation::ServiceTier::fast}));
  // Queue words are case sensitive; the error quotes the word as typed, and the tier stays fast.
  run("/fast FAST");
  EXPECT_EQ(last_error(), "no such queue: `FAST` — try fast, flex, or off");
  EXPECT_EQ(app_.service_tier, T::fast);
}

// The export writes headed user and assistant sections, with the user text's trailing white space
// trimmed, and leaves the banner out. Tools are listed with their status: `ok`, or `running` when
// there is none, with output indented below. Errors and infos become block quotes with every line
// prefixed. The relative path resolves against the App's working directory, here dir_, and missing
// parents are created.
TEST_F(SlashRun, ExportWritesTheConversationAsMarkdown) {
  app_.transcript.push(Cell::user("fix it  \n"));
  app_.transcript.push(Cell::Banner{{"banner"}});
  app_.transcript.push(Cell::assistant("done"));
  app_.transcript.push(Cell::Tool{"c1", "bash", "ls -a", "two files\n", std::nullopt, protocol::ToolStatus::Ok});
  app_.transcript.push(Cell::Tool{"c2", "read", "a.txt", "", std::nullopt, std::nullopt});
  app_.transcript.push(Cell::error("bad\nworse"));
  app_.transcript.push(Cell::info("note"));
  run("/export out/log.md");
  const auto path = (dir_ / "out/log.md").string();
  EXPECT_EQ(last_info(), "exported to " + path);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(),
            "## User\n\nfix it\n\n## Assistant\n\ndone\n\n- `bash` ls -a — ok\n  - two files\n\n- `read` a.txt — running\n\n"
            "> **error:** bad\n> worse\n\n> note\n\n");

  // With no path the command asks for one. When a parent on the path is an existing file, the
  // error names that file under `creating`.
  run("/export");
  EXPECT_EQ(last_error(), "where to? `/export <path>`");
  write(dir_ / "file", "x");
  run("/export file/below.md");
  EXPECT_TRUE(last_error().starts_with(fmt::format("creating {}: ", (dir_ / "file").string()))) << last_error();
}

TEST_F(SlashRun, SmallCommandsAnswerInPlace) {
  struct Case {
    std::string line;
    std::string error;
  };
  // `/mcp loginfoo` shows that `login` is taken as a prefix with no space needed. The leftover
  // `foo` is looked up as a server name. `/loop listing` is not read as `list`; the word goes on
  // to be parsed as an interval.
  const std::vector<Case> cases = {
      {"/mcp logout", "/mcp takes nothing, or `login <name>` — not \"logout\""},
      {"/mcp login  ", "which server? `/mcp login <name>`"},
      {"/mcp loginfoo", "no MCP server named `foo` — /mcp lists them"},
      {"/loop stop", "which loop? — `/loop stop <id>`, and `/loop list` has the ids"},
      {"/loop stop x", "which loop? — `/loop stop <id>`, and `/loop list` has the ids"},
      {"/loop stop 7", "no loop 7 — /loop list has the ids"},
      {"/loop listing", "`listing` is not an interval — use 60s, 5m, 2h, or 1d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    run(c.line);
    EXPECT_EQ(last_error(), c.error);
  }
  // A remote server cannot be signed into from here; the message points to the command line
  // instead.
  app_.mcp_servers = {{.name = "remote", .remote = true}};
  run("/mcp login remote");
  EXPECT_EQ(last_error(), "this interface cannot sign in — run `vesk mcp login remote` in a terminal");
  // Words after `list` are ignored.
  run("/loop list now");
  EXPECT_EQ(last_info(), "no loops running — `/loop 5m <prompt>` starts one");

  // Both /view-plan and /plan-view reach the plan. With no Plan cell there is only a flash; once
  // one exists, reveal_plan is set.
  run("/view-plan");
  EXPECT_EQ(app_.flash->text, "no plan yet — /plan asks the agent for one");
  app_.transcript.push(Cell::Plan{"perm-1", "step", std::nullopt, std::nullopt});
  run("/plan-view");
  EXPECT_TRUE(app_.reveal_plan);

  run("/subagents");
  EXPECT_EQ(app_.flash->text, "no subagents recorded");
  run("/subagents a1");
  EXPECT_EQ(app_.flash->text, "unknown subagent: a1");
  EXPECT_TRUE(conversation_->prompts.empty());
}

TEST_F(SlashRun, LoopsStartFireListAndStop) {
  auto& clock = static_cast<support::FakeClock&>(*app_.clock);
  // Intervals below 60 seconds are refused, and so is an interval with no prompt. Neither leaves
  // anything scheduled.
  run("/loop 59s ping");
  EXPECT_EQ(last_error(), "interval must be at least 60s");
  run("/loop 5m  ");
  EXPECT_EQ(last_error(), "a loop needs a prompt");
  EXPECT_TRUE(app_.schedules->is_empty());

  // The person's loop fires at once when nothing runs.
  const auto before = app_.transcript.cells.size();
  // A leading `+` on the interval is accepted. The prompt keeps its inner spacing but loses its
  // outer spaces. Starting a loop adds three cells: the start notice, the firing notice and the
  // user prompt.
  run("/loop +1m  ping  the build");
  ASSERT_EQ(app_.transcript.cells.size(), before + 3);
  EXPECT_EQ(app_.transcript.cells[before].get_if<Cell::Info>()->text,
            "loop_1 · every 1m · /loop stop loop_1 ends it");
  EXPECT_EQ(app_.transcript.cells[before + 1].get_if<Cell::Info>()->text, "loop_1 firing");
  EXPECT_EQ(last().get_if<Cell::User>()->text, "ping  the build");
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"ping  the build"});
  EXPECT_EQ(app_.run_state, RunState::running);

  // Due again while the turn runs: it waits for the turn's end, then fires once.
  clock.advance(std::chrono::minutes(5));
  // A second loop added as the agent would add it is due in 300s. fire_due_schedules sends nothing
  // while a turn runs, even though loop_1 is five minutes overdue.
  ASSERT_EQ(app_.schedules->add(300, "check the log", true, false), (std::variant<std::string, schedule::Refusal>("loop_2")));
  app_.fire_due_schedules();
  EXPECT_EQ(conversation_->prompts.size(), 1u);
  run("/loop");
  // An overdue loop lists `next in 0s`.
  EXPECT_EQ(last_info(),
            "loops\n  loop_1 · every 1m · next in 0s · started by you · ping  the build"
            "\n  loop_2 · every 5m · next in 300s · started by the agent · check the log\n  /loop stop <id> stops one");
  // The first turn-over fires loop_1 once, not once per missed minute. The second fires nothing,
  // since the clock has not moved and loop_2 is not yet due; that leaves exactly two prompts.
  app_.mark_turn_over();
  app_.fire_due_schedules();
  app_.mark_turn_over();
  app_.fire_due_schedules();
  EXPECT_EQ(conversation_->prompts, (std::vector<std::string>{"ping  the build", "ping  the build"}));

  run("/loop stop loop_2");
  EXPECT_EQ(last_info(), "loop_2 stopped");
  // A numeric id with `+` is read as 2 and reported as `loop 2`.
  run("/loop stop +2");
  EXPECT_EQ(last_error(), "no loop 2 — /loop list has the ids");
  // /new stops every loop. Ids keep counting afterwards: the next loop is loop_3, not loop_1.
  run("/new");
  EXPECT_EQ(last_info(), "loops stopped with the session");
  EXPECT_TRUE(app_.schedules->is_empty());
  run("/loop 1h again");
  EXPECT_EQ(app_.transcript.cells[app_.transcript.cells.size() - 3].get_if<Cell::Info>()->text,
            "loop_3 · every 1h · /loop stop loop_3 ends it");
}

// After a week a loop is dropped with a notice instead of firing. With no schedules left,
// next_wakeup has nothing to wake for.
TEST_F(SlashRun, ALoopAWeekOldStopsInsteadOfFiring) {
  auto& clock = static_cast<support::FakeClock&>(*app_.clock);
  run("/loop 1d nightly");
  ASSERT_EQ(conversation_->prompts.size(), 1u);
  app_.mark_turn_over();
  clock.advance(std::chrono::hours(24 * 7));
  app_.fire_due_schedules();
  EXPECT_EQ(last_info(), "loop_1 expired after a week and has stopped");
  EXPECT_EQ(conversation_->prompts.size(), 1u);
  EXPECT_TRUE(app_.schedules->is_empty());
  EXPECT_EQ(app_.next_wakeup(std::chrono::milliseconds(250)), std::nullopt);
}

TEST_F(SlashRun, PlanEntersPlanModeAndStartsTheTurnWithText) {
  // /plan alone only switches to plan mode. With text it also sends the trimmed text as the prompt
  // and shows it as the user's cell.
  run("/plan");
  EXPECT_EQ(conversation_->modes, std::vector{conversation::SessionMode::plan});
  EXPECT_TRUE(conversation_->prompts.empty());
  run("/plan  add a cache ");
  EXPECT_EQ(conversation_->prompts, std::vector<std::string>{"add a cache"});
  EXPECT_EQ(last().get_if<Cell::User>()->text, "add a cache");
}

// A refused prompt leaves turn_started untouched and posts the refusal as a Failed update on the
// App's channel.
TEST_F(SlashRun, RefusedPromptComesBackAsAFailure) {
  conversation_->refuse = conversation::ConversationError::turn_in_progress();
  app_.turn_started = std::chrono::steady_clock::time_point(std::chrono::seconds(3));
  run("/plan go");
  EXPECT_EQ(app_.turn_started, std::chrono::steady_clock::time_point(std::chrono::seconds(3)));
  auto got = made_.second.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Update::Failed>(got->value).message, "a turn is already in progress");
}

// A turn that fails is reported by the conversation on its own stream; the
// interface reports only a prompt the conversation could not take at all.
TEST_F(SlashRun, AFailedPromptIsReportedOnce) {
  struct Case {
    conversation::ConversationError error;
    std::optional<std::string> posted;
  };
  // A `failed` refusal posts nothing. A session that ended posts a message prefixed to say the
  // agent cannot be reached.
  const std::vector<Case> cases = {
      {conversation::ConversationError::failed("the model went away"), std::nullopt},
      {conversation::ConversationError::session_ended(), "the agent is no longer reachable: the session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    conversation_->refuse = c.error;
    run("/plan go");
    auto got = made_.second.try_recv();
    EXPECT_EQ(got ? std::optional(std::get<Update::Failed>(got->value).message) : std::nullopt, c.posted);
  }
}

// With no provider chosen, /new asks for a plain new session. When the chosen provider differs
// from the session's, it asks for one on that provider with the current model.
TEST_F(SlashRun, NewSessionGoesToTheChosenProvider) {
  run("/new");
  EXPECT_EQ(conversation_->new_sessions, 1);
  app_.provider = "b";
  app_.session_provider = "a";
  app_.model = "m2";
  run("/new");
  EXPECT_EQ(conversation_->sessions_on, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"b", "m2"}}));
}

// The model chosen for the next session's provider is the one config.toml
// keeps once that session has started.
TEST_F(SlashRun, NewSessionKeepsTheModelChosenForTheNextProvider) {
  use_home();
  app_.provider = "a";
  app_.session_provider = "a";
  app_.model = "m1";
  app_.used = true;
  // Switching provider on a used session defers the switch, so the /model that follows is kept for
  // that next session. config.toml is rewritten only after the reset and ProviderChanged updates
  // are applied.
  run("/provider b");
  run("/model chosen");
  run("/new");
  EXPECT_EQ(conversation_->sessions_on,
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"b", "chosen"}}));
  app_.apply({Update::SessionReset{}});
  app_.apply({Update::ProviderChanged{"b", "chosen"}});
  EXPECT_EQ(config_bytes(), "provider = \"b\"\nmodel = \"chosen\"\n\n[providers]\n");
}

TEST_F(SlashRun, AProviderSwitchThatFailsSaysSo) {
  conversation_->refuse_switch = conversation::ConversationError::failed("not signed in");
  app_.providers = {{"a", "A"}, {"b", "B"}};
  // On an unused session the switch starts at once; that attempt and the later /new each post
  // their own failure, giving the two updates read below.
  run("/provider b");  // nothing said yet: the switch happens at once
  app_.provider = "b";
  app_.session_provider = "a";
  app_.model = "m2";
  run("/new");
  for (int i = 0; i < 2; ++i) {
    auto got = made_.second.try_recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::get<Update::Failed>(got->value).message, "could not switch to provider b: not signed in");
  }
  // The model asked for is still pending after the failed switch.
  EXPECT_EQ(app_.pending_model, "m2");
}

TEST_F(SlashRun, ModelSwitchIsPersistedAndChecksTheEffort) {
  use_home();
  app_.provider = "a";
  app_.session_provider = "a";
  app_.models = {slash_model("m1"),
                 slash_model("m2", {ReasoningEffort::low, ReasoningEffort::medium})};
  // An unknown model is refused before anything is persisted.
  run("/model m3");
  EXPECT_EQ(last_error(), "no model \"m3\" on this provider — /model lists them");
  EXPECT_FALSE(fs::exists(dir_ / "config.toml"));

  // Switching to a model that does not offer the current effort clears the effort and says so. The
  // new model goes to the conversation and into config.toml.
  app_.effort = ReasoningEffort::high;
  run("/model m2");
  EXPECT_EQ(app_.model, "m2");
  EXPECT_EQ(conversation_->models, std::vector<std::string>{"m2"});
  EXPECT_EQ(app_.effort, std::nullopt);
  EXPECT_EQ(last_info(), "m2 does not take high — reasoning effort is back to the model's default");
  EXPECT_EQ(config_bytes(), "provider = \"a\"\nmodel = \"m2\"\n\n[providers]\n");

  // A model for a provider the running session does not use waits for the next one.
  app_.session_provider = "z";
  run("/model m1");
  EXPECT_EQ(conversation_->models.size(), 1u);
  EXPECT_EQ(config_bytes(), "provider = \"a\"\nmodel = \"m1\"\n\n[providers]\n");
}

TEST_F(SlashRun, ProviderSwitchRestartsAnUnusedSessionOrWaits) {
  use_home();
  app_.providers = {{"a", "A"}, {"b", "B"}};
  // An unknown provider is refused. On an unused session a known one restarts the session on that
  // provider with no model, and nothing is persisted yet.
  run("/provider c");
  EXPECT_EQ(last_error(), "no provider \"c\" on this build — /provider lists them");
  run("/provider b");
  EXPECT_EQ(conversation_->sessions_on, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"b", {}}}));
  EXPECT_FALSE(fs::exists(dir_ / "config.toml"));

  app_.provider = "a";
  app_.session_provider = "a";
  app_.model = "m1";
  app_.used = true;
  // On a used session, naming the current provider changes nothing. Naming another one sets it,
  // clears the model and persists only the provider.
  run("/provider a");
  EXPECT_EQ(last_info(), "already on provider a");
  run("/provider b");
  EXPECT_EQ(last_info(),
            "provider is now b — this conversation stays on a; /new or a restart starts one on b.\n"
            "The model is unset, since an id from the old provider need not exist on this one.");
  EXPECT_EQ(app_.provider, "b");
  EXPECT_TRUE(app_.model.empty());
  EXPECT_EQ(config_bytes(), "provider = \"b\"\n\n[providers]\n");
}

// The messages name the provider the running conversation uses, however
// many deferred switches came before; going back to it restores its model.
TEST_F(SlashRun, DeferredProviderSwitchesNameTheConversationsProvider) {
  use_home();
  app_.providers = {{"local", "Local"}, {"anthropic", "Anthropic"}, {"zozi", "Zozi"}};
  app_.provider = "local";
  app_.session_provider = "local";
  app_.model = "m1";
  app_.used = true;
  struct Step {
    std::string line;
    std::string said;
    std::string model;
    std::string config;
  };
  // Each switch away names `local` as the conversation's provider and persists the provider alone.
  // Coming back restores m1 and writes it again. Naming local once more is `already on`. No step
  // sends a model to the conversation.
  const std::vector<Step> steps = {
      {"/provider anthropic",
       "provider is now anthropic — this conversation stays on local; /new or a restart starts one on anthropic.\n"
       "The model is unset, since an id from the old provider need not exist on this one.",
       "", "provider = \"anthropic\"\n\n[providers]\n"},
      {"/provider zozi",
       "provider is now zozi — this conversation stays on local; /new or a restart starts one on zozi.\n"
       "The model is unset, since an id from the old provider need not exist on this one.",
       "", "provider = \"zozi\"\n\n[providers]\n"},
      {"/provider local", "provider is back to local, the one this conversation is on, with model m1", "m1",
       "provider = \"local\"\nmodel = \"m1\"\n\n[providers]\n"},
      {"/provider local", "already on provider local", "m1", "provider = \"local\"\nmodel = \"m1\"\n\n[providers]\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    run(step.line);
    EXPECT_EQ(last_info(), step.said);
    EXPECT_EQ(app_.model, step.model);
    EXPECT_EQ(config_bytes(), step.config);
  }
  EXPECT_EQ(app_.provider, "local");
  EXPECT_TRUE(conversation_->models.empty());
  // Back on the conversation's provider, /new starts a plain new session.
  run("/new");
  EXPECT_EQ(conversation_->new_sessions, 1);
  EXPECT_TRUE(conversation_->sessions_on.empty());
}

TEST_F(SlashRun, ShiftTabStepsThroughThePoliciesAndPlanMode) {
  use_home();
  // Starting from on_request, one step moves to accept_edits and persists it. From on_failure a
  // step goes to never; from never it enters plan mode with the policy back at on_request. From
  // plan mode it returns to the default mode. Each of the four steps sends a policy to the
  // conversation.
  cycle_session_rung(app_);
  EXPECT_EQ(app_.approval_policy, ApprovalPolicy::accept_edits);
  EXPECT_EQ(config_bytes(), "approval_policy = \"accept_edits\"\n\n[providers]\n");
  app_.approval_policy = ApprovalPolicy::on_failure;
  cycle_session_rung(app_);
  EXPECT_EQ(app_.approval_policy, ApprovalPolicy::never);
  cycle_session_rung(app_);
  EXPECT_EQ(conversation_->modes, std::vector{conversation::SessionMode::plan});
  EXPECT_EQ(app_.approval_policy, ApprovalPolicy::on_request);
  app_.plan_mode = true;
  cycle_session_rung(app_);
  EXPECT_EQ(conversation_->modes.back(), conversation::SessionMode::default_mode);
  EXPECT_EQ(app_.approval_policy, ApprovalPolicy::on_request);
  EXPECT_EQ(conversation_->policies.size(), 4u);
}

TEST_F(SlashRun, AConfigFileItCannotReadIsLeftAlone) {
  use_home();
  // The unknown key makes the file one the App will not rewrite.
  const std::string odd = "# mine\nmodel = \"x\"\nnot_a_key = 1\n";
  write(dir_ / "config.toml", odd);
  support::logging::LogCapture logs;
  // The effort still changes in memory; the file keeps its exact bytes and the failure is logged
  // once.
  run("/effort high");
  EXPECT_EQ(app_.effort, ReasoningEffort::high);
  EXPECT_EQ(config_bytes(), odd);
  EXPECT_EQ(logs.matching("could not persist the switch to config.toml").size(), 1u);
}

// The update goes through the symlink: the link stays a link, and the target gains the new key
// after its existing content.
TEST_F(SlashRun, ALinkedConfigFileIsWrittenThroughTheLink) {
  use_home();
  fs::create_directory(dir_ / "dotfiles");
  write(dir_ / "dotfiles/config.toml", "model = \"x\"\n");
  fs::create_symlink(dir_ / "dotfiles/config.toml", dir_ / "config.toml");
  run("/effort low");
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
  EXPECT_EQ(config_bytes(), "model = \"x\"\nreasoning_effort = \"low\"\n");
}

}  // namespace
}  // namespace vesk::tui
