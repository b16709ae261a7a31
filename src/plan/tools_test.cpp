/*
 * Tests the plan-mode tools against a real temporary directory. Each test builds a PlanMode over a
 * plans root, the fixture's shared activity flag and a session id, then wraps EnterPlanMode and
 * ExitPlanMode as dynamic tools. It checks four things: the text given to the model, the JSON
 * value, the flag, and the plan file on disk. fix_plan_file has to run before either tool can
 * resolve a plan path; make() does that, and the RefusalsAndApproval test shows what happens when
 * it is skipped.
 */
#include "plan/tools.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace vesk::plan {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class PlanToolsTest : public ::testing::Test {
 protected:
  // Builds a mode rooted at home/plans that shares the fixture's flag and has its plan file
  // resolved for the fixture's session. require_approval is passed straight to the constructor;
  // RefusalsAndApproval shows it turns exit's approval into NeedsPerson.
  std::shared_ptr<PlanMode> make(bool require_approval = false) {
    auto mode = std::make_shared<PlanMode>(home / "plans", flag, require_approval);
    mode->fix_plan_file(session);
    return mode;
  }

  // The model's text, or "error " and the error's text; `value` gets the JSON.
  std::string call(const tool::ToolDyn& tool, std::string_view args, ordered_json* value = nullptr) {
    // A fixed call id and a /tmp root are enough here, because the expected texts take the plan
    // path from the mode rather than from this context.
    tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
    auto out = tool.call(ctx, support::JsonValue(ordered_json::parse(args)));
    if (!out) return "error " + out.error().message();
    // The JSON value is copied out only when the caller asked for it, so calls that check text
    // alone pass nullptr.
    if (value) *value = *out->value;
    // Takes the text of the first content block of a successful result.
    return out->content.at(0).get_if<protocol::ContentBlock::Text>()->text;
  }

  std::string plan_text(const PlanMode& mode) {
    // Binary mode keeps the bytes exactly as written, so trimming is checked without newline
    // translation.
    std::ifstream in(*mode.plan_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // tmp_ is declared before home, so it is constructed first and home can read its path.
  test_support::TempDir tmp_{"vesk-plan-tools"};
  fs::path home = tmp_.path();
  // Shared with every PlanMode the test builds; the tests read it to see whether a tool turned
  // plan mode on or off.
  PlanFlag flag = std::make_shared<std::atomic<bool>>(false);
  protocol::SessionId session = protocol::SessionId::new_v7();
};

TEST_F(PlanToolsTest, EnterCreatesAnEmptyPlanAndExitReadsIt) {
  auto mode = make();
  auto enter = tool::into_dyn(EnterPlanMode(mode));
  auto exit = tool::into_dyn(ExitPlanMode(mode));
  const tool::ListToolsContext listing{};
  // Enter is offered only while plan mode is off, and exit only while it is on; the two flip after
  // entering.
  EXPECT_TRUE(enter->should_list(listing));
  EXPECT_FALSE(exit->should_list(listing));

  const std::string path = mode->plan_file()->string();
  ordered_json value;
  EXPECT_EQ(call(*enter, R"({"reason":"two designs"})", &value),
            "Plan mode is now active. Research the codebase and write your plan to " + path +
                ", the only file you may edit. Shell commands still work — use them to check what you are proposing. "
                "End your turn with `exit_plan_mode` to present the plan.");
  // ordered_json keeps insertion order, so comparing the dumps also checks the order of the keys.
  EXPECT_EQ(value.dump(), ordered_json({{"plan_file", path}, {"entered", true}}).dump());
  EXPECT_TRUE(fs::is_regular_file(*mode->plan_file()));
  // Entering creates the plan file, and it starts with zero bytes.
  EXPECT_EQ(fs::file_size(*mode->plan_file()), 0u);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(enter->should_list(listing));
  EXPECT_TRUE(exit->should_list(listing));
  // The arguments may also be given as an array, with reason as its one element; entering twice
  // gives a plain message, not an error.
  EXPECT_EQ(call(*enter, "[null]"), "Plan mode was already active.");

  // A plan of only whitespace counts as none, so had_plan is false and the model is told to state
  // its intent first.
  EXPECT_EQ(call(*exit, R"({"plan":"  \n"})", &value),
            "Plan mode is off, but " + path + " was empty — say what you intend to do before editing.");
  EXPECT_EQ(value.dump(), ordered_json({{"plan_file", path}, {"had_plan", false}, {"exited", true}}).dump());
  EXPECT_FALSE(flag->load());
  // Exiting while inactive is not an error; it just reports the state.
  EXPECT_EQ(call(*exit, "{}"), "Plan mode was not active.");
}

TEST_F(PlanToolsTest, ExitWritesTheTrimmedPlan) {
  auto mode = make();
  auto exit = tool::into_dyn(ExitPlanMode(mode));
  // Not active: the text is still written.
  EXPECT_EQ(call(*exit, R"(["\n1. do it\n"])"), "Plan mode was not active.");
  EXPECT_EQ(plan_text(*mode), "1. do it");
  mode->activate_from_tool();
  // A null plan leaves the file's existing text in place, and with require_approval false the exit
  // reports the plan as approved.
  EXPECT_EQ(call(*exit, R"({"plan":null})"),
            "The plan was approved and plan mode is off. You may now edit files and implement it.");
  EXPECT_EQ(plan_text(*mode), "1. do it");
}

TEST_F(PlanToolsTest, EnterKeepsAnExistingPlanAndReportsWhatItCannotCreate) {
  auto mode = make();
  fs::create_directories(mode->plan_file()->parent_path());
  // Creates the plan file with content before entering, to check that entering does not truncate
  // it.
  std::ofstream(*mode->plan_file()) << "kept";
  EXPECT_TRUE(call(*tool::into_dyn(EnterPlanMode(mode)), "{}").starts_with("Plan mode is now active."));
  EXPECT_EQ(plan_text(*mode), "kept");

  // A regular file sits where the plans root directory should be, so creating the session
  // directory under it must fail.
  std::ofstream(home / "blocked") << "a file where a directory should be";
  auto blocked = std::make_shared<PlanMode>(home / "blocked", flag, false);
  blocked->fix_plan_file(session);
  const std::string text = call(*tool::into_dyn(EnterPlanMode(blocked)), "{}");
  // The error names the session directory, the plan file's parent, that could not be made.
  EXPECT_TRUE(text.starts_with("error plan_file_unwritable: " + blocked->plan_file()->parent_path().string() + ": "))
      << text;
  // Plan mode still turns on even though its file could not be created.
  EXPECT_TRUE(blocked->is_active());
}

TEST_F(PlanToolsTest, PlansArePrivateAndNoLinkBelowThePlansDirectoryIsFollowed) {
  // A zero umask means the permissions observed below are those the code sets itself, not ones
  // narrowed by the process's default mask.
  const mode_t old_umask = ::umask(0);
  auto mode = make();
  call(*tool::into_dyn(EnterPlanMode(mode)), "{}");
  call(*tool::into_dyn(ExitPlanMode(mode)), R"({"plan":"1. do it"})");
  ::umask(old_umask);
  // symlink_status reports a link as itself rather than what it points to.
  const auto mode_of = [](const fs::path& p) { return fs::symlink_status(p).permissions(); };
  // The plans root and the session directory are owner-only (0700), and the plan file is owner
  // read and write (0600).
  EXPECT_EQ(mode_of(home / "plans"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(mode->plan_file()->parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(*mode->plan_file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(plan_text(*mode), "1. do it");

  // The session's directory is a link out of the plans directory: nothing is
  // written where it leads, and the tools say so.
  const fs::path outside = home / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "plan.md") << "keep";
  auto linked = std::make_shared<PlanMode>(home / "plans", flag, false);
  const auto other = protocol::SessionId::new_v7();
  linked->fix_plan_file(other);
  // The session directory is made as a link to outside before either tool runs, so entering must
  // refuse rather than create the file through it.
  fs::create_directory_symlink(outside, linked->plan_file()->parent_path());
  EXPECT_TRUE(call(*tool::into_dyn(EnterPlanMode(linked)), "{}").starts_with("error plan_file_unwritable: "));
  EXPECT_TRUE(call(*tool::into_dyn(ExitPlanMode(linked)), R"({"plan":"steal"})")
                  .starts_with("error plan_file_unwritable: " + linked->plan_file()->string() + ": "));
  std::ifstream in(outside / "plan.md");
  // The file behind the link still holds its original text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(PlanToolsTest, RefusalsAndApproval) {
  // This mode never has fix_plan_file called, so it has no plan path.
  auto unfixed = std::make_shared<PlanMode>(home / "plans", flag, true);
  EXPECT_EQ(call(*tool::into_dyn(EnterPlanMode(unfixed)), "{}"),
            "error plan_file_unresolved: plan mode has not been given a session directory yet");
  // Refusing for lack of a path leaves plan mode off, unlike the unwritable case above.
  EXPECT_FALSE(unfixed->is_active());
  auto exit = tool::into_dyn(ExitPlanMode(unfixed));
  const auto root = paths::AbsPath::from_bytes("/tmp").value();
  // With require_approval true, exit needs a person whatever its arguments, even a bare number.
  EXPECT_EQ(exit->call_approval(root, support::JsonValue(ordered_json(7))), tool::ApprovalRequirement::NeedsPerson);
  EXPECT_EQ(tool::into_dyn(ExitPlanMode(make(false)))->call_approval(root, support::JsonValue(ordered_json::object())),
            tool::ApprovalRequirement::ByPolicy);
  auto enter = tool::into_dyn(EnterPlanMode(make()));
  // A non-string reason fails type checking with the tool's name in the message.
  EXPECT_TRUE(call(*enter, R"({"reason":3})").starts_with("error invalid arguments for `enter_plan_mode`: invalid type"));
  // Two array elements are more than the one field the arguments hold.
  EXPECT_TRUE(call(*enter, R"(["a","b"])").find("fewer elements in array") != std::string::npos);
  // The schema makes reason an optional string or null that defaults to null.
  EXPECT_EQ(enter->input_schema()->dump(),
            ordered_json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"EnterPlanModeArgs",
              "type":"object","properties":{"reason":{"description":"Why this task needs planning first — the ambiguity you cannot resolve by reading the code. Shown to the person deciding whether to allow it.",
              "default":null,"type":["string","null"]}}})")
                .dump());
}

}  // namespace
}  // namespace vesk::plan
