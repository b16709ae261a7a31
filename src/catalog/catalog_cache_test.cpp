/*
 * Tests the per-route model catalog cache end to end. file_stem turns a route into a file name
 * that no other route shares. A store followed by a load must give back the same models from a
 * pretty JSON file that matches a golden copy. Freshness comes from a fake clock and the time to
 * live. Loading keeps only documents it fully understands; empty lists are never written; and a
 * failed or interrupted write leaves the old file and no leftovers. bundled() fills in defaults
 * and ends the program on a list it cannot decode.
 */
#include "catalog/catalog_cache.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::catalog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::ReasoningEffort;

using test_support::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories first, so a test can put a file into a cache directory that does
// not exist yet.
void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Steady time sits at its epoch and wall time at `seconds` after the Unix epoch; tests move both
// forward with advance() to cross the time to live.
std::shared_ptr<support::FakeClock> clock_at(std::int64_t seconds) {
  return std::make_shared<support::FakeClock>(std::chrono::steady_clock::time_point{},
                                              std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// The first model fills every optional field and has non-ASCII bytes and quotes in its name, which
// exercises escaping in the golden file; the second leaves every optional field empty.
std::vector<ModelInfo> two_models() {
  ModelInfo a{"m-1", "Model \xc3\xa9 \"one\"", "fast", 131072, 8192, true, true,
              {ReasoningEffort::low, ReasoningEffort::high}, ReasoningEffort::high};
  ModelInfo b{"m-2", "m-2", std::nullopt, std::nullopt, std::nullopt, false, false, {}, std::nullopt};
  return {a, b};
}

TEST(FileStem, KeepsPlainNamesAndEncodesEverythingElse) {
  struct Case {
    std::string route, stem;
  };
  // Letters, digits and '-' stay as they are, and everything else becomes "_" plus two hex digits.
  // Worked example: in "x..y" the first dot follows 'x' and is kept, but the second follows a dot
  // and becomes "_2E", giving "x._2Ey". The empty route becomes "_".
  const Case cases[] = {
      {"", "_"},
      {"zozi", "zozi"},
      {"My-route.v2", "My-route.v2"},
      {"a/b", "a_2Fb"},
      {"a:b", "a_3Ab"},
      {"a_b", "a_5Fb"},
      {".", "_2E"},
      {"x..y", "x._2Ey"},
      {"...", "_2E_2E_2E"},
      {"\xc3\xa9", "_C3_A9"},
      {"a b", "a_20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.route), c.stem) << c.route;
}

TEST(FileStem, DistinctRoutesNeverShareAFile) {
  // These routes would collide under a looser scheme: "a/b" against the literal "a_2Fb", "a..b"
  // against "a._2Eb", and "" against "_". Every stem must also avoid ".." and a leading dot, so
  // none is hidden and none climbs out of the cache directory.
  const std::vector<std::string> routes = {"a/b", "a:b", "a_b", "a_2Fb", "a b", "a.b", "a..b", "a._2Eb", "", "_", "."};
  std::set<std::string> stems;
  for (const auto& r : routes) {
    const std::string stem = file_stem(r);
    EXPECT_TRUE(stems.insert(stem).second) << r << " -> " << stem;
    EXPECT_EQ(stem.find(".."), std::string::npos);
    EXPECT_NE(stem.front(), '.');
  }
}

TEST(CatalogCache, StoresThePrettyDocumentAndReadsItBack) {
  TempDir tmp;
  CatalogCache cache(tmp.path() / "cache/models", 3600s, clock_at(1'000'000));
  cache.store("local/x", two_models());
  // "local/x" encodes to "local_2Fx", and the cache adds ".json".
  const fs::path file = tmp.path() / "cache/models/local_2Fx.json";
  EXPECT_EQ(cache.path("local/x"), file);
  EXPECT_EQ(slurp(file), slurp(fs::path(VESK_TESTDATA_DIR) / "two_models.golden.json"));
  // Exactly one entry in the directory shows that the store left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  auto loaded = cache.load("local/x");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->fresh);
  EXPECT_EQ(loaded->models, two_models());
  // "local:x" encodes to "local_3Ax", a different file, so nothing is found.
  EXPECT_FALSE(cache.load("local:x"));
}

TEST(CatalogCache, FreshnessFollowsTheTimeToLive) {
  TempDir tmp;
  auto clock = clock_at(5'000);
  CatalogCache cache(tmp.path(), 3600s, clock);
  cache.store("r", two_models());
  // The entry was stored at 5000. At 8599 its age is 3599 and it is fresh; one second later its
  // age is 3600 and it is stale. So an entry is fresh only while its age is strictly below the
  // time to live, and a stale entry still loads with its models.
  clock->advance(3599s);
  EXPECT_TRUE(cache.load("r")->fresh);
  clock->advance(1s);
  auto stale = cache.load("r");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->fresh);
  EXPECT_EQ(stale->models.size(), 2u);

  // With a time to live of zero, even an entry of age zero is never fresh.
  CatalogCache no_ttl(tmp.path(), 0s, clock);
  no_ttl.store("z", two_models());
  auto never = no_ttl.load("z");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->fresh);
}

TEST(CatalogCache, AnEntryFromTheFutureIsStale) {
  TempDir tmp;
  // fetched_at lies after the clock's time of 100, so the age is negative; such an entry loads but
  // counts as stale.
  spit(tmp.path() / "r.json", R"({"fetched_at": 9000, "models": []})");
  CatalogCache cache(tmp.path(), 3600s, clock_at(100));
  auto loaded = cache.load("r");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->fresh);
}

TEST(CatalogCache, ReadsWhatItCanAndDiscardsTheRest) {
  const std::string model = R"({"id":"a","display_name":"A","supports_tools":true,"supports_vision":false})";
  struct Case {
    std::string text;
    bool loads;
  };
  // These loads succeed: unknown fields, "format": 1, and a positional array form. These fail:
  // format 2, a missing timestamp, list or display_name, null or wrongly cased efforts, duplicate
  // keys, a negative or fractional timestamp, trailing text, and bytes that are not UTF-8.
  const Case cases[] = {
      {R"({"fetched_at": 90, "models": [)" + model + "]}", true},
      {R"({"fetched_at": 90, "format": 1, "extra": 1, "models": [{"id":"a","display_name":"A","supports_tools":true,"supports_vision":false,"x":2}]})", true},
      {R"([90, 1, [["a", "A", null, null, null, true, false]]])", true},
      {R"({"fetched_at": 90, "format": 2, "models": [)" + model + "]}", false},
      {R"({"models": [)" + model + "]}", false},
      {R"({"fetched_at": 90})", false},
      {R"({"fetched_at": 90, "models": [{"id":"a","supports_tools":true,"supports_vision":false}]})", false},
      {R"({"fetched_at": 90, "models": [{"id":"a","display_name":"A","supports_tools":true,"supports_vision":false,"reasoning_efforts":null}]})", false},
      {R"({"fetched_at": 90, "models": [{"id":"a","display_name":"A","supports_tools":true,"supports_vision":false,"reasoning_efforts":["High"]}]})", false},
      {R"({"fetched_at": 90, "fetched_at": 91, "models": []})", false},
      {R"({"fetched_at": -1, "models": []})", false},
      {R"({"fetched_at": 1.5, "models": []})", false},
      {R"({"fetched_at": 90, "models": []} x)", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    spit(tmp.path() / "r.json", c.text);
    CatalogCache cache(tmp.path(), 3600s, clock_at(100));
    EXPECT_EQ(cache.load("r").has_value(), c.loads) << c.text;
  }
}

TEST(CatalogCache, AnEmptyListIsNeverStored) {
  TempDir tmp;
  CatalogCache cache(tmp.path() / "missing", 3600s, clock_at(100));
  // Storing an empty list does not even create the cache directory.
  cache.store("r", {});
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  spit(tmp.path() / "kept/r.json", "old");
  CatalogCache kept(tmp.path() / "kept", 3600s, clock_at(100));
  kept.store("r", {});
  EXPECT_EQ(slurp(tmp.path() / "kept/r.json"), "old");
}

// A vesk killed while it renamed a list into place left its temporary file;
// the next store of any route clears it.
TEST(CatalogCache, AStoreClearsTheTemporaryFilesOfAKilledWriter) {
  TempDir tmp;
  CatalogCache cache(tmp.path() / "models", 3600s, clock_at(100));
  // The planted file has the form of a writer's temporary file and should be removed. "x.json" is
  // not of that form, so it survives even though its "{}" content would not load.
  spit(cache.dir() / ".x.json.4242.0123456789abcdef0.tmp", "torn");
  spit(cache.dir() / "x.json", "{}");
  cache.store("r", two_models());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cache.dir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"r.json", "x.json"}));
}

TEST(CatalogCache, AFailedStoreLeavesTheOldFile) {
  // A directory that takes no new file is what makes the store fail; that
  // holds for root only when run as somebody else.
  support::testing::run_unprivileged([] {
    TempDir tmp;
    CatalogCache cache(tmp.path() / "models", 3600s, clock_at(100));
    cache.store("r", two_models());
    const std::string old = slurp(cache.path("r"));
    ASSERT_NE(old.find("\"m-2\""), std::string::npos) << old;

    // Read and execute only: no new file can be made in the directory, so the next store fails and
    // only logs the failure. Permissions are restored before anything is checked.
    fs::permissions(cache.dir(), fs::perms::owner_read | fs::perms::owner_exec);
    cache.store("r", {two_models().front()});  // only logged
    fs::permissions(cache.dir(), fs::perms::owner_all);

    EXPECT_EQ(slurp(cache.path("r")), old);
    auto loaded = cache.load("r");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->models, two_models());
    // The old contents stay and no temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.dir()), fs::directory_iterator()), 1);
  });
}

TEST(Bundled, FillsWhatTheBuiltInListLeavesOut) {
  auto models = bundled(R"([
    {"id": "a", "supports_tools": false, "max_output_tokens": 5},
    {"id": "b", "display_name": "B", "description": "d", "context_window": 10, "supports_vision": true,
     "reasoning_efforts": ["low", "xhigh"], "default_reasoning_effort": "xhigh"}
  ])");
  ASSERT_EQ(models.size(), 2u);
  // display_name falls back to the id when the input leaves it out.
  EXPECT_EQ(models[0], (ModelInfo{"a", "a", std::nullopt, std::nullopt, std::nullopt, true, false, {}, std::nullopt}));
  EXPECT_EQ(models[1], (ModelInfo{"b", "B", "d", 10, std::nullopt, true, true,
                                  {ReasoningEffort::low, ReasoningEffort::xhigh}, ReasoningEffort::xhigh}));
}

TEST(BundledDeathTest, AListThatDoesNotDecodeStopsTheProgram) {
  // An entry without "id" ends the process with a message naming the missing field.
  EXPECT_DEATH(bundled(R"([{"display_name": "x"}])"), "a vendor's bundled model catalog must decode: missing field `id`");
}

}  // namespace
}  // namespace vesk::catalog
