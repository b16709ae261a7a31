#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/resume.hpp"
#include "core/rollout.hpp"
#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"
#include "hooks/hook_runner.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"
#include "support/sha1.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using protocol::RewindScope;
using FileTree = std::map<std::string, std::string>;

// The work tree as the tests set it up, and as the snapshots of the first two
// turns and the end of the third find it.
const FileTree kAtStart{{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"gone.txt", "g\n"}};
const FileTree kBeforeSecond{{"a.txt", "a\nedit\n"}, {"b.txt", "b\n"}, {"gone.txt", "g\n"}};
const FileTree kAfterThird{{"a.txt", "a\nedit\n"}, {"b.txt", "b\nshell\n"}, {"new.txt", "new\n"}};

std::expected<support::RunOutput, support::ProcessError> rewind_sh(const fs::path& dir, std::string command) {
  return support::run(support::ProcessSpec{.argv = {"sh", "-c", std::move(command)}, .cwd = dir}, {}, {});
}

FileTree rewind_read_tree(const fs::path& dir) {
  FileTree tree;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    tree[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tree;
}

tool::TypedToolOutput rewind_tool_output(const std::string& id) {
  return tool::TypedToolOutput{id, tool::text_content("ok"), nlohmann::ordered_json::object()};
}

// A session on a real git work tree and a real snapshot store, with an edit
// tool that appends to a.txt and a shell tool whose command changes b.txt,
// creates new.txt and deletes gone.txt.
void rewind_configure(testing::Rig& rig, const fs::path& base) {
  const fs::path work = base / "work";
  rig.config.home = *paths::AbsPath::from_bytes((base / "home").string());
  rig.config.workspace = *paths::AbsPath::from_bytes(work.string());
  rig.config.checkpoints_enabled = true;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto edit = std::make_shared<testing::FakeTool>("edit", tool::ToolKind::Edit);
  edit->body = [work](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    std::ofstream(work / "a.txt", std::ios::app) << "edit\n";
    return rewind_tool_output("edit");
  };
  auto shell = std::make_shared<testing::FakeTool>("shell", tool::ToolKind::Execute);
  shell->body = [work](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    auto ran = rewind_sh(work, "printf 'shell\\n' >> b.txt && printf 'new\\n' > new.txt && rm gone.txt");
    if (!ran || !ran->status.success()) return std::unexpected(tool::ToolError::custom("shell", "the command failed"));
    return rewind_tool_output("shell");
  };
  auto contributor = std::make_shared<testing::Tools>();
  contributor->list = {edit, shell};
  rig.extensions.add_tool_contributor(contributor);
}

void script_turn(testing::Rig& rig, std::optional<std::string> tool) {
  if (tool) rig.provider->scripts.push_back(testing::tool_reply({{*tool, "{}"}}));
  rig.provider->scripts.push_back(testing::text_reply("done"));
}

// Three turns: "first" edits, "second" runs the command, "third" only
// answers. The history then holds ten messages; the user messages sit at 0, 4
// and 8, and the first two turns have snapshots.
struct RewindBench {
  testing::TempDir dir;
  fs::path work = dir.path() / "work";
  testing::Rig rig;
  std::unique_ptr<Session> session;

  explicit RewindBench(bool stored_rollout = false, const std::function<void(testing::Rig&)>& adjust = {}) {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(work);
    for (const auto& [name, text] : kAtStart) std::ofstream(work / name) << text;
    auto init = rewind_sh(work, "git init -q");
    EXPECT_TRUE(init && init->status.success());
    rewind_configure(rig, dir.path());
    if (stored_rollout) rig.transcript = nullptr;
    if (adjust) adjust(rig);
    script_turn(rig, "edit");
    script_turn(rig, "shell");
    script_turn(rig, std::nullopt);
    session = rig.build();
    for (const char* prompt : {"first", "second", "third"}) {
      auto ran = session->run_turn(testing::user(prompt));
      EXPECT_TRUE(ran) << ran.error().message();
    }
  }

  std::size_t store_refs() {
    auto refs = session->checkpoints()->run({"for-each-ref", "--format=%(refname)"});
    EXPECT_TRUE(refs) << refs.error().message();
    return refs ? static_cast<std::size_t>(std::ranges::count(*refs, '\n')) : 0;
  }
};

std::vector<std::uint64_t> snapshot_keys(const Session& session) {
  std::vector<std::uint64_t> keys;
  for (const auto& [turn, snapshot] : session.snapshots()) keys.push_back(turn);
  return keys;
}

TEST(SessionRewind, ChangedSinceListsWhatToolsAndCommandsTouched) {
  RewindBench bench;
  ASSERT_EQ(rewind_read_tree(bench.work), kAfterThird);
  ASSERT_EQ(snapshot_keys(*bench.session), (std::vector<std::uint64_t>{0, 1}));
  const std::map<std::uint64_t, std::vector<std::string>> want{
      {0, {"a.txt", "b.txt", "gone.txt", "new.txt"}},
      {1, {"b.txt", "gone.txt", "new.txt"}},
      {2, {}},  // the turn that ran no tool has no snapshot
      {7, {}},
  };
  for (const auto& [turn, paths] : want) {
    auto changed = bench.session->changed_since_turn(turn);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, paths) << "turn " << turn;
  }
}

TEST(SessionRewind, EachScopeChangesWhatItNames) {
  struct Case {
    const char* name;
    std::uint64_t turn;
    RewindScope scope;
    std::optional<RewindResult> want;
    std::size_t history_left;
    FileTree files;
    std::vector<std::uint64_t> snapshots_left;
  };
  const std::vector<Case> cases{
      {"both, to the command's turn", 1, RewindScope::both,
       RewindResult{"second", {"b.txt", "gone.txt", "new.txt"}, 6}, 4, kBeforeSecond, {0}},
      {"both, to the first turn", 0, RewindScope::both,
       RewindResult{"first", {"a.txt", "b.txt", "gone.txt", "new.txt"}, 10}, 0, kAtStart, {}},
      {"files only", 1, RewindScope::files, RewindResult{"second", {"b.txt", "gone.txt", "new.txt"}, 0}, 10,
       kBeforeSecond, {0, 1}},
      {"conversation only", 0, RewindScope::conversation, RewindResult{"first", {}, 10}, 0, kAfterThird, {}},
      {"files, to a turn without a snapshot", 2, RewindScope::files, RewindResult{"third", {}, 0}, 10, kAfterThird,
       {0, 1}},
      {"past the last user turn", 3, RewindScope::both, std::nullopt, 10, kAfterThird, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RewindBench bench;
    const std::vector<protocol::Message> before = bench.session->history();
    auto rewound = bench.session->rewind_to_user_turn(c.turn, c.scope);
    ASSERT_TRUE(rewound) << rewound.error().message();
    EXPECT_EQ(*rewound, c.want);
    const auto kept = before.begin() + static_cast<std::ptrdiff_t>(c.history_left);
    EXPECT_EQ(bench.session->history(), std::vector<protocol::Message>(before.begin(), kept));
    EXPECT_EQ(rewind_read_tree(bench.work), c.files);
    EXPECT_EQ(snapshot_keys(*bench.session), c.snapshots_left);

    auto records = bench.rig.transcript->of<protocol::events::Rewound>();
    if (!c.want) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.scope, c.scope);
    EXPECT_EQ(record.prompt, c.want->prompt);
    EXPECT_EQ(record.removed_messages, c.want->removed_messages);
    EXPECT_EQ(record.restored_files, c.want->restored_files);
    if (c.scope == RewindScope::files) {
      EXPECT_FALSE(record.history);
    } else {
      EXPECT_EQ(record.history, bench.session->history());
    }
    EXPECT_EQ(record.undo.has_value(), !c.want->restored_files.empty());
  }
}

TEST(SessionRewind, NothingChangedSinceTheSnapshotRestoresNothingButStillCuts) {
  RewindBench bench;
  ASSERT_TRUE(bench.session->rewind_to_user_turn(1, RewindScope::files));
  const std::size_t refs = bench.store_refs();
  auto rewound = bench.session->rewind_to_user_turn(1, RewindScope::both);
  ASSERT_TRUE(rewound) << rewound.error().message();
  EXPECT_EQ(*rewound, (RewindResult{"second", {}, 6}));
  EXPECT_EQ(bench.store_refs(), refs) << "no safety snapshot";
  EXPECT_EQ(bench.session->history().size(), 4u);
  auto records = bench.rig.transcript->of<protocol::events::Rewound>();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records.back().undo);
  EXPECT_TRUE(records.front().undo);
  // The undo point of the first rewind holds the files as they were before it.
  auto shown = bench.session->checkpoints()->run({"show", *records.front().undo + ":new.txt"});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, "new\n");
}

// The snapshot's commit is written while the call runs; its record still
// comes between the call's start and its result, whichever finished first.
TEST(SessionRewind, EachSnapshotIsRecordedBeforeItsCallsResult) {
  RewindBench bench;
  const auto kinds = bench.rig.transcript->kinds();
  std::vector<std::string> around;
  for (std::size_t i = 1; i + 1 < kinds.size(); ++i) {
    if (kinds[i] == "checkpoint") around.push_back(kinds[i - 1] + " checkpoint " + kinds[i + 1]);
  }
  EXPECT_EQ(around, std::vector<std::string>(2, "tool_call_start checkpoint tool_call_end"));
}

// <base>/work with one file in it and an empty <base>/home, as
// rewind_configure expects them.
void one_file_work_tree(const fs::path& base) {
  fs::create_directories(base / "home");
  fs::create_directories(base / "work");
  std::ofstream(base / "work" / "a.txt") << "a\n";
}

// The script of a git stand-in whose `add`, once `armed` exists, waits up to
// 30 s for `awaited` and leaves `waited_out` if it never came: a staging held
// until the test's cue. It makes `holding`, when given, as the wait begins.
std::string staging_held_until(const fs::path& armed, const fs::path& awaited, const fs::path& waited_out,
                               const fs::path& holding = {}) {
  const std::string mark_holding = holding.empty() ? "" : "  : > '" + holding.string() + "'\n";
  // clang-format off
  return "[ -e '" + armed.string() + "' ] && case \"$*\" in *\" add \"*)\n" + mark_holding +
         "  n=0; while [ ! -e '" + awaited.string() + "' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n"
         "  [ -e '" + awaited.string() + "' ] || touch '" + waited_out.string() + "';;\n"
         "esac";
  // clang-format on
}

// A store opened because a call needs its snapshot now is not staged twice:
// the snapshot's own staging does what a warm-up would.
TEST(SessionRewind, AStoreOpenedForASnapshotIsNotWarmedFirst) {
  testing::TempDir dir;
  one_file_work_tree(dir.path());
  // Every git the store starts, logged.
  const fs::path log = dir.path() / "git.log";
  const test_support::GitStandIn git_stand_in(dir.path() / "bin", "echo \"$*\" >> '" + log.string() + "'");

  testing::Rig rig;
  rewind_configure(rig, dir.path());
  // The opening outlasts the way from the reply to the call's snapshot.
  rig.open_checkpoints = [](const auto&... args) {
    auto opened = checkpoint::Checkpoints::open(args...);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return opened;
  };
  script_turn(rig, "edit");
  auto session = rig.build();
  ASSERT_TRUE(session->run_turn(testing::user("first")));
  ASSERT_EQ(session->snapshots().size(), 1u);

  std::ifstream in(log);
  std::size_t stagings = 0;
  for (std::string line; std::getline(in, line);) stagings += line.find(" add --all ") != std::string::npos;
  EXPECT_EQ(stagings, 1u);
}

// The whole snapshot is recorded before the call can change a file, so a
// process killed while a long command runs still leaves it in the
// transcript; the records that follow come after it.
TEST(SessionRewind, TheSnapshotIsRecordedBeforeTheCallRuns) {
  testing::TempDir dir;
  one_file_work_tree(dir.path());
  testing::Rig rig;
  rewind_configure(rig, dir.path());
  auto recording = std::make_shared<testing::FakeTool>("recording", tool::ToolKind::Edit);
  std::vector<std::string> seen_by_the_call;
  recording->body = [&](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    seen_by_the_call = rig.transcript->kinds();
    return rewind_tool_output("recording");
  };
  auto contributor = std::make_shared<testing::Tools>();
  contributor->list = {recording};
  rig.extensions.add_tool_contributor(contributor);
  script_turn(rig, "recording");
  auto session = rig.build();
  ASSERT_TRUE(session->run_turn(testing::user("first")));
  ASSERT_FALSE(seen_by_the_call.empty());
  EXPECT_EQ(seen_by_the_call.back(), "checkpoint");
  ASSERT_EQ(session->snapshots().size(), 1u);
  const auto kinds = rig.transcript->kinds();
  const auto checkpoint = std::find(kinds.begin(), kinds.end(), "checkpoint");
  ASSERT_NE(checkpoint, kinds.end());
  EXPECT_EQ(std::vector<std::string>(checkpoint - 1, kinds.end()),
            (std::vector<std::string>{"tool_call_start", "checkpoint", "tool_call_end", "model_response", "turn_end"}));
}

// A tool that waits for the snapshot itself starts while the tree is being
// staged (the staging here waits until the tool has begun); what it changes
// once its wait gave true is not in the snapshot. A wait cut short by a
// cancel changes nothing, and the turn still settles the snapshot it began.
TEST(SessionRewind, AToolThatWaitsForTheSnapshotStartsBesideItsStaging) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "staged");
    testing::TempDir dir;
    one_file_work_tree(dir.path());
    const fs::path began = dir.path() / "began";
    const fs::path waited_out = dir.path() / "waited-out";
    // Armed once the store is open: only the snapshot's own staging waits.
    const fs::path armed = dir.path() / "armed";
    const test_support::GitStandIn git_stand_in(dir.path() / "bin", staging_held_until(armed, began, waited_out));
    testing::Rig rig;
    rewind_configure(rig, dir.path());
    auto held = std::make_shared<testing::FakeTool>("held", tool::ToolKind::Execute);
    held->caps_.waits_for_snapshot = true;
    const fs::path work = dir.path() / "work";
    held->body = [&](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
      std::ofstream(began) << "";
      support::CancelSource cancel;
      if (cancelled) cancel.cancel();
      if (!ctx.snapshot_staged(cancel.token())) return std::unexpected(tool::ToolError::cancelled());
      std::ofstream(work / "a.txt", std::ios::app) << "held\n";
      return rewind_tool_output("held");
    };
    auto contributor = std::make_shared<testing::Tools>();
    contributor->list = {held};
    rig.extensions.add_tool_contributor(contributor);
    script_turn(rig, "held");
    auto session = rig.build();
    ASSERT_NE(session->checkpoints(), nullptr);
    std::ofstream(armed) << "";
    ASSERT_TRUE(session->run_turn(testing::user("first")));
    EXPECT_FALSE(fs::exists(waited_out));
    ASSERT_EQ(snapshot_keys(*session), (std::vector<std::uint64_t>{0}));
    auto changed = session->changed_since_turn(0);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, cancelled ? std::vector<std::string>{} : std::vector<std::string>{"a.txt"});
  }
}

// A hook's command runs once the call's snapshot holds the tree, so what it
// writes is a change of the turn that a rewind of the turn takes back.
TEST(SessionRewind, WhatAPreToolUseHookWritesIsUndoneByARewindOfItsTurn) {
  testing::TempDir dir;
  one_file_work_tree(dir.path());
  const fs::path work = dir.path() / "work";
  const fs::path plugin = dir.path() / "plugin";
  fs::create_directories(plugin);
  testing::Rig rig;
  rewind_configure(rig, dir.path());
  auto hooks =
      std::make_shared<hooks::Hooks>(std::vector<plugin::ResolvedHook>{plugin::ResolvedHook{
                                         "demo", plugin::HookEvent::of(plugin::HookEvent::Kind::PreToolUse),
                                         "cat >/dev/null; echo hooked >> '" + (work / "hooked.txt").string() + "'",
                                         "edit", *paths::AbsPath::from_bytes(plugin.string()), std::nullopt}},
                                     60000, hooks::HookEnvironment{});
  rig.extensions.add_tool_lifecycle(hooks);
  rig.extensions.add_gate(
      plugin_api::ContextGate([hooks](const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) {
        return hooks->gate(ctx, call);
      }));
  script_turn(rig, "edit");
  auto session = rig.build();
  ASSERT_TRUE(session->run_turn(testing::user("first")));
  ASSERT_EQ(rewind_read_tree(work), (FileTree{{"a.txt", "a\nedit\n"}, {"hooked.txt", "hooked\n"}}));

  auto rewound = session->rewind_to_user_turn(0, RewindScope::files);
  ASSERT_TRUE(rewound && *rewound) << (rewound ? "no such turn" : rewound.error().message());
  EXPECT_EQ(rewind_read_tree(work), (FileTree{{"a.txt", "a\n"}}));
}

// The snapshot is begun before the gates and the reviewers see the call: a
// call they refuse still has one, recorded between its start and its result.
TEST(SessionRewind, ARefusedOrDeniedCallStillRecordsItsSnapshot) {
  for (const bool by_gate : {false, true}) {
    SCOPED_TRACE(by_gate ? "refused by a gate" : "denied by the reviewer");
    testing::TempDir dir;
    one_file_work_tree(dir.path());
    testing::Rig rig;
    rewind_configure(rig, dir.path());
    auto outside = std::make_shared<testing::FakeTool>("outside", tool::ToolKind::Execute,
                                                       tool::ApprovalRequirement::OutsideSandbox);
    auto contributor = std::make_shared<testing::Tools>();
    contributor->list = {outside};
    rig.extensions.add_tool_contributor(contributor);
    auto reviewer = std::make_shared<testing::Reviewer>();
    reviewer->decide = [](const plugin_api::ApprovalRequest&) { return plugin_api::ApprovalDecision::deny("no"); };
    rig.extensions.add_approval_reviewer(reviewer);
    if (by_gate)
      rig.extensions.add_gate([](const protocol::ToolCall&) { return std::optional<std::string>("not here"); });
    script_turn(rig, "outside");
    auto session = rig.build();
    ASSERT_TRUE(session->run_turn(testing::user("first")));
    EXPECT_EQ(*outside->runs, 0);
    EXPECT_EQ(reviewer->asked.size(), by_gate ? 0u : 1u);
    EXPECT_EQ(snapshot_keys(*session), (std::vector<std::uint64_t>{0}));
    const auto kinds = rig.transcript->kinds();
    const auto checkpoint = std::find(kinds.begin(), kinds.end(), "checkpoint");
    ASSERT_NE(checkpoint, kinds.end());
    EXPECT_EQ(std::vector<std::string>(checkpoint - 1, checkpoint + 2),
              (std::vector<std::string>{"tool_call_start", "checkpoint", "tool_call_end"}));
  }
}

// The person is asked while the tree is staged (the staging here waits until
// the reviewer has been asked), and the call starts once it is taken.
TEST(SessionRewind, ThePersonIsAskedWhileTheTreeIsStaged) {
  testing::TempDir dir;
  one_file_work_tree(dir.path());
  const fs::path asked = dir.path() / "asked";
  const fs::path waited_out = dir.path() / "waited-out";
  const fs::path armed = dir.path() / "armed";
  const test_support::GitStandIn git_stand_in(dir.path() / "bin", staging_held_until(armed, asked, waited_out));
  testing::Rig rig;
  rewind_configure(rig, dir.path());
  rig.config.approval_policy = ApprovalPolicy::on_request;
  const fs::path work = dir.path() / "work";
  auto asking =
      std::make_shared<testing::FakeTool>("asking", tool::ToolKind::Execute, tool::ApprovalRequirement::NeedsPerson);
  asking->body = [work](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    std::ofstream(work / "a.txt", std::ios::app) << "asked\n";
    return rewind_tool_output("asking");
  };
  auto contributor = std::make_shared<testing::Tools>();
  contributor->list = {asking};
  rig.extensions.add_tool_contributor(contributor);
  auto reviewer = std::make_shared<testing::Reviewer>();
  reviewer->decide = [&](const plugin_api::ApprovalRequest&) {
    std::ofstream(asked) << "";
    return plugin_api::ApprovalDecision::allow();
  };
  rig.extensions.add_approval_reviewer(reviewer);
  script_turn(rig, "asking");
  auto session = rig.build();
  ASSERT_NE(session->checkpoints(), nullptr);
  std::ofstream(armed) << "";
  ASSERT_TRUE(session->run_turn(testing::user("first")));
  EXPECT_FALSE(fs::exists(waited_out));
  ASSERT_EQ(reviewer->asked.size(), 1u);
  auto changed = session->changed_since_turn(0);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"a.txt"}));
}

// The entry of b.txt in the index at `index` made to name an object nobody
// has, with the index's checksum made again: the index holds together, and
// git trusts the entry as long as the file's stat data match it.
void name_a_missing_object(const fs::path& index, std::string_view name) {
  std::ifstream in(index, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(bytes.size(), 32u);
  ASSERT_EQ(bytes.substr(0, 8), std::string("DIRC\0\0\0\2", 8));
  std::size_t at = 12;
  bool found = false;
  while (at + 62 < bytes.size()) {
    const std::size_t name_at = at + 62;
    const std::size_t end = bytes.find('\0', name_at);
    ASSERT_NE(end, std::string::npos);
    if (std::string_view(bytes).substr(name_at, end - name_at) == name) {
      bytes.replace(at + 40, 20, std::string(20, '\x11'));
      found = true;
      break;
    }
    at += (62 + (end - name_at) + 8) / 8 * 8;
  }
  ASSERT_TRUE(found) << name << " is not in the index";
  std::string trailer;
  const std::string hex = support::sha1_hex(std::string_view(bytes).substr(0, bytes.size() - 20));
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    trailer.push_back(
        static_cast<char>(support::hex::digit_value(hex[i]) * 16 + support::hex::digit_value(hex[i + 1])));
  }
  bytes.replace(bytes.size() - 20, 20, trailer);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
}

// A store index that names a missing object is started again and staged
// afresh while the snapshot is taken; the turn's command starts only after
// that, so its writes stay out of the snapshot. (git's own tree writing is
// slowed, so a command let in early would be done before the restaging.)
TEST(SessionRewind, ADamagedStoreIndexKeepsTheCommandOutOfItsOwnSnapshot) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(dir.path() / "home");
  fs::create_directories(work);
  for (const auto& [name, text] : kAtStart) {
    std::ofstream(work / name) << text;
    // Older than the index, so git takes the entries' stat data at their word.
    fs::last_write_time(work / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_TRUE(rewind_sh(work, "git init -q"));
  const test_support::GitStandIn git_stand_in(dir.path() / "bin", "case \"$*\" in *write-tree*) sleep 0.5;; esac");
  testing::Rig rig;
  rewind_configure(rig, dir.path());
  script_turn(rig, "edit");
  script_turn(rig, "shell");
  auto session = rig.build();
  ASSERT_TRUE(session->run_turn(testing::user("first")));
  name_a_missing_object(session->checkpoints()->index(), "b.txt");

  ASSERT_TRUE(session->run_turn(testing::user("second")));
  ASSERT_EQ(snapshot_keys(*session), (std::vector<std::uint64_t>{0, 1}));
  auto changed = session->changed_since_turn(1);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"b.txt", "gone.txt", "new.txt"}));
  auto shown = session->checkpoints()->run({"show", session->snapshots().at(1).commit + ":b.txt"});
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, "b\n");
}

// Whether the thread `tid` of this process sleeps: blocked in a wait.
bool thread_sleeps(pid_t tid) { return test_support::thread_state(tid) == 'S'; }

// A cancel while a command waits for a slow staging is answered at once: the
// staging ends on its own (here it would take 30 s), its snapshot is dropped,
// and ending the session stops it. The cancel comes only once the staging is
// held and the command's thread sleeps in its wait for it.
TEST(SessionRewind, ACancelWhileTheCommandWaitsForItsSnapshotIsAnsweredAtOnce) {
  testing::TempDir dir;
  one_file_work_tree(dir.path());
  const fs::path armed = dir.path() / "armed";
  const fs::path never = dir.path() / "never";
  const fs::path holding = dir.path() / "holding";
  const test_support::GitStandIn git_stand_in(dir.path() / "bin",
                                              staging_held_until(armed, never, dir.path() / "waited-out", holding));
  testing::Rig rig;
  rewind_configure(rig, dir.path());
  auto held = std::make_shared<testing::FakeTool>("held", tool::ToolKind::Execute);
  held->caps_.waits_for_snapshot = true;
  std::function<void()> cancel;
  std::jthread canceller;
  bool cancelled_before_the_wait = false;
  held->body = [&](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    canceller = std::jthread([&, waiter = ::gettid()] {
      EXPECT_TRUE(test_support::eventually([&] { return fs::exists(holding) && thread_sleeps(waiter); },
                                           std::chrono::seconds(30), std::chrono::milliseconds(5)))
          << "the staging was not held, or the command did not wait for it";
      cancel();
    });
    cancelled_before_the_wait = ctx.cancel.cancelled();
    if (!ctx.snapshot_staged(ctx.cancel)) return std::unexpected(tool::ToolError::cancelled());
    return rewind_tool_output("held");
  };
  auto contributor = std::make_shared<testing::Tools>();
  contributor->list = {held};
  rig.extensions.add_tool_contributor(contributor);
  script_turn(rig, "held");
  auto session = rig.build();
  cancel = session->canceller();
  ASSERT_NE(session->checkpoints(), nullptr);
  std::ofstream(armed) << "";
  const auto began = std::chrono::steady_clock::now();
  auto ran = session->run_turn(testing::user("first"));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->stop_reason.kind, protocol::StopReason::Cancelled);
  EXPECT_FALSE(cancelled_before_the_wait);
  EXPECT_TRUE(fs::exists(holding));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(session->snapshots().empty());
  EXPECT_TRUE(rig.transcript->of<protocol::events::Checkpoint>().empty());
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(SessionRewind, ALaterTurnTakesTheNumberOfTheMessageCutAway) {
  RewindBench bench;
  ASSERT_TRUE(bench.session->rewind_to_user_turn(1, RewindScope::both));
  script_turn(bench.rig, "edit");
  ASSERT_TRUE(bench.session->run_turn(testing::user("again")));

  EXPECT_EQ(bench.rig.transcript->of<protocol::events::Checkpoint>().back().user_turn, 1u);
  auto points = bench.session->rewind_points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].prompt, "again");
  EXPECT_EQ(points[1].user_turn, 1u);
  EXPECT_TRUE(points[1].has_snapshot);
  auto changed = bench.session->changed_since_turn(1);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"a.txt"});

  auto rewound = bench.session->rewind_to_user_turn(1, RewindScope::both);
  ASSERT_TRUE(rewound) << rewound.error().message();
  EXPECT_EQ(*rewound, (RewindResult{"again", {"a.txt"}, 4}));
  EXPECT_EQ(rewind_read_tree(bench.work), kBeforeSecond);
}

TEST(SessionRewind, TurnNumbersAreThoseOfTheRewindPointsAfterCompaction) {
  testing::Rig rig;
  rig.config.context_window = 1000;
  rig.config.keep_recent_messages = 1;
  for (const char* answer : {"one done", "two done", "the summary", "three done"}) {
    rig.provider->scripts.push_back(testing::text_reply(answer));
  }
  auto session = rig.build();
  const std::string long_prompt(4000, 'x');
  for (const std::string& prompt : {std::string("one"), std::string("two"), long_prompt}) {
    ASSERT_TRUE(session->run_turn(testing::user(prompt)));
  }
  ASSERT_EQ(rig.transcript->of<protocol::events::Compacted>().size(), 1u);
  // The summary stands in for the first two prompts and takes the number of
  // the second; the first one's number names nothing any more.
  auto points = session->rewind_points();
  ASSERT_EQ(points.size(), 2u);
  ASSERT_EQ(points[1].user_turn, 2u);
  EXPECT_EQ(session->rewind_to_user_turn(0, RewindScope::conversation), std::nullopt);

  auto rewound = session->rewind_to_user_turn(2, RewindScope::conversation);
  ASSERT_TRUE(rewound) << rewound.error().message();
  EXPECT_EQ(*rewound, (RewindResult{long_prompt, {}, 2}));
  ASSERT_EQ(session->history().size(), 1u);
  EXPECT_EQ(session->rewind_points()[0].user_turn, 1u);
}

// A resumed session whose one snapshot the store does not hold, as a damaged
// store would give.
const std::vector<protocol::Message> kResumedHistory{testing::user("first"),
                                                     protocol::Message::of_text(protocol::Role::assistant, "done")};

std::unique_ptr<Session> rewind_resume_unknown_snapshot(testing::Rig& rig, const fs::path& base, bool store) {
  fs::create_directories(base / "work");
  fs::create_directories(base / "home");
  rewind_configure(rig, base);
  rig.config.checkpoints_enabled = store;
  rig.resumed = Resumed{protocol::SessionId::new_v7(), kResumedHistory,
                        {{0, checkpoint::Snapshot{"0123456789abcdef0123456789abcdef01234567"}}},
                        std::nullopt};
  return rig.build();
}

TEST(SessionRewind, ARestoreThatFailsLeavesTheConversationWhole) {
  testing::TempDir dir;
  testing::Rig rig;
  auto session = rewind_resume_unknown_snapshot(rig, dir.path(), /*store=*/true);
  ASSERT_TRUE(session);

  auto changed = session->changed_since_turn(0);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, CoreError::Checkpoint);
  auto rewound = session->rewind_to_user_turn(0, RewindScope::both);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().kind, CoreError::Checkpoint);
  EXPECT_EQ(session->history(), kResumedHistory);
  EXPECT_EQ(snapshot_keys(*session), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(rig.transcript->of<protocol::events::Rewound>().empty());
}

TEST(SessionRewind, WithoutAStoreNothingIsListedOrRestored) {
  testing::TempDir dir;
  testing::Rig rig;
  auto session = rewind_resume_unknown_snapshot(rig, dir.path(), /*store=*/false);
  ASSERT_TRUE(session);

  auto changed = session->changed_since_turn(0);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(changed->empty());
  auto rewound = session->rewind_to_user_turn(0, RewindScope::both);
  ASSERT_TRUE(rewound) << rewound.error().message();
  EXPECT_EQ(*rewound, (RewindResult{"first", {}, 2}));
  EXPECT_TRUE(session->history().empty());
}

// Without its record a rewind would be undone by the next resume while the
// files stayed put back: it changes nothing instead.
TEST(SessionRewind, ARecordThatFailsChangesNothing) {
  RewindBench bench;
  bench.rig.transcript->fail_kinds = {"rewound"};
  auto rewound = bench.session->rewind_to_user_turn(1, RewindScope::both);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().kind, CoreError::Rollout);
  EXPECT_EQ(bench.session->history().size(), 10u);
  EXPECT_EQ(snapshot_keys(*bench.session), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(rewind_read_tree(bench.work), kAfterThird);
}

TEST(SessionRewind, AResumedSessionContinuesFromTheRewind) {
  RewindBench bench(/*stored_rollout=*/true);
  ASSERT_TRUE(bench.session->rewind_to_user_turn(1, RewindScope::both));
  const protocol::SessionId id = bench.session->id();
  const std::vector<protocol::Message> history = bench.session->history();
  const auto snapshots = bench.session->snapshots();
  bench.session.reset();

  auto loaded = load_session(bench.rig.config.home, id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  testing::Rig again;
  rewind_configure(again, bench.dir.path());
  again.resumed = Resumed{id, loaded->history, {}, std::nullopt};
  for (const auto& [turn, commit] : loaded->snapshots) again.resumed->snapshots[turn] = checkpoint::Snapshot{commit};
  auto resumed = again.build();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->history(), history);
  EXPECT_EQ(resumed->snapshots(), snapshots);

  script_turn(again, "edit");
  ASSERT_TRUE(resumed->run_turn(testing::user("again")));
  auto points = resumed->rewind_points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].user_turn, 1u);
  EXPECT_TRUE(points[1].has_snapshot);
  auto changed = resumed->changed_since_turn(1);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"a.txt"});
}

// The stored session `id` continued on the same work tree and store, as
// `vesk resume` does, with compaction after one long prompt; what it shows
// the person goes to `updates` when given.
std::unique_ptr<Session> resume_stored(testing::Rig& rig, const fs::path& base, const protocol::SessionId& id,
                                       std::optional<support::Sender<TurnUpdate>> updates = std::nullopt) {
  rewind_configure(rig, base);
  rig.transcript = nullptr;
  rig.config.context_window = 1000;
  rig.config.keep_recent_messages = 1;
  auto loaded = load_session(rig.config.home, id);
  EXPECT_TRUE(loaded) << loaded.error().message();
  if (!loaded) return nullptr;
  rig.resumed = Resumed{id, loaded->history, {}, loaded->next_user_turn};
  for (const auto& [turn, commit] : loaded->snapshots) rig.resumed->snapshots[turn] = checkpoint::Snapshot{commit};
  if (!updates) return rig.build();
  auto built = rig.builder().updates(std::move(*updates)).build();
  return built ? std::move(*built) : nullptr;
}

// A run killed in a rewind after the files were put back, before it had
// settled: when the transcript has the rewind's record the resumed session
// keeps the files; when it has not, the files go back to how they were with
// the turns the conversation still holds.
TEST(SessionRewind, AResumedSessionSettlesARewindItsKilledRunLeft) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    RewindBench bench(/*stored_rollout=*/true);
    const protocol::SessionId id = bench.session->id();
    auto* store = bench.session->checkpoints();
    ASSERT_TRUE(store);
    const checkpoint::Snapshot second = bench.session->snapshots().at(1);
    const fs::path note = fs::path(store->git_dir()) / "restoring" / store->owner();
    if (recorded) {
      ASSERT_TRUE(bench.session->rewind_to_user_turn(1, RewindScope::both));
      const std::string_view kinds[] = {"rewound"};
      auto records = read_log_kinds_from(*bench.session->rollout_path(), 0, kinds);
      ASSERT_TRUE(records && records->size() == 1);
      const auto& undo = std::get<protocol::events::Rewound>(records->front().event).undo;
      ASSERT_TRUE(undo);
      // As the run left it when killed between the record and settling.
      std::ofstream(note) << second.commit << " " << *undo << "\n";
    } else {
      // Killed once the files were back, before the record.
      ASSERT_TRUE(store->restore(second));
    }
    ASSERT_EQ(rewind_read_tree(bench.work), kBeforeSecond);
    bench.session.reset();

    testing::Rig again;
    auto resumed = resume_stored(again, bench.dir.path(), id);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(resumed->checkpoints());
    EXPECT_EQ(resumed->history().size(), recorded ? 4u : 10u);
    EXPECT_EQ(rewind_read_tree(bench.work), recorded ? kBeforeSecond : kAfterThird);
    EXPECT_FALSE(fs::exists(note));
  }
}

// Compaction leaves fewer user messages than the session has numbered; a
// resumed session must go on with the numbers its snapshots were taken under.
TEST(SessionRewind, AResumedSessionRewindsByTheNumbersItHadBeforeCompaction) {
  RewindBench bench(/*stored_rollout=*/true);
  const protocol::SessionId id = bench.session->id();
  bench.session.reset();
  const std::string long_prompt(4000, 'x');
  {
    testing::Rig rig;
    auto resumed = resume_stored(rig, bench.dir.path(), id);
    ASSERT_TRUE(resumed);
    rig.provider->scripts.push_back(testing::text_reply("the summary"));
    rig.provider->scripts.push_back(testing::text_reply("fourth done"));
    ASSERT_TRUE(resumed->run_turn(testing::user(long_prompt)));
  }

  testing::Rig rig;
  auto resumed = resume_stored(rig, bench.dir.path(), id);
  ASSERT_TRUE(resumed);
  auto points = resumed->rewind_points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].prompt, long_prompt);
  EXPECT_EQ(points[1].user_turn, 3u);
  EXPECT_FALSE(points[1].has_snapshot);
  // The long prompt changed nothing: going back to before it leaves the files
  // as the second turn's command left them.
  auto rewound = resumed->rewind_to_user_turn(points[1].user_turn, RewindScope::both);
  ASSERT_TRUE(rewound) << rewound.error().message();
  EXPECT_EQ(rewound->value(), (RewindResult{long_prompt, {}, 2}));
  EXPECT_EQ(rewind_read_tree(bench.work), kAfterThird);
  EXPECT_EQ(snapshot_keys(*resumed), (std::vector<std::uint64_t>{0, 1}));
  resumed.reset();

  // The snapshots before the cut outlive one more resume, still under the
  // numbers of their turns.
  testing::Rig again;
  auto last = resume_stored(again, bench.dir.path(), id);
  ASSERT_TRUE(last);
  EXPECT_EQ(snapshot_keys(*last), (std::vector<std::uint64_t>{0, 1}));
  auto changed = last->changed_since_turn(1);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"b.txt", "gone.txt", "new.txt"}));
  ASSERT_EQ(last->rewind_points().size(), 1u);
  EXPECT_EQ(last->rewind_points()[0].user_turn, 2u);
}

// A git in front of the real one whose `read-tree -m -u` fails before
// it changes a thing, as on a disk with no room left.
std::string failing_resets() {
  return "case \" $* \" in *\" read-tree -m -u \"*) echo 'error: unable to write file b.txt' >&2; exit 128;; esac";
}

// The session of `bench` with its rewind to the second turn killed once the
// files were back and before the record: the note stays, the files are as
// that turn's snapshot has them. The session is gone afterwards.
protocol::SessionId kill_in_a_rewind(RewindBench& bench) {
  const protocol::SessionId id = bench.session->id();
  auto* store = bench.session->checkpoints();
  EXPECT_TRUE(store);
  if (store) {
    EXPECT_TRUE(store->restore(bench.session->snapshots().at(1)));
  }
  EXPECT_EQ(rewind_read_tree(bench.work), kBeforeSecond);
  bench.session.reset();
  return id;
}

// The roll-back on opening fails: the session says why, runs no turn and no
// rewind. The person works on the files meanwhile; the next opening puts the
// rest back and leaves their work as it is, naming it.
TEST(SessionRewind, ARollBackThatFailedNeverUndoesLaterWork) {
  RewindBench bench(/*stored_rollout=*/true);
  const protocol::SessionId id = kill_in_a_rewind(bench);
  {
    const test_support::GitStandIn stand_in(bench.dir.path() / "bin", failing_resets());
    testing::Rig rig;
    auto resumed = resume_stored(rig, bench.dir.path(), id);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(resumed->unsettled_rewind());
    EXPECT_THAT(*resumed->unsettled_rewind(), ::testing::HasSubstr("unable to write file b.txt"));
    script_turn(rig, "edit");
    auto refused = resumed->run_turn(testing::user("go on"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreError::Unsettled);
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("vesk resume " + id.to_string()));
    EXPECT_TRUE(rig.provider->requests.empty()) << "nothing went to the model";
    auto rewind = resumed->rewind_to_user_turn(0, RewindScope::both);
    ASSERT_FALSE(rewind);
    EXPECT_EQ(rewind.error().kind, CoreError::Unsettled);
    EXPECT_EQ(rewind_read_tree(bench.work), kBeforeSecond);
  }
  // Work done since: a file the rewind put back edited, one made anew.
  std::ofstream(bench.work / "b.txt", std::ios::app) << "mine\n";
  std::ofstream(bench.work / "second.txt") << "second\n";

  testing::Rig rig;
  auto resumed = resume_stored(rig, bench.dir.path(), id);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->unsettled_rewind());
  EXPECT_EQ(resumed->take_files_left_alone(), (std::vector<std::string>{"b.txt", "second.txt"}));
  EXPECT_EQ(rewind_read_tree(bench.work), (FileTree{{"a.txt", "a\nedit\n"},
                                                    {"b.txt", "b\nmine\n"},
                                                    {"new.txt", "new\n"},
                                                    {"second.txt", "second\n"}}));
}

// The person's two ways out of files in neither state.
TEST(SessionRewind, AnUnsettledRewindIsPutBackOrKeptAsThePersonChooses) {
  for (const bool put_back : {true, false}) {
    SCOPED_TRACE(put_back ? "put back" : "kept");
    RewindBench bench(/*stored_rollout=*/true);
    const protocol::SessionId id = kill_in_a_rewind(bench);
    testing::Rig rig;
    std::unique_ptr<Session> resumed;
    {
      const test_support::GitStandIn stand_in(bench.dir.path() / "bin", failing_resets());
      resumed = resume_stored(rig, bench.dir.path(), id);
      ASSERT_TRUE(resumed && resumed->unsettled_rewind());
      // Trying again while the disk is still full fails again, and says so.
      auto again = resumed->settle_rewind(/*put_back=*/true);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, CoreError::Unsettled);
      ASSERT_TRUE(resumed->unsettled_rewind());
    }
    auto settled = resumed->settle_rewind(put_back);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_FALSE(resumed->unsettled_rewind());
    EXPECT_EQ(rewind_read_tree(bench.work), put_back ? kAfterThird : kBeforeSecond);
    const fs::path note = fs::path(resumed->checkpoints()->git_dir()) / "restoring" / resumed->checkpoints()->owner();
    EXPECT_FALSE(fs::exists(note));
    script_turn(rig, std::nullopt);
    EXPECT_TRUE(resumed->run_turn(testing::user("go on")));
  }
}

// Files an opening puts back unasked are said to be back, in words every
// front end shows; the person's own choice is shown by their front end.
TEST(SessionRewind, AnOpeningThatPutsAnUnfinishedRewindBackSaysSo) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "chosen after a failed opening" : "on opening");
    RewindBench bench(/*stored_rollout=*/true);
    const protocol::SessionId id = kill_in_a_rewind(bench);
    auto [updates_tx, updates_rx] = support::channel<TurnUpdate>();
    testing::Rig rig;
    std::unique_ptr<Session> resumed;
    {
      std::optional<test_support::GitStandIn> stand_in;
      if (chosen) stand_in.emplace(bench.dir.path() / "bin", failing_resets());
      resumed = resume_stored(rig, bench.dir.path(), id, std::move(updates_tx));
      ASSERT_TRUE(resumed);
    }
    if (chosen) {
      ASSERT_TRUE(resumed->settle_rewind(/*put_back=*/true));
    }
    EXPECT_FALSE(resumed->unsettled_rewind());
    EXPECT_EQ(rewind_read_tree(bench.work), kAfterThird);
    resumed.reset();
    std::vector<std::string> notices;
    while (auto update = updates_rx.recv()) {
      if (auto* notice = std::get_if<TurnUpdate::Notice>(&update->value)) notices.push_back(notice->text);
    }
    EXPECT_EQ(notices, chosen ? std::vector<std::string>{}
                              : std::vector<std::string>{
                                    "put back the files of a rewind that did not finish, as they were before it"});
  }
}

// A restore that fails in the running session is put back at once; when
// even that fails, the session stops until the person has chosen.
TEST(SessionRewind, ARewindWhoseFilesCannotBePutBackStopsTheSession) {
  RewindBench bench;
  {
    // The restore gets as far as removing new.txt; putting it back fails.
    const test_support::GitStandIn stand_in(bench.dir.path() / "bin",
                                            "case \" $* \" in *\" read-tree -m -u \"*) rm -f '" +
                                                (bench.work / "new.txt").string() +
                                                "'; echo 'error: unable to write file b.txt' >&2; exit 128;; esac");
    auto rewound = bench.session->rewind_to_user_turn(1, RewindScope::both);
    ASSERT_FALSE(rewound);
    EXPECT_THAT(rewound.error().message(), ::testing::HasSubstr("in neither state"));
    ASSERT_TRUE(bench.session->unsettled_rewind());
    EXPECT_EQ(bench.session->history().size(), 10u);
    script_turn(bench.rig, std::nullopt);
    auto refused = bench.session->run_turn(testing::user("go on"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreError::Unsettled);
  }
  ASSERT_TRUE(bench.session->settle_rewind(/*put_back=*/true));
  EXPECT_EQ(rewind_read_tree(bench.work), kAfterThird);
  EXPECT_TRUE(bench.session->run_turn(testing::user("go on")));
}

// A store that cannot be opened is not one in which nothing changed.
TEST(SessionRewind, AStoreThatCannotBeOpenedIsReportedNotReadAsNoChanges) {
  RewindBench bench(/*stored_rollout=*/true);
  const protocol::SessionId id = bench.session->id();
  const fs::path store = bench.session->checkpoints()->git_dir();
  bench.session.reset();
  fs::remove_all(store / "restoring");
  std::ofstream(store / "restoring") << "not a directory\n";

  testing::Rig rig;
  auto resumed = resume_stored(rig, bench.dir.path(), id);
  ASSERT_TRUE(resumed);
  auto changed = resumed->changed_since_turn(1);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, CoreError::Checkpoint);
  EXPECT_THAT(changed.error().message(), ::testing::HasSubstr("restoring"));
  auto rewound = resumed->rewind_to_user_turn(1, RewindScope::both);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(resumed->history().size(), 10u);
  EXPECT_EQ(rewind_read_tree(bench.work), kAfterThird);
}

// What a power cut may interrupt comes in this order: the files on disk, the
// record written and on disk, and only then the note gone.
TEST(SessionRewind, TheRestoredTreeThenTheRecordAreOnDiskBeforeTheNoteGoes) {
  auto steps = std::make_shared<std::vector<std::string>>();
  RewindBench bench(false, [steps](testing::Rig& rig) {
    rig.config.checkpoint_settings.on_restore_step = [steps](std::string_view step) { steps->emplace_back(step); };
    rig.transcript->on_step = [steps](std::string step) { steps->push_back(std::move(step)); };
  });
  steps->clear();
  ASSERT_TRUE(bench.session->rewind_to_user_turn(1, RewindScope::both));
  EXPECT_EQ(*steps, (std::vector<std::string>{"undo taken", "tree synced", "record rewound", "records synced",
                                              "note removed"}));
}

}  // namespace
}  // namespace vesk::core
