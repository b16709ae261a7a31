// The remembered probe: a stand-in bwrap counts its runs, so each case shows
// whether a probe ran and what the record on disk says afterwards.
#include "sandbox/availability.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The whole file as bytes; a path that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Public: the table of changes below works on the fixture.
class RememberedProbe : public ::testing::Test {
 public:
  // Each test gets its own directory and a record path whose cache directory does not exist yet,
  // so the first successful check must create it.
  void SetUp() override {
    bwrap_ = dir_.path() / "bwrap";
    record_ = ProbeRecord{dir_.path() / "cache" / "sandbox_probe.json"};
    write_bwrap(0);
  }

  // A bwrap that notes each run and ends with `status`.
  void write_bwrap(int status, const fs::path& where = {}) {
    const fs::path target = where.empty() ? bwrap_ : where;
    // The stderr line becomes probe's reason whenever status is nonzero.
    std::ofstream(target) << "#!/bin/sh\necho run >> '" << runs_file().string() << "'\necho 'no namespaces' >&2\nexit "
                          << status << "\n";
    // Mode 0700 makes the script pass locate's X_OK check.
    fs::permissions(target, fs::perms::owner_all);
  }

  fs::path runs_file() const { return dir_.path() / "runs"; }

  // One line per run; a missing runs file counts as zero probes.
  int runs() const {
    std::ifstream in(runs_file());
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  // Calls check_bwrap directly, bypassing bwrap_availability's process cache, so every call
  // reaches either the record or a probe.
  Availability check(bool refresh = false) {
    ProbeRecord record = record_;
    record.refresh = refresh;
    return check_bwrap(bwrap_.string(), record);
  }

  TempDir dir_;
  fs::path bwrap_;
  ProbeRecord record_;
};

TEST_F(RememberedProbe, ASuccessIsRecordedPrivatelyAndSparesTheNextProbe) {
  Availability first = check();
  EXPECT_TRUE(first.available) << first.reason;
  EXPECT_EQ(first.program, bwrap_.string());
  EXPECT_EQ(runs(), 1);

  struct stat st {};
  ASSERT_EQ(::stat(record_.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto record = nlohmann::json::parse(read_all(record_.file));
  EXPECT_EQ(record.at("program"), bwrap_.string());
  EXPECT_EQ(record.at("available"), true);

  Availability second = check();
  EXPECT_TRUE(second.available);
  EXPECT_EQ(second.program, bwrap_.string());
  // The record answered, so the count is still 1.
  EXPECT_EQ(runs(), 1);
}

TEST_F(RememberedProbe, AChangedKeyOrADamagedRecordProbesAgainAndReplacesTheRecord) {
  struct Case {
    const char* what;
    std::function<void(RememberedProbe&)> change;
  };
  const Case cases[] = {
      {"bwrap modified",
       [](RememberedProbe& t) {
         // A fixed past mtime, together with the ctime that utimensat updates, no longer matches
         // the key.
         const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.bwrap_.c_str(), times, 0), 0);
       }},
      {"bwrap's mode changed",
       [](RememberedProbe& t) { fs::permissions(t.bwrap_, fs::perms::group_read, fs::perm_options::add); }},
      {"bwrap replaced",
       [](RememberedProbe& t) {
         const fs::path fresh = t.dir_.path() / "bwrap.new";
         t.write_bwrap(0, fresh);
         // After the rename, bwrap_ names a different inode.
         fs::rename(fresh, t.bwrap_);
       }},
      {"another program",
       [](RememberedProbe& t) {
         const fs::path other = t.dir_.path() / "bwrap2";
         fs::copy_file(t.bwrap_, other);
         // A copy has its own path and inode, and bwrap_ stays pointed at it for the cases after
         // this one.
         t.bwrap_ = other;
       }},
      {"record not JSON", [](RememberedProbe& t) { std::ofstream(t.record_.file) << "{\"format\":1,"; }},
      {"record with a foreign member",
       [](RememberedProbe& t) {
         auto record = nlohmann::ordered_json::parse(read_all(t.record_.file));
         // Refused because read_json rejects unknown members.
         record["extra"] = 1;
         std::ofstream(t.record_.file) << record.dump();
       }},
      {"record of another kernel",
       [](RememberedProbe& t) {
         auto record = nlohmann::ordered_json::parse(read_all(t.record_.file));
         record["kernel"] = "0.0.0 #1";
         std::ofstream(t.record_.file) << record.dump();
       }},
      {"record of another user",
       [](RememberedProbe& t) {
         auto record = nlohmann::ordered_json::parse(read_all(t.record_.file));
         record["uid"] = record["uid"].get<int>() + 1;
         std::ofstream(t.record_.file) << record.dump();
       }},
      {"record saying no",
       [](RememberedProbe& t) {
         auto record = nlohmann::ordered_json::parse(read_all(t.record_.file));
         // recalled accepts only a record whose "available" is true.
         record["available"] = false;
         std::ofstream(t.record_.file) << record.dump();
       }},
  };
  // The cases share one fixture in order, each starting from the record the previous case left
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This check may probe when the previous case left bwrap_ changed; before is taken afterwards.
    ASSERT_TRUE(check().available);
    const int before = runs();
    ASSERT_EQ(check().available, true);
    ASSERT_EQ(runs(), before) << "the record should have answered";

    c.change(*this);
    EXPECT_TRUE(check().available);
    // The change made exactly one probe run.
    EXPECT_EQ(runs(), before + 1);
    // The replaced record answers again.
    EXPECT_TRUE(check().available);
    EXPECT_EQ(runs(), before + 1);
  }
}

TEST_F(RememberedProbe, ARefreshAlwaysProbes) {
  ASSERT_TRUE(check().available);
  // Each refresh probes despite a matching record: three runs in all.
  EXPECT_TRUE(check(true).available);
  EXPECT_TRUE(check(true).available);
  EXPECT_EQ(runs(), 3);
}

TEST_F(RememberedProbe, AFailureIsNeverRecordedAndRemovesAnEarlierSuccess) {
  ASSERT_TRUE(check().available);
  ASSERT_TRUE(fs::exists(record_.file));

  // The host stopped offering namespaces; the record cannot know, a refresh does.
  write_bwrap(1);
  Availability failed = check(true);
  EXPECT_FALSE(failed.available);
  // The reason carries the script's first stderr line.
  EXPECT_EQ(failed.reason, bwrap_.string() + " cannot create a sandbox here (no namespaces)");
  EXPECT_FALSE(fs::exists(record_.file));

  // With no record left, this check probes again, making the third run.
  EXPECT_FALSE(check().available);
  EXPECT_EQ(runs(), 3);
  EXPECT_FALSE(fs::exists(record_.file));
}

// access fails, so locate returns before any probe or record is touched.
TEST_F(RememberedProbe, AMissingBwrapIsReportedWithoutAProbeOrARecord) {
  bwrap_ = dir_.path() / "absent";
  Availability missing = check();
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.reason, bwrap_.string() + " is missing");
  EXPECT_EQ(runs(), 0);
  EXPECT_FALSE(fs::exists(record_.file));
}

}  // namespace
}  // namespace vesk::sandbox
