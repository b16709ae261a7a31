// Continuing a stored session as a person does: the built `vesk` on a
// pseudo-terminal against the scripted vendor server. A session with turns
// is listed by `vesk resume --list`, reopened by a piece of its id with its
// conversation on screen, and its next request carries the old history.
// Also the "@" file completion, which must hand the model the file's name
// byte for byte.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "interactive_fixture.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using vesk::e2e::read_file;

constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kInputMark = "┌ message";

class Resume : public vesk::e2e::InteractiveFixture {
 protected:
  void start(const std::vector<std::string>& args = {}) { launch(args, {}); }
  void start_in(const std::filesystem::path& dir, const std::vector<std::string>& args) { launch(args, {}, dir); }
  // The exit code once it ended; -1 after the deadline or for a death by signal.
  int finish() {
    const auto status = ended();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  void reply_with(const std::string& said) {
    ModelReply reply;
    reply.parts = {text({said})};
    server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  }
  std::vector<std::string> chat_bodies() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (request.path == kChatPath) out.push_back(request.body);
    }
    return out;
  }
  std::vector<std::string> session_ids() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(home_ / "sessions")) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") found.push_back(entry.path().parent_path().filename().string());
    }
    return found;
  }
  // One session in the project with one turn; its id.
  std::string stored_session(const std::string& answer) {
    reply_with(answer);
    start();
    expect_on_screen(kInputMark);
    vesk_->type("the first question\r");
    expect_on_screen(answer);
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
    const auto ids = session_ids();
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids[0];
  }
  // What a command printed, without the terminal's carriage returns.
  std::string printed() const {
    std::string out = vesk_->output();
    std::erase(out, '\r');
    return out;
  }
};

TEST_F(Resume, ASessionIsListedReopenedByItsIdAndContinuedWithItsHistory) {
  reply_with("answer number one");
  reply_with("answer number two");
  start();
  expect_on_screen(kInputMark);
  vesk_->type("first question\r");
  expect_on_screen("answer number one");
  vesk_->type("second question\r");
  expect_on_screen("answer number two");
  vesk_->type("\x04");
  ASSERT_EQ(finish(), 0);
  const auto ids = session_ids();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];

  start({"resume", "--list"});
  ASSERT_EQ(finish(), 0);
  const std::regex table(
      "ID       UPDATED              TURNS  STARTED WITH\n" + id.substr(28) +
      " \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d      2  first question\n"
      "\n"
      "resume one with `vesk resume <id>`, or the last one here with `vesk resume --last`\n");
  EXPECT_TRUE(std::regex_match(printed(), table)) << printed();

  reply_with("answer number three");
  start({"resume", id.substr(0, 8)});
  expect_on_screen("answer number two");
  EXPECT_TRUE(vesk_->shows("first question")) << vesk_->screen_text();
  vesk_->type("third question\r");
  expect_on_screen("answer number three");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const char* said : {"first question", "answer number one", "second question", "answer number two",
                           "third question"}) {
    EXPECT_THAT(bodies[2], HasSubstr(said));
  }
  EXPECT_EQ(session_ids(), ids);  // the same session went on
}

// Reading a stored session writes nothing: on a read-only home it opens with
// its conversation on screen, and only a new message, which must be
// recorded, fails, naming the file it could not write.
TEST_F(Resume, AStoredSessionOpensFromAReadOnlyHome) {
  const std::string id = stored_session("an answer kept on a read-only disk");
  ASSERT_FALSE(id.empty());
  wrapper_ = vesk::e2e::read_only_prefix(home_);
  if (wrapper_.empty()) GTEST_SKIP() << "bwrap cannot mount here";
  start({"resume", id});
  expect_on_screen("the first question");
  expect_on_screen("an answer kept on a read-only disk");
  vesk_->type("one more\r");
  expect_on_screen("cannot be written");
  vesk_->type("\x04");
  finish();
  EXPECT_EQ(chat_bodies().size(), 1u);
}

TEST_F(Resume, UnknownAndEmptyListsAnswerPlainly) {
  start({"resume", "--list"});
  ASSERT_EQ(finish(), 0);
  EXPECT_EQ(printed(), "no sessions under " + (home_ / "sessions").string() + " for " + project_.string() + "\n");
  start({"resume", "0190abcd"});
  EXPECT_EQ(finish(), 1);
  EXPECT_THAT(printed(), HasSubstr("no session starts with `0190abcd`; `vesk resume --list` shows what there is"));
}

TEST_F(Resume, TheSessionPickerOpensAStoredSession) {
  reply_with("picked reply");
  reply_with("after picking");
  start();
  expect_on_screen(kInputMark);
  vesk_->type("the only session\r");
  expect_on_screen("picked reply");
  vesk_->type("\x04");
  ASSERT_EQ(finish(), 0);

  start({"resume"});
  expect_on_screen(" resume — current project; ctrl+a all projects ");
  expect_on_screen("> the only session");
  vesk_->type("\r");
  expect_on_screen("picked reply");
  vesk_->type("and more\r");
  expect_on_screen("after picking");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(chat_bodies().back(), HasSubstr("the only session"));
}

TEST_F(Resume, AtCompletionSendsADecomposedNameByteForByte) {
  const std::string decomposed = "cafe\xCC\x81-notes.txt";
  std::ofstream(project_ / decomposed) << "x";
  reply_with("seen");
  start();
  expect_on_screen(kInputMark);
  vesk_->type("read @cafe");
  expect_on_screen(" files — tab completes, enter inserts ");
  vesk_->type("\t");
  expect_on_screen("-notes.txt");
  vesk_->type("\r");
  expect_on_screen("seen");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Either as the raw bytes or as a JSON escape of the combining mark.
  const bool raw = bodies[0].find("read @" + decomposed + " ") != std::string::npos;
  const bool escaped = bodies[0].find("read @cafe\\u0301-notes.txt ") != std::string::npos;
  EXPECT_TRUE(raw || escaped) << bodies[0];
}

// The directory a session is resumed from is not where it works: its own
// workspace root, project configuration and tools are those of the directory
// it ran in.
TEST_F(Resume, ASessionResumedFromAnotherDirectoryWorksInItsOwn) {
  {
    std::string config = read_file(home_ / "config.toml");
    config.replace(config.find("on_request"), std::string("on_request").size(), "never");
    std::ofstream(home_ / "config.toml") << config;
  }
  std::filesystem::create_directories(project_ / ".vesk");
  std::ofstream(project_ / ".vesk" / "config.toml") << "instructions = \"the persona of the first project\"\n";
  const std::string id = stored_session("the first answer");
  ASSERT_FALSE(id.empty());

  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ModelReply call;
  call.parts = {tool_call("call_1", "write_file", {"{\"path\":\"made.txt\",\"content\":\"x\"}"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  reply_with("written");
  start_in(elsewhere, {"resume", id});
  expect_on_screen("the first answer");
  vesk_->type("write the file\r");
  expect_on_screen("written");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string root = std::filesystem::canonical(project_).string();
  EXPECT_THAT(bodies[1], HasSubstr("workspace root: " + root + "\\n  cwd: " + project_.string()));
  EXPECT_THAT(bodies[1], HasSubstr("the persona of the first project"));
  EXPECT_THAT(bodies[1], Not(HasSubstr(elsewhere.string())));
  EXPECT_TRUE(std::filesystem::exists(project_ / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "made.txt"));
}

// The directory given with -C names the project however it is written.
TEST_F(Resume, ListAndLastFindTheProjectHoweverCwdIsWritten) {
  const std::string id = stored_session("the stored answer");
  ASSERT_FALSE(id.empty());
  const std::string name = project_.filename().string();
  for (const std::string& written : {name, project_.string() + "/", "./" + name + "/../" + name}) {
    SCOPED_TRACE(written);
    start_in(dir_, {"-C", written, "resume", "--list"});
    ASSERT_EQ(finish(), 0);
    EXPECT_THAT(printed(), HasSubstr(id.substr(28) + " ")) << printed();

    start_in(dir_, {"-C", written, "resume", "--last"});
    expect_on_screen("the stored answer");
    vesk_->type("\x04");
    EXPECT_EQ(finish(), 0);
  }
  EXPECT_EQ(session_ids(), std::vector<std::string>{id});
}

}  // namespace
