#include "sandbox/named_places.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// One place, `my place,x` (a blank and a comma in its name), beside a sibling
// that begins like it, a link into it from elsewhere with joins of its own,
// and a directory the program starts in.
TEST(NamedPlaces, AStretchNamesThePlaceWholeAsWrittenOrThroughALink) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path place = base / "my place,x";
  fs::create_directories(place / "tools");
  fs::create_directories(base / "my place,xy");
  fs::create_directories(base / "start");
  fs::create_directory_symlink(place / "tools", base / "a=link");
  const std::vector<WritablePlace> places = {{place}};
  const std::string p = place.string();
  const std::string b = base.string();

  struct Case {
    std::string word;
    std::string names;  // the stretch that names it, "" for none
  };
  const Case cases[] = {
      {p + "/tools/srv.py", p + "/tools/srv.py"},
      {"--root=" + p, p},
      {"--roots=/usr," + p + ",/opt", p},
      // A path is seen wherever in a word it starts: after an option, a
      // quote or a parenthesis it is glued to.
      {"-d" + p + " -v", p},
      {"sys.path.insert(0,'" + p + "/tools')", p + "/tools')"},
      {"run_path(\"" + b + "/a=link/x.py\")", b + "/a=link/x.py\")"},
      {"-d" + b + "/my place,xy/srv.py", ""},
      {"//" + p, "//" + p},
      // A `/` that continues a path begins none: the text names no piece of it.
      {b + "/start" + p + "/tools", ""},
      {"x/y" + p, ""},
      {b + "/my place,xy/srv.py", ""},
      {b + "/my place", ""},
      {"--lib=" + b + "/a=link/x.py", b + "/a=link/x.py"},
      {"../my place,x/tools", "../my place,x/tools"},
      {b + "/start/../my place,x", b + "/start/../my place,x"},
      {"import os; os.chdir('/usr'); print(1 == 1, 'a b, c')", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    NamedPlaces named(base / "start", places);
    const auto found = named.in_word(c.word);
    if (c.names.empty()) {
      EXPECT_FALSE(found) << c.word << " names " << found->path;
      continue;
    }
    ASSERT_TRUE(found) << c.word;
    EXPECT_EQ(found->path, c.names) << c.word;
    EXPECT_EQ(found->place, &places[0]) << c.word;
  }

  // A list of paths is cut at `:` only; any other value is read as a word.
  NamedPlaces named(base / "start", places);
  EXPECT_TRUE(named.in_value("PATH", "/usr/bin:" + p + "/tools:/bin"));
  EXPECT_FALSE(named.in_value("PATH", "/usr/bin:" + b + "/my place,xy:/bin"));
  EXPECT_TRUE(named.in_value("VIRTUAL_ENV", p));
}

// A place and what it keeps are compared as paths, however they are
// written: a trailing `/` or a `.` changes nothing.
TEST(NamedPlaces, APlaceWrittenWithATrailingSlashHoldsWhatLiesBelowIt) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "ws/kept");
  const std::vector<WritablePlace> places = {{base.string() + "/ws/", {base / "ws/./kept/"}}};
  NamedPlaces named("/", places);
  EXPECT_EQ(named.place_of(base / "ws/tools/srv.py"), &places[0]);
  EXPECT_TRUE(named.in_word("--root=" + (base / "ws/tools").string()));
  EXPECT_EQ(named.place_of(base / "ws/kept/x.py"), nullptr);
  EXPECT_FALSE(named.in_word((base / "ws/kept/x.py").string()));
}

TEST(PathListEntries, AListIsCutOnlyAtColons) {
  EXPECT_EQ(path_list_entries("/w/my project/.venv/bin:/usr/bin::a=b,c"),
            (std::vector<std::string_view>{"/w/my project/.venv/bin", "/usr/bin", "", "a=b,c"}));
  EXPECT_EQ(path_list_entries(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace vesk::sandbox
