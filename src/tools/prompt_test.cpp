#include "tools/prompt.hpp"

#include <gtest/gtest.h>

namespace vesk::tools::prompt {
namespace {

TEST(BuiltinToolGuidance, ContributesThePatchGuideEveryTurn) {
  BuiltinToolGuidance guidance;
  plugin_api::ExtensionContext ctx(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  for (int turn = 0; turn < 2; ++turn) {
    auto fragments = guidance.contribute_turn_context(ctx);
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].name, "tools/apply-patch-format");
    EXPECT_EQ(fragments[0].order, 100);
    EXPECT_EQ(fragments[0].text, apply_patch_guide());
  }
  EXPECT_TRUE(guidance.contribute_step_context(ctx).empty());
}

TEST(BuiltinToolGuidance, GuideHoldsTheFormatsMarkers) {
  const std::string_view guide = apply_patch_guide();
  EXPECT_TRUE(guide.starts_with("# `apply_patch`\n"));
  for (std::string_view marker :
       {"*** Begin Patch", "*** End Patch", "*** Add File: <path>", "*** Delete File: <path>",
        "*** Update File: <path>", "*** Move to: <new path>", "*** End of File", "Patch := Begin { FileOp } End",
        "HunkLine := (\" \" | \"-\" | \"+\") text NEWLINE", "*** Add File: hello.txt", "*** Move to: src/main.py",
        "*** Delete File: obsolete.txt", "relative to the workspace root", "every file is left untouched",
        "while it renames the new files into place"}) {
    EXPECT_NE(guide.find(marker), std::string_view::npos) << marker;
  }
}

}  // namespace
}  // namespace vesk::tools::prompt
