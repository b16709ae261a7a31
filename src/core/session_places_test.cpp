#include "core/session_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/project_dir_name.hpp"
#include "core/session.hpp"
#include "core/store.hpp"
#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::session_id;

// A name gives back the directory it was made for; a name cut short gives
// a directory that holds it; names no directory gives, nothing.
TEST(ProjectDirPlace, GivesTheDirectoryANameWasMadeForOrOneThatHoldsIt) {
  const std::string deep = "/" + std::string(130, 'a') + "/" + std::string(130, 'b') + "/c";
  const std::string escapes = "/" + std::string(120, 'a') + "/" + std::string(60, '\xc3') + "/x";
  struct Case {
    std::string cwd;
    std::string place;
  };
  const Case cases[] = {
      {"/home/u/work/A", "/home/u/work/A"}, {"/a b/caf\u00e9/~x.-_", "/a b/caf\u00e9/~x.-_"}, {"/", "/"},
      {deep, "/" + std::string(130, 'a')},  {escapes, "/" + std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    const std::string name = project_dir_name(c.cwd);
    EXPECT_EQ(project_dir_place(name), c.place) << name;
  }
  for (std::string_view other : {"checkpoints.git", "%2Fa%2", "%2Fa%zz", "relative", ""}) {
    EXPECT_EQ(project_dir_place(other), std::nullopt) << other;
  }
}

class SessionPlacesTest : public ::testing::Test {
 protected:
  // A session on record for `cwd`, as the store files it.
  void ran_in(const fs::path& cwd) {
    auto made = create_session_dir(home_.abs(), *paths::AbsPath::from_bytes(cwd.string()),
                                   session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));
    ASSERT_TRUE(made) << made.error().message();
  }

  testing::TempDir home_;
  testing::TempDir work_;
  SessionPlaces places_{home_.abs()};
};

// A session in a repository's subdirectory wrote in the whole repository;
// a project directory made after the first read counts at the next. Each
// place comes with the records that make it count.
TEST_F(SessionPlacesTest, AreTheWorkspacesOfTheSessionsOnRecordReadAgainWhenOneIsAdded) {
  auto none = places_.directories();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  const fs::path sessions = home_.path() / kSessionsDirName;
  const fs::path repo = work_.path() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "sub/deeper");
  ran_in(repo / "sub/deeper");
  ran_in(repo);
  auto first = places_.directories();
  ASSERT_TRUE(first) << first.error();
  const std::vector<fs::path> repo_records = {sessions / project_dir_name(repo.string()),
                                              sessions / project_dir_name((repo / "sub/deeper").string())};
  EXPECT_THAT(*first, ElementsAre(SessionPlace{repo, repo_records}));

  const fs::path plain = work_.path() / "plain";
  fs::create_directories(plain);
  ran_in(plain);
  auto second = places_.directories();
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(*second, ElementsAre(SessionPlace{plain, {sessions / project_dir_name(plain.string())}},
                                   SessionPlace{repo, repo_records}));
}

// A place counts unless every session filed there since its records were
// made said its commands could not write; records from before sessions said
// so count.
TEST(SessionModes, APlaceCountsUnlessEverySessionSinceItsRecordsWereMadeCouldNotWrite) {
  struct Start {
    bool commands_write;
    bool made;
  };
  struct Case {
    const char* name;
    std::vector<Start> starts;
    bool counts;
  };
  const Case cases[] = {
      {"records from before sessions said", {}, true},
      {"one read-only session made them", {{false, true}}, false},
      {"read-only sessions only", {{false, true}, {false, false}}, false},
      {"a writing session after read-only ones", {{false, true}, {true, false}, {false, false}}, true},
      {"a writing session made them", {{true, true}}, true},
      {"a read-only session after records from before", {{false, false}}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir project;
    for (const auto& start : c.starts) {
      ASSERT_TRUE(record_session_mode(project.path(), start.commands_write, start.made)) << c.name;
    }
    EXPECT_EQ((SessionPlace{"/w", {project.path()}}.commands_may_have_written()), c.counts) << c.name;
  }
  // One of several records that counts is enough.
  testing::TempDir read_only;
  ASSERT_TRUE(record_session_mode(read_only.path(), false, true));
  testing::TempDir before;
  EXPECT_FALSE((SessionPlace{"/w", {read_only.path()}}.commands_may_have_written()));
  EXPECT_TRUE((SessionPlace{"/w", {read_only.path(), before.path()}}.commands_may_have_written()));
}

// Past the bound the answer is an error, which the decision takes as "confine".
TEST_F(SessionPlacesTest, MoreProjectsThanTheBoundAreAnError) {
  const fs::path sessions = home_.path() / kSessionsDirName;
  SessionPlaces bounded(home_.abs(), 3);
  for (int i = 0; i < 3; ++i) fs::create_directories(sessions / project_dir_name("/w/" + std::to_string(i)));
  ASSERT_TRUE(bounded.directories());
  fs::create_directories(sessions / project_dir_name("/w/3"));
  auto read = bounded.directories();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), ::testing::HasSubstr("more than 3 project directories"));
}

// A change of the sessions directory is seen whatever its times say: one
// project directory gone and another made (its count of links as it was),
// its modification time then set back.
TEST_F(SessionPlacesTest, AChangeIsSeenWhateverTheDirectorysTimesSay) {
  const fs::path one = work_.path() / "one", two = work_.path() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  ran_in(one);
  auto first = places_.directories();
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, ElementsAre(Field(&SessionPlace::workspace, one)));

  const fs::path sessions = home_.path() / kSessionsDirName;
  struct stat was {};
  ASSERT_EQ(::stat(sessions.c_str(), &was), 0);
  fs::remove_all(sessions / project_dir_name(one.string()));
  ran_in(two);
  const struct timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, sessions.c_str(), times, 0), 0);
  auto second = places_.directories();
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(*second, ElementsAre(Field(&SessionPlace::workspace, two)));
}

// A session continued after its project moved works, and its commands
// write, in the new place: that place counts among where sessions ran, as
// well as the one its records are filed under, however it was continued.
TEST(MovedProject, ASessionContinuedInItsNewPlaceMakesThatPlaceCount) {
  testing::TempDir home;
  testing::TempDir work;
  const fs::path before = work.path() / "A";
  const fs::path after = work.path() / "A2";
  fs::create_directories(before);
  auto session_in = [&](const fs::path& dir, std::optional<fs::path> records, bool commands_write) {
    testing::Rig rig;
    rig.config.home = home.abs();
    rig.config.workspace = *paths::AbsPath::from_bytes(dir.string());
    rig.config.commands_write = commands_write;
    SessionBuilder builder = rig.builder();
    builder.transcript = nullptr;  // the store's own
    builder.rollout_file = std::move(records);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().message();
    return built ? (*built)->rollout_path() : std::nullopt;
  };
  const auto records = session_in(before, std::nullopt, true);
  ASSERT_TRUE(records);
  fs::rename(before, after);

  // Read only, it could write nothing there.
  session_in(after, records, false);
  auto places = SessionPlaces(home.abs()).directories();
  ASSERT_TRUE(places) << places.error();
  ASSERT_THAT(*places, ElementsAre(Field(&SessionPlace::workspace, before)));

  session_in(after, records, true);
  places = SessionPlaces(home.abs()).directories();
  ASSERT_TRUE(places) << places.error();
  ASSERT_THAT(*places, ElementsAre(Field(&SessionPlace::workspace, before), Field(&SessionPlace::workspace, after)));
  EXPECT_TRUE((*places)[1].commands_may_have_written());
  // Its transcript stays where it was.
  EXPECT_EQ(session_in(after, records, true), records);
}

}  // namespace
}  // namespace vesk::core
