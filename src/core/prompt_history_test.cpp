/*
 * Tests PromptHistory on temporary directories: the exact lines record() writes and the modes it
 * creates, how load() filters and trims, where for_project places the file, and that a path which
 * cannot be written fails with that path in the message.
 */
#include "core/prompt_history.hpp"

#include <gtest/gtest.h>

#include "core/store.hpp"
#include "core/store_test_util.hpp"

namespace vesk::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(PromptHistory, RecordsLinesAndCreatesTheProjectDirectory) {
  TempDir home;
  auto clock = fixed_clock();
  const fs::path file = home.path() / "sessions" / "p" / "prompt_history.jsonl";
  PromptHistory with_id(file, session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"), clock);
  PromptHistory without_id(file, std::nullopt, clock);

  // A blank prompt reports success yet must create neither the file nor its parent.
  ASSERT_TRUE(with_id.record(" \n  \t"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));

  ASSERT_TRUE(with_id.record("  fix it\n"));
  // The 250 ms step appears as a fractional second in the second timestamp, and that line has no
  // session_id because without_id carries none.
  clock->advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(without_id.record("again"));
  EXPECT_EQ(slurp(file),
            R"({"timestamp":"2026-12-12T07:43:11+00:00","session_id":"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b","prompt":"  fix it\n"})"
            "\n"
            R"({"timestamp":"2026-12-12T07:43:11.250+00:00","prompt":"again"})"
            "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // Leading spaces and the trailing newline of a prompt survive the round trip.
  EXPECT_EQ(with_id.load(), (std::vector<std::string>{"  fix it\n", "again"}));
}

TEST(PromptHistory, LoadDropsRepeatsBlanksAndDamagedLines) {
  TempDir dir;
  const fs::path file = dir.path() / "prompt_history.jsonl";
  PromptHistory history(file, std::nullopt);
  EXPECT_EQ(history.load(), std::vector<std::string>{});

  for (auto prompt : {"a", "a", "b", "a"}) ASSERT_TRUE(history.record(prompt));
  EXPECT_EQ(history.load(), (std::vector<std::string>{"a", "b", "a"}));

  // One rule per line: an unknown field is tolerated, non-JSON and a missing timestamp are
  // skipped, a blank prompt with CRLF is dropped, a null session_id is accepted, and a final line
  // without its newline is read.
  spit(file,
       "{\"timestamp\":\"t\",\"prompt\":\"one\",\"extra\":1}\n"
       "this is not json\n"
       "\n"
       "{\"timestamp\":\"t\",\"prompt\":\"  \"}\r\n"
       "{\"prompt\":\"no timestamp\"}\n"
       "{\"timestamp\":\"t\",\"session_id\":null,\"prompt\":\"two\"}");
  EXPECT_EQ(history.load(), (std::vector<std::string>{"one", "two"}));
}

TEST(PromptHistory, KeepsTheNewestThousand) {
  TempDir dir;
  const fs::path file = dir.path() / "prompt_history.jsonl";
  std::string text;
  // Entries p0 to p1499; the newest thousand are p500 to p1499.
  for (int i = 0; i < 1500; ++i) text += R"({"timestamp":"t","prompt":"p)" + std::to_string(i) + "\"}\n";
  spit(file, text);
  auto prompts = PromptHistory(file, std::nullopt).load();
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1000u);
  EXPECT_EQ(prompts->front(), "p500");
  EXPECT_EQ(prompts->back(), "p1499");
}

TEST(PromptHistory, LivesInTheProjectDirectory) {
  auto history = PromptHistory::for_project(*paths::AbsPath::from_bytes("/h"), *paths::AbsPath::from_bytes("/a b"),
                                            std::nullopt);
  // The working directory is percent-encoded into the project directory name: '/' becomes %2F and
  // the space %20.
  EXPECT_EQ(history.path(), fs::path("/h/sessions/%2Fa%20b/prompt_history.jsonl"));
}

TEST(PromptHistory, AFileThatCannotBeWrittenIsNamed) {
  TempDir dir;
  // A directory in the file's place makes the append fail, and load() fails as well instead of
  // reading it as an empty history.
  fs::create_directory(dir.path() / "prompt_history.jsonl");
  PromptHistory history(dir.path() / "prompt_history.jsonl", std::nullopt);
  auto recorded = history.record("x");
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().message().starts_with((dir.path() / "prompt_history.jsonl").string() + ": "));
  EXPECT_FALSE(history.load());
}

}  // namespace
}  // namespace vesk::core
