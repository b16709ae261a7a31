/*
 * Tests the identifier types. Compile-time checks confirm that the UUID kinds are distinct,
 * non-convertible types. Runtime tests cover display, JSON round trips and error messages,
 * comparison and hashing by value, and the uniqueness and per-thread ordering of ids minted by
 * several threads at once.
 */
#include "protocol/ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {
namespace {

namespace json = support::json;

// These fail at compile time if the tagged aliases ever become one type or gain a conversion
// between them.
static_assert(!std::is_same_v<SessionId, TurnId>);
static_assert(!std::is_same_v<SessionId, ThreadId>);
static_assert(!std::is_convertible_v<TurnId, SessionId>);

TEST(Ids, DisplayIsLowerCaseHyphenatedAndReadsBackFromJson) {
  SessionId id = SessionId::new_v7();
  std::string text = fmt::format("{}", id);
  ASSERT_EQ(text.size(), 36u);
  // Indices 8, 13, 18 and 23 are the hyphens after the 8th, 12th, 16th and 20th digit, because
  // each earlier hyphen shifts the later positions by one.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-') << i;
  EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 4);
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_EQ(id.uuid().version(), 7);
  // No width or fill is applied.
  EXPECT_EQ(fmt::format("{:>50}", id), text);

  // The JSON form is the display text in quotes, and reading it back must give an equal id.
  EXPECT_EQ(json::to_text(id), "\"" + text + "\"");
  EXPECT_EQ(json::read_text<SessionId>(json::to_text(id)).value(), id);
}

TEST(Ids, JsonReadsTheHyphenatedFormInEitherCase) {
  // Both spellings must parse to the same id, and `to_string` must print it in lower case.
  auto lower = json::read_text<TurnId>(R"("0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9e")");
  auto upper = json::read_text<TurnId>(R"("0190F3A2-7C1E-7D3A-9B2E-4F5A6B7C8D9E")");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->to_string(), "0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9e");

  struct Case {
    const char* text;
    const char* message;
  };
  // The empty string and the string one digit short are still strings, so they fail as invalid
  // values. `7` and `null` are not strings, so they fail as invalid types.
  const Case bad[] = {
      {R"("not-a-uuid")", "invalid value: string \"not-a-uuid\", expected a UUID string"},
      {R"("0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9")", "invalid value: string \"0190f3a2-7c1e-7d3a-9b2e-4f5a6b7c8d9\", expected a UUID string"},
      {R"("")", "invalid value: string \"\", expected a UUID string"},
      {"7", "invalid type: integer `7`, expected a UUID string"},
      {"null", "invalid type: null, expected a UUID string"},
  };
  for (const auto& c : bad) {
    auto r = json::read_text<SessionId>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Ids, ToolCallIdIsItsText) {
  ToolCallId id("call_ü 1");
  EXPECT_EQ(fmt::format("{}", id), "call_ü 1");
  EXPECT_EQ(json::read_text<ToolCallId>(json::to_text(id)).value(), id);
  // An empty tool call id is accepted, unlike an empty UUID string.
  EXPECT_EQ(json::read_text<ToolCallId>(R"("")").value(), ToolCallId(""));
  EXPECT_EQ(std::hash<ToolCallId>{}(id), std::hash<ToolCallId>{}(ToolCallId("call_ü 1")));
  EXPECT_FALSE(json::read_text<ToolCallId>("1"));
}

TEST(Ids, CompareAndHashByValue) {
  TurnId a = TurnId::new_v7();
  TurnId b = TurnId::parse(a.to_string()).value();
  EXPECT_EQ(a, b);
  std::unordered_set<TurnId> set{a};
  EXPECT_TRUE(set.contains(b));
  TurnId c = TurnId::new_v7();
  EXPECT_LT(a, c);
  EXPECT_LT(a.to_string(), c.to_string());
}

// Eight threads each mint 125000 ids, one million in all. Order is checked only within one
// thread's list, because the lists from different threads interleave in time.
TEST(Ids, MintedTurnIdsAreUniqueAndIncreasePerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125000;
  std::vector<std::vector<TurnId>> minted(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&minted, t] {
        auto& mine = minted[t];
        mine.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) mine.push_back(TurnId::new_v7());
      });
    }
  }
  std::unordered_set<TurnId> all;
  all.reserve(kThreads * kPerThread);
  for (const auto& mine : minted) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      ASSERT_TRUE(all.insert(mine[i]).second) << "repeated id " << mine[i].to_string();
      if (i > 0) {
        // Both the raw bytes and the text must increase, matching the header's claim that later
        // ids compare greater in either form.
        ASSERT_LT(mine[i - 1].uuid().bytes, mine[i].uuid().bytes);
        ASSERT_LT(mine[i - 1].to_string(), mine[i].to_string());
      }
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kPerThread);
}

}  // namespace
}  // namespace vesk::protocol
