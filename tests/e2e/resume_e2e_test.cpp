// Continuing a stored session as a person does: the built `vesk` on a
// pseudo-terminal against the scripted vendor server. A session with turns
// is listed by `vesk resume --list`, reopened by a piece of its id with its
// conversation on screen, and its next request carries the old history.
// A long session opens on its newest turn and scrolls back to its oldest
// cell; a session with a very long reply costs a few times the reply.
// Also the "@" file completion, which must hand the model the file's name
// byte for byte.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "interactive_fixture.hpp"
#include "protocol/session.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using vesk::e2e::read_file;
namespace ev = vesk::protocol::events;
using vesk::protocol::ContentBlock;
using vesk::protocol::Message;
using vesk::protocol::Role;

using vesk::e2e::kChatPath;
constexpr const char* kInputMark = "┌ message";

// Appends `turns` turns of work to a transcript as the recorder writes them:
// each a prompt, the request with the conversation, a file read with
// `output_bytes` of output and the answer; a compaction every `cycle` turns
// leaves its summary and the last turn's messages.
void append_turns(const std::filesystem::path& log, int turns, int cycle, std::size_t output_bytes) {
  std::ofstream out(log, std::ios::app | std::ios::binary);
  auto add = [&](vesk::protocol::SessionEvent event) {
    out << vesk::protocol::write_line({"2026-12-12T07:43:11.123+00:00", std::move(event)});
  };
  std::vector<Message> conversation;
  for (int n = 0; n < turns; ++n) {
    const auto turn = vesk::protocol::TurnId::new_v7();
    const Message prompt = Message::of_text(Role::user, "please look at file " + std::to_string(n) + " and fix it");
    add(ev::TurnStart{turn, prompt, std::nullopt});
    if (n > 0 && n % cycle == 0) {
      const Message summary =
          Message::of_text(Role::user, "Summary of the earlier conversation:\n\nfiles up to " + std::to_string(n - 1));
      const std::vector<Message> kept(conversation.end() - 4, conversation.end());
      add(ev::Compacted{turn, summary, conversation.size() - kept.size()});
      conversation = {summary};
      conversation.insert(conversation.end(), kept.begin(), kept.end());
    }
    conversation.push_back(prompt);
    add(ev::ModelRequest{turn, conversation, {"read_file"}, std::nullopt, std::string("test-model"), std::nullopt});
    Message reply{Role::assistant, {ContentBlock::text("Reading it first.")}};
    vesk::protocol::ToolCall call;
    call.id = vesk::protocol::ToolCallId("call_" + std::to_string(n));
    call.name = "read_file";
    call.arguments = vesk::support::JsonValue(nlohmann::ordered_json{{"path", "file" + std::to_string(n) + ".txt"}});
    reply.content.emplace_back(call);
    add(ev::ModelResponse{turn, reply, vesk::protocol::StopReason::ToolUse, {}});
    add(ev::ToolCallStart{turn, call});
    vesk::protocol::ToolResult result;
    result.id = call.id;
    result.content.push_back(ContentBlock::text(std::string(output_bytes, 'x')));
    add(ev::ToolCallEnd{turn, result});
    const Message answer = Message::of_text(Role::assistant, "Fixed file " + std::to_string(n) + ".");
    add(ev::ModelResponse{turn, answer, vesk::protocol::StopReason::EndTurn, {}});
    add(ev::TurnEnd{turn, vesk::protocol::StopReason::EndTurn, {}});
    conversation.push_back(reply);
    conversation.push_back(Message{Role::tool, {ContentBlock(result)}});
    conversation.push_back(answer);
  }
}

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
  // The transcript of the one stored session.
  std::filesystem::path rollout() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "sessions")) {
      if (entry.path().filename() == "rollout.jsonl") return entry.path();
    }
    return {};
  }
  // The peak resident memory of the running `vesk`, in bytes.
  std::uint64_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(vesk_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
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

// The screen shows the newest turn first, without the whole log read into
// memory; page by page it goes back to the oldest cell, the summary of the
// last compaction; the next request carries the conversation from there on.
TEST_F(Resume, ALongSessionOpensOnItsNewestTurnAndScrollsBackToItsOldestCell) {
  const std::string id = stored_session("the first answer");
  ASSERT_FALSE(id.empty());
  append_turns(rollout(), 130, 40, 16 * 1024);
  [[maybe_unused]] const std::uint64_t size = std::filesystem::file_size(rollout());

  reply_with("the answer after resuming");
  start({"resume", id});
  expect_on_screen("Fixed file 129.");
#ifndef __SANITIZE_ADDRESS__
  // Only the conversation since the last compaction is read and held.
  EXPECT_LT(peak_memory(), size) << "peak " << peak_memory() / 1000000 << " MB of a " << size / 1000000 << " MB log";
#endif
  EXPECT_FALSE(vesk_->shows("Summary of the earlier conversation")) << vesk_->screen_text();
  for (int page = 0; page < 200; ++page) vesk_->type("\x1b[5~");
  expect_on_screen("Summary of the earlier conversation:");
  EXPECT_TRUE(vesk_->shows("files up to 119")) << vesk_->screen_text();
  vesk_->type("one more question\r");
  expect_on_screen("the answer after resuming");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);

  // The compaction kept the summary and the turn before it.
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const std::string said : {"files up to 119", "please look at file 119 and fix it", "Fixed file 129.",
                                 "one more question"}) {
    EXPECT_NE(bodies[1].find(said), std::string::npos) << said;
  }
  for (const std::string gone : {"please look at file 118 and fix it", "the first question"}) {
    EXPECT_EQ(bodies[1].find(gone), std::string::npos) << gone;
  }
}

// A reply of 24 MB is shown and held in under three times its size: its
// line's text is not copied while it is read, nor the history while it is
// handed to the session and the interface.
TEST_F(Resume, ASessionWithAVeryLongReplyCostsAFewTimesTheReply) {
  const std::string id = stored_session("the first answer");
  ASSERT_FALSE(id.empty());
  std::string text;
  for (int n = 0; text.size() < (24u << 20); ++n) {
    if (n % 12 == 0) text += "\n## Part " + std::to_string(n / 12) + "\n\n";
    text += "Line " + std::to_string(n) + " says `value` is **checked** before it is stored.\n";
  }
  text += "\n\nThe-very-last-line.";
  {
    std::ofstream out(rollout(), std::ios::app | std::ios::binary);
    const auto turn = vesk::protocol::TurnId::new_v7();
    const Message prompt = Message::of_text(Role::user, "explain everything");
    auto add = [&](vesk::protocol::SessionEvent event) {
      out << vesk::protocol::write_line({"2026-12-12T07:43:11.123+00:00", std::move(event)});
    };
    add(ev::TurnStart{turn, prompt, std::nullopt});
    add(ev::ModelRequest{turn, {prompt}, {}, std::nullopt, std::string("test-model"), std::nullopt});
    add(ev::ModelResponse{turn, Message::of_text(Role::assistant, text), vesk::protocol::StopReason::EndTurn, {}});
    add(ev::TurnEnd{turn, vesk::protocol::StopReason::EndTurn, {}});
  }

  start({"resume", id});
  expect_on_screen("The-very-last-line.");
  const std::uint64_t peak = peak_memory();
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
#ifndef __SANITIZE_ADDRESS__
  // The sanitizer's shadow memory and quarantine weigh more than the reply.
  EXPECT_LT(peak, 3 * text.size()) << "peak " << peak / 1000000 << " MB";
#endif
  EXPECT_GT(peak, 0u);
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

// A session whose project was moved away (or deleted) still opens, in the
// directory it is resumed from, saying which recorded one is gone; its
// records go on in the same transcript.
TEST_F(Resume, ASessionWhoseDirectoryIsGoneOpensWhereItIsResumed) {
  const std::string id = stored_session("the answer before the move");
  ASSERT_FALSE(id.empty());
  const std::filesystem::path log = rollout();
  const std::filesystem::path renamed = dir_ / "project-renamed";
  std::filesystem::rename(project_, renamed);
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);

  reply_with("the answer after the move");
  start_in(elsewhere, {"resume", id});
  expect_on_screen("the answer before the move");
  EXPECT_TRUE(vesk_->shows("which is gone; it continues in")) << vesk_->screen_text();
  EXPECT_TRUE(vesk_->shows("the first question")) << vesk_->screen_text();
  vesk_->type("a question after the move\r");
  expect_on_screen("the answer after the move");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);

  EXPECT_THAT(printed(), HasSubstr("vesk: session " + id + " ran in " + project_.string() +
                                   ", which is gone; it continues in " + elsewhere.string() + "\n"));
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const char* said : {"the first question", "the answer before the move", "a question after the move"}) {
    EXPECT_THAT(bodies[1], HasSubstr(said));
  }
  EXPECT_THAT(bodies[1], HasSubstr("cwd: " + elsewhere.string()));
  EXPECT_EQ(session_ids(), std::vector<std::string>{id});
  EXPECT_THAT(read_file(log), HasSubstr("a question after the move"));
  EXPECT_FALSE(std::filesystem::exists(project_));
}

// Once a moved session has continued somewhere, it lives there: `--list`
// and `--last` in that directory find it, and it opens there without the
// notice. A directory without sessions says how to see the others.
TEST_F(Resume, AMovedSessionIsFoundWhereItContinued) {
  const std::string id = stored_session("the answer before the move");
  ASSERT_FALSE(id.empty());
  std::filesystem::rename(project_, dir_ / "project-renamed");
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  start_in(elsewhere, {"resume", id});
  expect_on_screen("the answer before the move");
  vesk_->type("\x04");
  ASSERT_EQ(finish(), 0);

  start_in(elsewhere, {"resume", "--list"});
  ASSERT_EQ(finish(), 0);
  EXPECT_THAT(printed(), HasSubstr(id.substr(28) + " ")) << printed();

  start_in(elsewhere, {"resume", "--last"});
  expect_on_screen("the answer before the move");
  vesk_->type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(printed(), Not(HasSubstr("which is gone")));

  const std::filesystem::path empty = dir_ / "empty";
  std::filesystem::create_directories(empty);
  start_in(empty, {"resume", "--list"});
  ASSERT_EQ(finish(), 0);
  EXPECT_EQ(printed(), "no sessions under " + (home_ / "sessions").string() + " for " + empty.string() +
                           "\n`vesk resume --list --all` lists the sessions of every directory\n");
  EXPECT_EQ(session_ids(), std::vector<std::string>{id});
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
