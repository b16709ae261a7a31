// The file tools ask a person before they change code that a program vesk
// runs outside the sandbox loads, whatever the policy would let through.
#include "tools/outside_code_writes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox/outside_code.hpp"
#include "tools/apply_patch.hpp"
#include "tools/edit.hpp"
#include "tools/test_dir.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {
namespace {

using testing::TestDir;
using tool::ApprovalRequirement;

// A server `python3 tools/srv.py` with its directory, and a hook script that
// lies at the workspace root, which only its own files cover there.
std::shared_ptr<sandbox::OutsideCodeSet> code_of(const TestDir& dir) {
  auto set = std::make_shared<sandbox::OutsideCodeSet>();
  set->set({{dir.at("tools/srv.py"), false}, {dir.at("tools"), true}, {dir.str(), true, {dir.at("hook.sh")}}});
  return set;
}

TEST(OutsideCodeWrites, EveryWriterAsksForCoveredCodeAndOnlyForIt) {
  TestDir dir;
  dir.write("tools/srv.py", "import helper\n");
  dir.write("tools/helper.py", "x = 1\n");
  dir.write("hook.sh", "true\n");
  dir.write("notes.txt", "n\n");
  dir.symlink("tools", "alias");
  const auto code = code_of(dir);
  const auto write = [&](const std::string& path, std::shared_ptr<sandbox::OutsideCodeSet> set) {
    return write_file::WriteFile(nullptr, std::move(set)).call_approval(dir.abs(), {path, "x"});
  };
  struct Case {
    std::string path;
    ApprovalRequirement want;
  } cases[] = {
      {"tools/srv.py", ApprovalRequirement::NeedsPerson},
      {"tools/helper.py", ApprovalRequirement::NeedsPerson},      // imported from beside it
      {"tools/new_module.py", ApprovalRequirement::NeedsPerson},  // planted beside it
      {"alias/helper.py", ApprovalRequirement::NeedsPerson},      // through a link
      {"hook.sh", ApprovalRequirement::NeedsPerson},
      {"notes.txt", ApprovalRequirement::AutoAllowed},  // the root itself is not code
      {"docs/readme.md", ApprovalRequirement::AutoAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.path, code), c.want) << c.path;
    EXPECT_EQ(write(c.path, nullptr), ApprovalRequirement::AutoAllowed) << c.path;
  }
  EXPECT_EQ(edit::Edit(code).call_approval(dir.abs(), {"tools/helper.py", "1", "2", false}),
            ApprovalRequirement::NeedsPerson);
  EXPECT_EQ(edit::Edit(code).call_approval(dir.abs(), {"notes.txt", "n", "m", false}),
            ApprovalRequirement::AutoAllowed);
  const std::string patch =
      "*** Begin Patch\n*** Add File: docs/a.md\n+a\n*** Update File: notes.txt\n*** Move to: tools/moved.py\n"
      "@@\n-n\n+m\n*** End Patch\n";
  EXPECT_EQ(apply_patch::patch_approval(dir.abs(), patch, code.get()), ApprovalRequirement::NeedsPerson);
  EXPECT_EQ(apply_patch::patch_approval(dir.abs(), patch, nullptr), ApprovalRequirement::AutoAllowed);
}

}  // namespace
}  // namespace vesk::tools
