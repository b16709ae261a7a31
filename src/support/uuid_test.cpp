/*
 * Checks the UUID text form, the version and variant bits, and the timestamp in version 7 values.
 * It also checks that version 7 values minted on many threads at once are all distinct and
 * strictly increasing within each thread.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vesk::support {
namespace {

TEST(Uuid, TextFormRoundTripsAndIsLowerCaseHyphenated) {
  const Uuid id = new_uuid_v7();
  const std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), id);

  std::string upper = text;
  // Parsing accepts upper-case digits, so the upper-cased text must yield the same id.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Uuid::parse(upper), id);
}

TEST(Uuid, ParseRefusesOtherForms) {
  // The refused forms are: empty, 35 characters, no hyphens, a non-hex digit, braces around the
  // text, and an underscore where a hyphen belongs.
  for (std::string_view bad : {"", "0190b6e2-5c5a-7d4e-8a3b-1f2e3d4c5b6", "0190b6e25c5a7d4e8a3b1f2e3d4c5b6a",
                               "0190b6e2-5c5a-7d4e-8a3b-1f2e3d4c5b6g", "{0190b6e2-5c5a-7d4e-8a3b-1f2e3d4c5b6a}",
                               "0190b6e2_5c5a-7d4e-8a3b-1f2e3d4c5b6a"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, VersionAndVariantBits) {
  const Uuid v4 = new_uuid_v4();
  const Uuid v7 = new_uuid_v7();
  EXPECT_EQ(v4.version(), 4);
  EXPECT_EQ(v7.version(), 7);
  // The top two bits of byte 8 are 10, the variant that both generators set.
  EXPECT_EQ(v4.bytes[8] & 0xC0, 0x80);
  EXPECT_EQ(v7.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(new_uuid_v4(), v4);
}

TEST(Uuid, V7CarriesTheCurrentMillisecond) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const Uuid id = new_uuid_v7();
  std::uint64_t stamp = 0;
  for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | id.bytes[i];
  EXPECT_GE(stamp, static_cast<std::uint64_t>(before));
  // One second of slack covers a slow call and a counter that borrowed later milliseconds.
  EXPECT_LE(stamp, static_cast<std::uint64_t>(before) + 1000);
}

// A million ids minted on eight threads: all distinct, and every thread sees
// its own ids strictly increasing both as bytes and as text.
TEST(Uuid, V7IsUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125'000;
  std::vector<std::vector<Uuid>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&minted, t] {
      // Each thread writes only its own vector, so the test needs no lock around the minting.
      auto& mine = minted[t];
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) mine.push_back(new_uuid_v7());
    });
  }
  for (auto& thread : threads) thread.join();

  std::unordered_set<Uuid> all;
  all.reserve(kThreads * kPerThread);
  for (const auto& mine : minted) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      all.insert(mine[i]);
      if (i > 0) {
        ASSERT_LT(mine[i - 1], mine[i]);
        // Lower-case hex digits sort like the bytes they encode, so text order must match byte
        // order.
        ASSERT_LT(mine[i - 1].to_string(), mine[i].to_string());
      }
    }
  }
  // Any duplicate would leave the set smaller than the number minted.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vesk::support
