/*
 * Tests the session store from recording to resuming: lookup by id fragment, listing, metadata
 * repair, deletion, parsing from the baseline, a last line without its newline, and id
 * abbreviation. SessionStoreTest owns a temporary home, and store() creates a session directory
 * whose transcript holds a start event and the given number of turn starts, with a parent when one
 * is given. The transcript path it returns lets tests alter the file afterwards.
 */
#include "core/resume.hpp"

#include <gtest/gtest.h>

#include "core/abbrev.hpp"
#include "core/rollout.hpp"
#include "core/rollout_test_conversation.hpp"
#include "core/session_list.hpp"
#include "core/session_meta.hpp"
#include "core/store.hpp"
#include "core/store_test_util.hpp"
#include "support/json_node.hpp"

namespace vesk::core {
namespace {

using namespace testing;
namespace ev = protocol::events;
namespace fs = std::filesystem;

// Every session made by store() uses this working directory, so they all share one project
// directory.
const paths::AbsPath kCwd = *paths::AbsPath::from_bytes("/home/ana/proj");

class SessionStoreTest : public ::testing::Test {
 protected:
  // A session with `turns` prompts (and a parent when given), recorded by the recorder.
  fs::path store(std::string_view id, int turns, std::optional<protocol::SessionId> parent = std::nullopt) {
    // store() checks with EXPECT because ASSERT can only be used in functions returning void; a
    // failure is reported and the test goes on.
    auto dir = create_session_dir(home_.abs(), kCwd, session_id(id));
    EXPECT_TRUE(dir);
    const fs::path log = fs::path(dir->str()) / kRolloutFileName;
    auto recorder = RolloutRecorder::create(log);
    EXPECT_TRUE(recorder);
    // A parent marks the session as a subagent's, which lookup by fragment and listing leave out.
    EXPECT_TRUE(recorder->append(ev::SessionStart{kCwd.str(), "p", "m", parent}));
    for (int i = 0; i < turns; ++i) {
      EXPECT_TRUE(recorder->append(ev::TurnStart{protocol::TurnId::new_v7(),
                                                 protocol::Message::of_text(protocol::Role::user, "prompt"),
                                                 std::nullopt}));
    }
    return log;
  }

  // Ids in the order given, so lookup and listing order can be compared.
  std::vector<std::string> ids(const std::vector<SessionSummary>& summaries) {
    std::vector<std::string> out;
    for (const auto& s : summaries) out.push_back(s.id.to_string());
    return out;
  }

  TempDir home_;
};

TEST_F(SessionStoreTest, AStoredSessionFoundByAShortPrefixResumesWithItsHistory) {
  Conversation conversation;
  auto dir = create_session_dir(home_.abs(), kCwd, conversation.session);
  ASSERT_TRUE(dir);
  {
    auto recorder = RolloutRecorder::create(fs::path(dir->str()) / kRolloutFileName);
    ASSERT_TRUE(recorder);
    for (const auto& event : conversation.events()) ASSERT_TRUE(recorder->append(event));
  }
  // A second stored session whose id starts differently, so the prefix must tell the two apart.
  store("0188aaaa-0000-7000-8000-000000000001", 1);

  // The prefix is in upper case and ends partway through a group, yet matches the conversation's
  // id.
  auto lookup = find_session(home_.abs(), "0199D2A3-7b");
  ASSERT_TRUE(lookup);
  auto* found = std::get_if<SessionLookup::Found>(&lookup->value);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->session.id, conversation.session);
  EXPECT_EQ(found->session.summary, "list the source files");
  EXPECT_EQ(found->session.cwd, "/home/ana/proj");

  // The metadata is thrown away: the fold from the transcript must give the same.
  fs::remove(fs::path(dir->str()) / "meta.json");
  auto resumed = load_session(home_.abs(), found->session.id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->history, conversation.history());
  EXPECT_EQ(resumed->model, "claude-sonnet");
  EXPECT_EQ(resumed->approval_policy, config_types::ApprovalPolicy::on_request);
  EXPECT_EQ(resumed->reasoning_effort, protocol::ReasoningEffort::high);
  EXPECT_EQ(resumed->usage, (protocol::Usage{2500, 65, 2200, 5}));
  EXPECT_EQ(resumed->context_tokens, 1300u);
  EXPECT_EQ(resumed->snapshots.at(0), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_TRUE(fs::exists(fs::path(dir->str()) / "meta.json"));

  // Continued: the recorder picks up the same transcript and the history grows.
  {
    auto recorder = RolloutRecorder::create(resumed->log);
    ASSERT_TRUE(recorder);
    // The third field carries a policy word, and "never" recorded here must come back as the
    // resumed policy.
    ASSERT_TRUE(recorder->append(ev::TurnStart{protocol::TurnId::new_v7(),
                                               protocol::Message::of_text(protocol::Role::user, "more"),
                                               std::string("never")}));
  }
  auto again = load_session(home_.abs(), conversation.session);
  ASSERT_TRUE(again);
  // The four messages of the conversation plus the new prompt.
  EXPECT_EQ(again->history.size(), 5u);
  EXPECT_EQ(again->approval_policy, config_types::ApprovalPolicy::never);
}

TEST_F(SessionStoreTest, LookupMatchesPrefixesAndSuffixesOfSessionsWithTurns) {
  store("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b", 1);
  store("0199d2a3-7b1c-7e4f-9a2b-000000000002", 2);
  store("0199d2a3-7b1c-7e4f-9a2b-00000000dead", 0);
  // beef has a parent and dead has no turns, so lookup by fragment skips both.
  store("0199d2a3-7b1c-7e4f-9a2b-00000000beef", 1, session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));

  enum Kind { kFound, kAmbiguous, kNotFound, kFailed };
  auto kind = [&](std::string_view typed) {
    auto lookup = find_session(home_.abs(), typed);
    EXPECT_TRUE(lookup);
    if (!lookup) return kFailed;
    if (std::holds_alternative<SessionLookup::Found>(lookup->value)) return kFound;
    if (std::holds_alternative<SessionLookup::Ambiguous>(lookup->value)) return kAmbiguous;
    return kNotFound;
  };
  // A suffix is enough when exactly one id ends with it.
  EXPECT_EQ(kind("6f7a8b"), kFound);
  // Two sessions with turns share this prefix, so the lookup is ambiguous; dead and beef do not
  // count.
  EXPECT_EQ(kind("0199D2A3-7B1C"), kAmbiguous);
  EXPECT_EQ(kind("dead"), kNotFound);   // no turn
  EXPECT_EQ(kind("beef"), kNotFound);   // a subagent's
  // A lone hyphen or empty input matches nothing rather than every session.
  EXPECT_EQ(kind("-"), kNotFound);
  EXPECT_EQ(kind(""), kNotFound);
  // Hyphens may be left out of a whole id, but one extra digit makes it match nothing.
  EXPECT_EQ(kind("0199d2a37b1c7e4f9a2b3c4d5e6f7a8b0"), kNotFound);
  EXPECT_EQ(kind("0199d2a37b1c7e4f9a2b3c4d5e6f7a8b"), kFound);

  auto ambiguous = find_session(home_.abs(), "0199d2a3");
  auto& sessions = std::get<SessionLookup::Ambiguous>(ambiguous->value).sessions;
  // The ambiguous result lists only the two sessions with turns that share the prefix.
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b",
                                                     "0199d2a3-7b1c-7e4f-9a2b-000000000002"}));

  // Neither filter applies to reaching a session by its whole id.
  EXPECT_TRUE(load_session(home_.abs(), session_id("0199d2a3-7b1c-7e4f-9a2b-00000000dead")));
  EXPECT_TRUE(session_path(home_.abs(), session_id("0199d2a3-7b1c-7e4f-9a2b-00000000beef")));
}

TEST_F(SessionStoreTest, ListsNewestFirstAndLeavesOutSubagentsAndUnreadableSessions) {
  store("0199d2a3-0000-7000-8000-000000000001", 1);
  store("0199d2a3-0000-7000-8000-000000000003", 0);
  // 0004 has a parent and is left out of the listing; 0003 has no turns and is still listed.
  store("0199d2a3-0000-7000-8000-000000000004", 1, session_id("0199d2a3-0000-7000-8000-000000000001"));
  // A session directory without a transcript, a flat session and stray files.
  const fs::path project = project_dir(home_.abs(), kCwd).str();
  fs::create_directory(project / "0199d2a3-0000-7000-8000-000000000005");
  // The flat name has no hyphens, yet the listing reports it under the hyphenated id ending in
  // 0002.
  spit(project / "0199d2a3000070008000000000000002.jsonl",
       R"({"at":"x","kind":"session_start","cwd":"/flat","provider":"p","model":"m"})" "\n");
  spit(project / "notes.jsonl", "");
  spit(project / "prompt_history.jsonl", "");
  fs::create_directories(home_.path() / "sessions" / "other-project" / "0199d2a3-0000-7000-8000-000000000000");

  auto paths = log_paths(home_.abs());
  ASSERT_TRUE(paths);
  // log_paths finds six entries, though only three sessions are listed below; the listing drops
  // the subagent's and those it cannot read.
  EXPECT_EQ(paths->size(), 6u);

  auto listed = list_recent(home_.abs(), 10);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"0199d2a3-0000-7000-8000-000000000003",
                                                    "0199d2a3-0000-7000-8000-000000000002",
                                                    "0199d2a3-0000-7000-8000-000000000001"}));
  // The flat session's cwd comes from its own start event, not from the project directory it sits
  // in.
  EXPECT_EQ((*listed)[1].cwd, "/flat");
  // Listing a flat session writes its <id>.meta.json beside its transcript.
  EXPECT_TRUE(fs::exists(project / "0199d2a3000070008000000000000002.meta.json"));
  auto two = list_recent(home_.abs(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A limit of zero lists nothing.
  EXPECT_TRUE(list_recent(home_.abs(), 0)->empty());
}

TEST_F(SessionStoreTest, ListingLeavesACurrentRecordAloneAndRepairsAStaleOne) {
  const fs::path log = store("0199d2a3-0000-7000-8000-000000000001", 1);
  const fs::path meta = log.parent_path() / "meta.json";
  // The inode of meta.json is compared before and after listing; an unchanged inode shows the
  // listing did not rewrite the record.
  auto inode = [&] {
    struct stat st {};
    ::stat(meta.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  ASSERT_EQ(list_recent(home_.abs(), 5)->size(), 1u);
  EXPECT_EQ(inode(), before);

  // A turn start appended by someone else's recorder after the last rewrite.
  {
    // Appending outside the recorder leaves the stored metadata behind the transcript.
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << R"({"at":"later","kind":"turn_start","turn":"0199d2a3-7b20-7000-8000-000000000001","input":{"role":"user","content":[]}})"
        << "\n";
  }
  auto listed = list_recent(home_.abs(), 5);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().turns, 2u);
  EXPECT_EQ(listed->front().updated_at, "later");
  // The repaired record is written back with the new turn count, not only returned by the listing.
  EXPECT_EQ(SessionMeta::read(log, fs::file_size(log))->turns, 2u);
}

TEST_F(SessionStoreTest, AnEmptyStoreListsNothing) {
  EXPECT_TRUE(list_recent(home_.abs(), 5)->empty());
  // Lookup on an empty store gives NotFound, not an error.
  auto lookup = find_session(home_.abs(), "0199");
  ASSERT_TRUE(lookup);
  EXPECT_TRUE(std::holds_alternative<SessionLookup::NotFound>(lookup->value));
}

TEST_F(SessionStoreTest, AnUnknownSessionHasNoLog) {
  auto path = session_path(home_.abs(), session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));
  ASSERT_FALSE(path);
  // The message names the id under sessions, not a project directory.
  EXPECT_EQ(path.error().message(),
            home_.path().string() + "/sessions/0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b: no log for this session");
}

TEST_F(SessionStoreTest, DeletingAFlatSessionKeepsTheRestOfTheProject) {
  const fs::path dir_log = store("0199d2a3-0000-7000-8000-000000000001", 0);
  const fs::path project = project_dir(home_.abs(), kCwd).str();
  // A flat session is <id>.jsonl with <id>.meta.json directly in the project directory, beside the
  // directory session 0001 and the prompt history.
  spit(project / "0199d2a3-0000-7000-8000-000000000002.jsonl",
       R"({"at":"x","kind":"session_start","cwd":"/flat","provider":"p","model":"m"})" "\n");
  spit(project / "0199d2a3-0000-7000-8000-000000000002.meta.json", "{}");
  spit(project / "prompt_history.jsonl", "");

  ASSERT_TRUE(delete_session(home_.abs(), session_id("0199d2a3-0000-7000-8000-000000000002")));
  EXPECT_FALSE(fs::exists(project / "0199d2a3-0000-7000-8000-000000000002.jsonl"));
  EXPECT_FALSE(fs::exists(project / "0199d2a3-0000-7000-8000-000000000002.meta.json"));
  EXPECT_TRUE(fs::exists(project / "prompt_history.jsonl"));
  // The directory session in the same project is untouched.
  EXPECT_TRUE(fs::exists(dir_log));

  ASSERT_TRUE(delete_session(home_.abs(), session_id("0199d2a3-0000-7000-8000-000000000001")));
  // Deleting a directory session removes its whole directory but leaves the project's prompt
  // history.
  EXPECT_FALSE(fs::exists(dir_log.parent_path()));
  EXPECT_TRUE(fs::exists(project / "prompt_history.jsonl"));
}

TEST_F(SessionStoreTest, ResumingParsesOnlyFromTheBaseline) {
  const fs::path log = store("0199d2a3-0000-7000-8000-000000000001", 0);
  {
    auto recorder = RolloutRecorder::create(log);
    ASSERT_TRUE(recorder);
    const auto turn = protocol::TurnId::new_v7();
    const auto old = protocol::Message::of_text(protocol::Role::user, "old");
    ASSERT_TRUE(recorder->append(ev::TurnStart{turn, old, std::nullopt}));
    ASSERT_TRUE(recorder->append(ev::ModelRequest{turn, {old}, {}, std::nullopt, std::nullopt, std::nullopt}));
  }
  // Text before the baseline that no reader could parse proves it is skipped.
  auto meta = SessionMeta::refreshed(log);
  ASSERT_TRUE(meta && meta->baseline);
  std::string text = slurp(log);
  // Every byte before the baseline except line breaks becomes a space, so later lines keep their
  // offsets while the earlier ones can no longer parse.
  for (std::size_t i = 0; i + 1 < *meta->baseline; ++i) {
    if (text[i] != '\n') text[i] = ' ';
  }
  spit(log, text);
  auto resumed = load_session(home_.abs(), session_id("0199d2a3-0000-7000-8000-000000000001"));
  ASSERT_TRUE(resumed);
  // A history comes back, so parsing began at the baseline and never met the blanked lines.
  EXPECT_EQ(resumed->history.size(), 1u);
}

// A transcript whose last record lacks its newline, resumed and continued:
// the history read at resume, the file the recorder leaves and the history
// read after agree. A record that reads whole stays; a torn one goes.
TEST_F(SessionStoreTest, AResumedTranscriptAndItsHistoryAgreeOnALastLineWithoutItsNewline) {
  const auto user = [](std::string_view text) { return protocol::Message::of_text(protocol::Role::user, std::string(text)); };
  const struct {
    std::string_view name;
    bool torn;
  } cases[] = {{"whole record", false}, {"torn record", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Conversation conversation;
    auto dir = create_session_dir(home.abs(), kCwd, conversation.session);
    ASSERT_TRUE(dir);
    const fs::path log = fs::path(dir->str()) / kRolloutFileName;
    {
      auto recorder = RolloutRecorder::create(log);
      ASSERT_TRUE(recorder);
      for (const auto& event : conversation.events()) ASSERT_TRUE(recorder->append(event));
      ASSERT_TRUE(recorder->append(ev::TurnStart{protocol::TurnId::new_v7(), user("more"), std::nullopt}));
    }
    // The last record loses its newline, and when torn half of itself.
    std::string text = slurp(log);
    // pop_back drops the final newline, and last is where the final record begins.
    text.pop_back();
    const std::size_t last = text.rfind('\n') + 1;
    // In the torn case only the first half of that record is kept.
    if (c.torn) text.resize(last + (text.size() - last) / 2);
    spit(log, text);

    auto expected = conversation.history();
    // A whole record without its newline still counts; a torn one is dropped from the history.
    if (!c.torn) expected.push_back(user("more"));
    auto resumed = load_session(home.abs(), conversation.session);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->history, expected);

    {
      // The recorder reopens a transcript that ends without a newline and must append the next
      // record on a line of its own.
      auto recorder = RolloutRecorder::create(resumed->log);
      ASSERT_TRUE(recorder) << recorder.error().message();
      ASSERT_TRUE(recorder->append(ev::TurnStart{protocol::TurnId::new_v7(), user("again"), std::nullopt}));
    }
    expected.push_back(user("again"));
    auto again = load_session(home.abs(), conversation.session);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->history, expected);

    // Each record on a line of its own, every line read.
    const std::string after = slurp(log);
    ASSERT_TRUE(after.ends_with('\n'));
    std::size_t lines = 0;
    // Each find here succeeds, since the text has been checked to end with '\n'.
    for (std::size_t at = 0; at < after.size(); ++lines) {
      const std::size_t nl = after.find('\n', at);
      EXPECT_TRUE(protocol::read_line(std::string_view(after).substr(at, nl - at))) << "line " << lines;
      at = nl + 1;
    }
    // The conversation's events plus "again", plus "more" when its record was whole; the torn
    // "more" leaves no line behind.
    EXPECT_EQ(lines, conversation.events().size() + (c.torn ? 1 : 2));
  }
}

TEST(Abbreviation, ShowsTheFewestTrailingCharactersThatKeepIdsApart) {
  auto summaries = [](std::vector<std::string_view> ids) {
    std::vector<SessionSummary> out;
    for (auto id : ids) out.push_back(SessionSummary{.log = {}, .id = session_id(id)});
    return out;
  };
  // With no ids, one id, or one id repeated, the width stays at its floor of 8.
  EXPECT_EQ(abbreviation({}), 8u);
  EXPECT_EQ(abbreviation(summaries({"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"})), 8u);
  EXPECT_EQ(abbreviation(summaries({"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b", "0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"})),
            8u);
  // The two ids differ 9 characters from the end, so 9 are needed.
  EXPECT_EQ(abbreviation(summaries({"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b", "0199d2a3-7b1c-7e4f-9a2b-3c4e5e6f7a8b"})),
            9u);
  // Twelve shared digits: 13 would start at a hyphen, so 14.
  EXPECT_EQ(abbreviation(summaries({"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b", "0199d2a3-7b1c-7e4f-9a2c-3c4d5e6f7a8b"})),
            14u);
  // Ids that differ in their first character need all 36 characters.
  EXPECT_EQ(abbreviation(summaries({"0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b", "1199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"})),
            36u);

  SessionSummary one{.log = {}, .id = session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b")};
  EXPECT_EQ(one.abbreviated(8), "5e6f7a8b");
  // A width beyond the id's length gives the whole id.
  EXPECT_EQ(one.abbreviated(40), "0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b");
}

}  // namespace
}  // namespace vesk::core
