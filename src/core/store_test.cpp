/*
 * Tests how project directory names are escaped and kept within 255 bytes, and how session
 * directories are laid out and created under home/sessions. Each case goes through
 * project_dir_name, project_dir, session_dir or create_session_dir directly and checks the exact
 * string or the error message.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>

#include "core/project_dir_name.hpp"
#include "core/rollout.hpp"
#include "core/store_test_util.hpp"

namespace vesk::core {
namespace {

using namespace testing;

TEST(ProjectDirName, EscapesEveryByteOutsideTheKeptSet) {
  struct Case {
    std::string cwd;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/a b", "%2Fa%20b"},
      {"/Users/me/proj", "%2FUsers%2Fme%2Fproj"},
      {"/x/~.-_Z9", "%2Fx%2F~.-_Z9"},
      {"/caf\u00e9", "%2Fcaf%C3%A9"},
      {"/", "%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(project_dir_name(c.cwd), c.name) << c.cwd;
}

TEST(ProjectDirName, ALongNameIsShortenedWithAHashOfTheWhole) {
  // Escaped, this path is 3 + 130 + 3 + 130 = 266 bytes, over 255, so it must be cut.
  const std::string deep = "/" + std::string(130, 'a') + "/" + std::string(130, 'b');
  const std::string name = project_dir_name(deep);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("%2F" + std::string(130, 'a') + "%2F"));
  // The last 17 characters are '~' followed by 16 hex digits.
  EXPECT_EQ(name[name.size() - 17], '~');
  // The first 16 hex digits of the SHA-256 of the whole escaped name: existing
  // session directories are found again only while this stays the same.
  EXPECT_TRUE(name.ends_with("~965bc933d504fc4c")) << name;
  // Names differing only past the cut stay apart; the same name is stable.
  EXPECT_NE(name, project_dir_name(deep + "c"));
  EXPECT_EQ(name, project_dir_name(deep));
  // A cut never splits an escape.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    // Every '/' escapes to three bytes, so 0 to 3 padding 'x's move where the cut lands within an
    // escape; the last '%' before the '~' must still begin a whole three-byte escape.
    const std::string slashes = "/" + std::string(pad, 'x') + std::string(100, '/');
    const std::string cut = project_dir_name(slashes);
    const std::string head = cut.substr(0, cut.rfind('~'));
    EXPECT_GE(head.size() - head.rfind('%'), 3u) << pad;
  }
  // Names that fit are never changed.
  const std::string fits = "/" + std::string(252, 'f');
  // 3 + 252 = 255 bytes, exactly the limit, so the name is kept whole.
  EXPECT_EQ(project_dir_name(fits), "%2F" + std::string(252, 'f'));
}

TEST(SessionStore, ASessionInAVeryDeepWorkingDirectoryCanBeCreated) {
  TempDir home;
  std::string cwd;
  // The escaped cwd comes to 350 + 2 × 30 = 410 bytes, so creation succeeds only because the
  // project name is shortened.
  for (int i = 0; i < 30; ++i) cwd += "/directory" + std::to_string(i);
  auto dir = create_session_dir(home.abs(), *paths::AbsPath::from_bytes(cwd),
                                session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(RolloutRecorder::create(std::filesystem::path(dir->str()) / kRolloutFileName));
}

TEST(SessionStore, LaysOutProjectAndSessionDirectories) {
  const auto home = *paths::AbsPath::from_bytes("/h");
  const auto cwd = *paths::AbsPath::from_bytes("/w/p");
  EXPECT_EQ(project_dir(home, cwd).str(), "/h/sessions/%2Fw%2Fp");
  EXPECT_EQ(session_dir(home, cwd, session_id("0199D2A3-7B1C-7E4F-9A2B-3C4D5E6F7A8B")).str(),
            "/h/sessions/%2Fw%2Fp/0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b");
}

TEST(SessionStore, ADirectoryThatCannotBeMadeIsNamed) {
  TempDir home;
  // A regular file named "sessions" blocks directory creation, so the error must name the session
  // path.
  spit(home.path() / "sessions", "a file in the way");
  auto dir = create_session_dir(home.abs(), *paths::AbsPath::from_bytes("/w"),
                                session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with(home.path().string() + "/sessions/%2Fw/0199d2a3"));
}

}  // namespace
}  // namespace vesk::core
