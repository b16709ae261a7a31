/*
 * Tests cover PromptHistory's browse order, what an empty history gives, and what submit records
 * and keeps. They also cover PromptLog writing to a real file and reading it back, and what
 * happens when that write cannot succeed. RecordingRecorder collects every text passed to it in
 * order, so a test can compare what was recorded with what entries kept.
 */
#include "tui/history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/store_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::tui::history {
namespace {

class RecordingRecorder final : public PromptRecorder {
 public:
  void record(std::string_view text) override { recorded.emplace_back(text); }
  std::vector<std::string> recorded;
};

TEST(PromptHistory, BrowsesOlderAndBackToTheSavedInput) {
  PromptHistory history;
  history.entries = {"one", "two", "three"};
  EXPECT_EQ(history.newer(), std::nullopt);  // not browsing
  EXPECT_EQ(history.older("draft"), "three");
  EXPECT_EQ(history.older("three"), "two");
  EXPECT_EQ(history.older("two"), "one");
  EXPECT_EQ(history.older("one"), std::nullopt);  // the oldest stays
  EXPECT_EQ(history.position, 0u);
  EXPECT_EQ(history.newer(), "two");
  EXPECT_EQ(history.newer(), "three");
  EXPECT_EQ(history.newer(), "draft");
  EXPECT_EQ(history.position, std::nullopt);
  EXPECT_EQ(history.saved_input, "");
  EXPECT_EQ(history.newer(), std::nullopt);
}

TEST(PromptHistory, EmptyHistoryOffersNothing) {
  PromptHistory history;
  EXPECT_EQ(history.older("draft"), std::nullopt);
  EXPECT_EQ(history.position, std::nullopt);
  EXPECT_EQ(history.saved_input, "");
}

TEST(PromptHistory, SubmitEndsBrowsingRecordsAndSkipsRepeats) {
  auto recorder = std::make_shared<RecordingRecorder>();
  PromptHistory history;
  history.entries = {"a"};
  history.recorder = recorder;
  ASSERT_TRUE(history.older("draft"));
  history.submit("a");
  EXPECT_EQ(history.position, std::nullopt);
  EXPECT_EQ(history.saved_input, "");
  // Blank once trimmed, so submit returns before recording or keeping it.
  history.submit(" \n\t ");
  // Only the blank check trims; the trailing newline stays in both the entry and the record.
  history.submit("b\n");
  EXPECT_EQ(history.entries, (std::vector<std::string>{"a", "b\n"}));
  // The repeat is still recorded; blank text is not.
  EXPECT_EQ(recorder->recorded, (std::vector<std::string>{"a", "b\n"}));
}

TEST(PromptLog, AppendsToTheProjectFileAndLoadsBack) {
  core::testing::TempDir dir;
  const auto path = dir.path() / "project" / "prompt_history.jsonl";
  PromptHistory history;
  history.recorder = std::make_shared<PromptLog>(path, std::nullopt);
  history.submit("first");
  history.submit("second\nline");
  // A fresh core::PromptHistory on the same path reads back both prompts, with the embedded
  // newline intact.
  EXPECT_EQ(core::PromptHistory(path, std::nullopt).load(),
            (std::vector<std::string>{"first", "second\nline"}));
}

TEST(PromptLog, FailedWriteIsLoggedAndKeepsThePromptInMemory) {
  core::testing::TempDir dir;
  // A regular file sits where the log's parent directory must go, so writing the log fails.
  std::ofstream(dir.path() / "not-a-dir") << "x";
  support::logging::LogCapture logs("warn");
  PromptHistory history;
  history.recorder = std::make_shared<PromptLog>(dir.path() / "not-a-dir" / "h.jsonl", std::nullopt);
  history.submit("kept");
  // The prompt is kept in entries even though the write failed, and exactly one warning is logged.
  EXPECT_EQ(history.entries, std::vector<std::string>{"kept"});
  EXPECT_EQ(logs.matching("could not record the prompt history").size(), 1u);
}

}  // namespace
}  // namespace vesk::tui::history
