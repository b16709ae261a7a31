// Rewinding through the conversation on a real git work tree and a real
// snapshot store: what a tool wrote and what a shell command did both come
// back, and the history is cut at the chosen user turn.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/local_conversation.hpp"
#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"
#include "support/process.hpp"

namespace vesk::conversation {
namespace {

namespace fs = std::filesystem;
using namespace core::testing;

// Reads the whole file in binary mode so line endings compare byte for byte; a file that cannot be
// opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` through `sh -c` in `dir`; true only when the process could be started and then
// exited with success.
bool sh(const fs::path& dir, std::string command) {
  auto ran = support::run(support::ProcessSpec{.argv = {"sh", "-c", std::move(command)}, .cwd = dir}, {}, {});
  return ran && ran->status.success();
}

// A fake tool of the given kind whose every call runs `command` in `dir`; a failing command
// becomes a custom tool error carrying `id`, and a success answers "ok" with an empty JSON object.
// The lambda captures by value so it outlives this function's arguments.
std::shared_ptr<FakeTool> tool_running(std::string id, tool::ToolKind kind, fs::path dir, std::string command) {
  auto tool = std::make_shared<FakeTool>(id, kind);
  tool->body = [id, dir, command](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    if (!sh(dir, command)) return std::unexpected(tool::ToolError::custom(id, "the command failed"));
    return tool::TypedToolOutput{id, tool::text_content("ok"), nlohmann::ordered_json::object()};
  };
  return tool;
}

TEST(RewindConversation, FilesFromAToolAndAShellCommandComeBackAndTheHistoryIsCut) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(dir.path() / "home");
  fs::create_directories(work);
  // Both files exist before the session opens: the edit turn appends to notes.txt, the bash turn
  // deletes old.txt and creates made.txt, and rewinding must undo all three.
  std::ofstream(work / "notes.txt") << "original\n";
  std::ofstream(work / "old.txt") << "keep me\n";
  ASSERT_TRUE(sh(work, "git init -q"));

  Rig rig;
  rig.config.home = *paths::AbsPath::from_bytes((dir.path() / "home").string());
  rig.config.workspace = *paths::AbsPath::from_bytes(work.string());
  rig.config.checkpoints_enabled = true;
  // Under the never policy no reviewer is asked, so each scripted tool call runs straight away.
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tools = std::make_shared<Tools>();
  tools->list = {tool_running("edit", tool::ToolKind::Edit, work, "printf 'edited\\n' >> notes.txt"),
                 tool_running("bash", tool::ToolKind::Execute, work, "printf 'made\\n' > made.txt && rm old.txt"),
                 tool_running("look", tool::ToolKind::Execute, work, "cat notes.txt > /dev/null")};
  rig.extensions.add_tool_contributor(tools);
  // Each prompt takes two scripted replies in order: first a call to its tool, then the text
  // "done" that ends the turn. The three prompts therefore use up all six scripts.
  for (const char* tool : {"edit", "bash", "look"}) {
    rig.provider->scripts.push_back(tool_reply({{tool, "{}"}}));
    rig.provider->scripts.push_back(text_reply("done"));
  }
  auto opened = local_with(rig.builder(), approvals());
  ASSERT_TRUE(opened.has_value());
  auto& conversation = *opened->conversation;
  ASSERT_EQ(conversation.prompt("edit the notes").wait(), std::monostate{});
  ASSERT_EQ(conversation.prompt("tidy up").wait(), std::monostate{});
  ASSERT_EQ(conversation.prompt("look around").wait(), std::monostate{});

  auto points = conversation.rewind_points().wait();
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 3u);
  // The fields are the prompt, the user turn counted from 0, whether a snapshot exists, and
  // whether the turn changed files.
  EXPECT_EQ((*points)[0], (RewindPoint{"edit the notes", 0, true, true}));
  EXPECT_EQ((*points)[1], (RewindPoint{"tidy up", 1, true, true}));
  // A command that only reads is snapshotted before it runs all the same.
  EXPECT_EQ((*points)[2], (RewindPoint{"look around", 2, true, false}));

  // Everything changed from turn 0 on is the appended, the created and the deleted file. The list
  // is sorted so the check does not depend on the order returned.
  auto changed = conversation.changed_since(0).wait();
  ASSERT_TRUE(changed.has_value());
  std::sort(changed->begin(), changed->end());
  EXPECT_EQ(*changed, (std::vector<std::string>{"made.txt", "notes.txt", "old.txt"}));
  // A turn past the last one is not an error; it yields an empty list.
  EXPECT_EQ(conversation.changed_since(7).wait(), std::vector<std::string>{});

  auto rewound = conversation.rewind(0, RewindScope::both).wait();
  ASSERT_TRUE(rewound.has_value());
  ASSERT_TRUE(rewound->has_value());
  EXPECT_EQ((*rewound)->prompt, "edit the notes");
  // All three turns go, the chosen one included, and its prompt comes back in `prompt`. Each turn
  // holds a prompt, a tool call, its result and the closing "done", so three turns make 12.
  EXPECT_EQ((*rewound)->removed_messages, 12u);
  EXPECT_EQ(read_text(work / "notes.txt"), "original\n");
  EXPECT_EQ(read_text(work / "old.txt"), "keep me\n");
  EXPECT_FALSE(fs::exists(work / "made.txt"));
  // With the history cut before turn 0, no user turn remains to rewind to.
  EXPECT_EQ(conversation.rewind_points().wait(), std::vector<RewindPoint>{});
  // Rewinding to a turn that no longer exists succeeds with an empty result rather than failing.
  auto past = conversation.rewind(5, RewindScope::both).wait();
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

}  // namespace
}  // namespace vesk::conversation
