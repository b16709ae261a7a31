/*
 * Tests the rollout recorder, which appends session events to a JSON-lines transcript and keeps a
 * meta.json record folded from it, together with the readers read_log_from and
 * read_log_kinds_from. Most tests write the shared Conversation through record(), which gives
 * byte-stable timestamps. They then compare the result with golden files, read it back, or fold it
 * again with SessionMeta. Other tests cover reopening a session, torn last lines, a second writer,
 * a failed write under a file-size limit, file modes under any umask, and missing paths.
 */
#include "core/rollout.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/rollout_test_conversation.hpp"
#include "core/session_meta.hpp"
#include "core/store.hpp"
#include "core/store_test_util.hpp"
#include "support/json_node.hpp"

namespace vesk::core {
namespace {

using namespace testing;
namespace ev = protocol::events;

// VESK_TESTDATA_DIR is a macro the build must define; golden files are looked up in that
// directory.
std::filesystem::path testdata(std::string_view name) { return std::filesystem::path(VESK_TESTDATA_DIR) / name; }

// Writes the conversation, half a second between events.
void record(const std::filesystem::path& log, const std::vector<protocol::SessionEvent>& events) {
  // The fixed clock moves on 500 ms after each append, so every envelope's timestamp is known in
  // advance and the golden transcript can match byte for byte.
  auto clock = fixed_clock();
  auto recorder = RolloutRecorder::create(log, {.clock = clock});
  // A fatal assertion here only leaves this helper; the calling test carries on, so callers check
  // what they read afterwards.
  ASSERT_TRUE(recorder) << recorder.error().message();
  for (const auto& event : events) {
    ASSERT_TRUE(recorder->append(event));
    clock->advance(std::chrono::milliseconds(500));
  }
}

TEST(RolloutRecorder, WritesTheGoldenTranscriptAndMetadataOfATurnWithAToolCall) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  Conversation conversation;
  record(log, conversation.events());

  // This is a byte-for-byte comparison. Any change to field order, spacing or timestamp format in
  // the recorder fails it unless the golden files under testdata change too.
  EXPECT_EQ(slurp(log), slurp(testdata("two_step_turn.rollout.jsonl")));
  EXPECT_EQ(slurp(dir.path() / "meta.json"), slurp(testdata("two_step_turn.meta.json")));
  // The record written at the turn's end covers the whole transcript.
  auto meta = SessionMeta::read(log, std::filesystem::file_size(log));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->bytes_scanned, std::filesystem::file_size(log));
  // Folding the transcript from nothing gives the same record.
  std::filesystem::remove(dir.path() / "meta.json");
  // With meta.json removed, refreshed has to fold the transcript from its first byte. Its result
  // must equal the record the recorder kept as it went.
  auto folded = SessionMeta::refreshed(log);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, *meta);
}

TEST(RolloutRecorder, ReadsBackEveryEventInOrder) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  Conversation conversation;
  const auto events = conversation.events();
  record(log, events);
  auto envelopes = read_log_from(log, 0);
  ASSERT_TRUE(envelopes);
  ASSERT_EQ(envelopes->size(), events.size());
  // The index is streamed with each failure, so a mismatch names the event that differs.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*envelopes)[i].event, events[i]) << i;
  // The first stamp is a whole second and is written without a fraction. The next one, 500 ms
  // later, is written with three fractional digits.
  EXPECT_EQ(envelopes->front().at, "2026-12-12T07:43:11+00:00");
  EXPECT_EQ((*envelopes)[1].at, "2026-12-12T07:43:11.500+00:00");
}

TEST(RolloutRecorder, ContinuesTheFoldOfAResumedSession) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  Conversation conversation;
  record(log, conversation.events());
  // The recorder from record() is already destroyed, so this create resumes the existing log. Its
  // meta is folded from the transcript and counts the one finished turn.
  auto recorder = RolloutRecorder::create(log);
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->meta().turns, 1u);
  // A second SessionStart with other values leaves cwd and model as the first one set them, and
  // the record still covers every byte after the append.
  ASSERT_TRUE(recorder->append(ev::SessionStart{"/elsewhere", "openai", "gpt", std::nullopt}));
  EXPECT_EQ(recorder->meta().cwd, "/home/ana/proj");
  EXPECT_EQ(recorder->meta().model, "claude-sonnet");
  EXPECT_EQ(recorder->meta().bytes_scanned, std::filesystem::file_size(log));
}

// meta.json is rewritten at a turn's end; closing writes it again only when
// lines came after that.
TEST(RolloutRecorder, ClosingRewritesTheMetadataOnlyWhenLinesCameAfterTheTurnsEnd) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  // Returns meta.json's inode, or 0 when the file is missing. A rewrite is detected as a change of
  // inode, so this relies on meta.json being replaced rather than edited in place.
  auto meta_inode = [&] {
    struct stat st {};
    return ::stat((dir.path() / "meta.json").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  Conversation conversation;
  const auto events = conversation.events();
  // TurnEnd must come last, so that nothing follows the turn-end rewrite and closing has nothing
  // to add.
  ASSERT_TRUE(std::holds_alternative<ev::TurnEnd>(events.back()));
  ino_t at_turn_end = 0;
  {
    auto recorder = RolloutRecorder::create(log);
    ASSERT_TRUE(recorder);
    for (const auto& event : events) ASSERT_TRUE(recorder->append(event));
    at_turn_end = meta_inode();
    ASSERT_NE(at_turn_end, ino_t{0});
  }
  // The recorder was destroyed at the closing brace, and the unchanged inode shows that closing
  // did not rewrite meta.json.
  EXPECT_EQ(meta_inode(), at_turn_end);

  // In the Conversation this finds TurnStart. Appending it after the turn's end leaves a line that
  // the turn-end record does not cover.
  const auto later = std::find_if(events.begin(), events.end(), [](const protocol::SessionEvent& e) {
    return !std::holds_alternative<ev::SessionStart>(e) && !std::holds_alternative<ev::TurnEnd>(e);
  });
  ASSERT_NE(later, events.end());
  {
    auto recorder = RolloutRecorder::create(log);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->append(*later));
  }
  // The record now covers the appended line, so closing rewrote meta.json.
  auto meta = SessionMeta::read(log, std::filesystem::file_size(log));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->bytes_scanned, std::filesystem::file_size(log));
}

// Every line of the file ends with a newline and reads.
void expect_every_line_reads(const std::filesystem::path& log) {
  const std::string text = slurp(log);
  // An empty file passes. Otherwise the last byte must be a newline, so `find` below never returns
  // npos inside the loop.
  ASSERT_TRUE(text.empty() || text.back() == '\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CRLF line is read without its carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    EXPECT_TRUE(protocol::read_line(line)) << line;
    rest.remove_prefix(nl + 1);
  }
}

// A last line without its newline: a crash mid-write tore it (the kernel may
// cut a large append anywhere, even inside a character of a long non-ASCII
// reply) and it is cut; or it lost only its newline, readers keep it, and so
// does the recorder, ending it before the next line.
TEST(RolloutRecorder, CutsATornLastLineBeforeTheNextAppend) {
  // The first two tails are cut mid-record and do not parse. The last two are complete records
  // missing only their newline, and one of them ends in a carriage return.
  const struct {
    std::string tail;
    bool whole;
  } cases[] = {
      {R"({"at":"2026-12-12T07:43:12+00:00","kind":"model_req)", false},
      {"{\"at\":\"2026-12-12T07:43:12+00:00\",\"kind\":\"text\",\"text\":\"\xe6\x97\xa5\xe6\x9c", false},
      {R"({"at":"2026-12-12T07:43:12+00:00","kind":"error","turn":null,"message":"whole"})", true},
      {"{\"at\":\"2026-12-12T07:43:12+00:00\",\"kind\":\"error\",\"turn\":null,\"message\":\"whole\"}\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    TempDir dir;
    const auto log = dir.path() / "rollout.jsonl";
    Conversation conversation;
    const auto events = conversation.events();
    // Only SessionStart and TurnStart are written, so `whole` is the size of two complete lines.
    record(log, {events[0], events[1]});
    const auto whole = std::filesystem::file_size(log);
    {
      std::ofstream out(log, std::ios::app | std::ios::binary);
      out << c.tail;
    }
    // 1 when the tail is a record that readers count, 0 when it is torn.
    const std::size_t kept = c.whole ? 1 : 0;
    // A reader meanwhile folds only the whole lines, and reads the last one
    // when it reads whole.
    EXPECT_EQ(SessionMeta::refreshed(log)->bytes_scanned, whole);
    auto before = read_log_from(log, 0);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->size(), 2u + kept);

    auto recorder = RolloutRecorder::create(log);
    ASSERT_TRUE(recorder);
    // On opening, a torn tail is truncated back to `whole`, and a whole one gets a newline. For
    // example, a tail of N bytes leaves whole + N + 1.
    EXPECT_EQ(std::filesystem::file_size(log), c.whole ? whole + c.tail.size() + 1 : whole);
    ASSERT_TRUE(recorder->append(events[2]));
    EXPECT_EQ(recorder->meta().bytes_scanned, std::filesystem::file_size(log));
    expect_every_line_reads(log);

    auto envelopes = read_log_from(log, 0);
    ASSERT_TRUE(envelopes);
    ASSERT_EQ(envelopes->size(), 3u + kept);
    EXPECT_EQ(envelopes->back().event, events[2]);
    if (c.whole) {
      // The kept line reads the same after the recorder ends it, carriage return included.
      EXPECT_EQ((*envelopes)[2], (*before)[2]);
    }
  }
}

TEST(RolloutRecorder, ASecondWriterOfTheSameSessionIsRefused) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  auto first = RolloutRecorder::create(log);
  ASSERT_TRUE(first);
  // The first recorder still holds the session, so this second create is refused.
  auto second = RolloutRecorder::create(log);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), log.string() + ": the session is being written by another process");
  // Assigning an error to the std::expected destroys the RolloutRecorder it held, which releases
  // the session for the next create.
  first = std::unexpected(RolloutError::serialize("gone"));  // drops the first writer
  EXPECT_TRUE(RolloutRecorder::create(log));
}

TEST(RolloutRecorder, AFailedWriteReportsThePathAndLeavesNoPartialLine) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  auto recorder = RolloutRecorder::create(log);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->append(ev::Error{std::nullopt, "first"}));
  const auto before = recorder->meta();

  // A file-size limit just past the current end makes the next write fail
  // part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail with an error instead of
  // killing the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = std::filesystem::file_size(log) + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The limit and handler are restored straight after the append and before any assertion.
  // Otherwise an early return would leave them in force for later tests.
  auto failed = recorder->append(ev::Error{std::nullopt, std::string(200, 'x')});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(log.string() + ": ")) << failed.error().message();
  // A failed append leaves the folded record as it was.
  EXPECT_EQ(recorder->meta(), before);

  ASSERT_TRUE(recorder->append(ev::Error{std::nullopt, "after"}));
  auto envelopes = read_log_from(log, 0);
  ASSERT_TRUE(envelopes);
  // Only "first" and "after" read back, so no fragment of the failed line survives as a record.
  ASSERT_EQ(envelopes->size(), 2u);
  EXPECT_EQ(std::get<ev::Error>((*envelopes)[1].event).message, "after");
  EXPECT_EQ(recorder->meta().bytes_scanned, std::filesystem::file_size(log));
}

TEST(RolloutRecorder, SessionFilesArePrivateWhateverTheUmask) {
  TempDir home;
  // With a umask of 0, default modes would leave everything open to others. The checks below show
  // that each mode is set explicitly.
  const mode_t old_mask = ::umask(0);
  auto dir = create_session_dir(home.abs(), *paths::AbsPath::from_bytes("/work/proj"),
                                session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b"));
  ASSERT_TRUE(dir);
  const std::filesystem::path log = std::filesystem::path(dir->str()) / kRolloutFileName;
  {
    auto recorder = RolloutRecorder::create(log);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->append(ev::SessionStart{"/work/proj", "p", "m", std::nullopt}));
  }
  ::umask(old_mask);
  EXPECT_EQ(mode_of(home.path() / "sessions"), 0700u);
  // The parent of the session directory is the project directory under sessions.
  EXPECT_EQ(mode_of(std::filesystem::path(dir->str()).parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir->str()), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(std::filesystem::path(dir->str()) / "meta.json"), 0600u);
}

TEST(RolloutRecorder, OpeningInAMissingDirectoryNamesTheFile) {
  TempDir dir;
  const auto log = dir.path() / "missing" / "rollout.jsonl";
  auto recorder = RolloutRecorder::create(log);
  ASSERT_FALSE(recorder);
  // The message is the path, ": ", and the system's text for the error.
  EXPECT_EQ(recorder.error().message(), log.string() + ": No such file or directory");
}

TEST(ReadLogFrom, SkipsBlankUnreadableAndNonUtf8LinesAndReadsAnUnfinishedLastLine) {
  TempDir dir;
  const auto log = dir.path() / "agent.jsonl";
  // The first line is 53 characters plus CRLF, which is 55 bytes, so offset 55 below starts at the
  // second line.
  spit(log,
       "{\"at\":\"a\",\"kind\":\"error\",\"turn\":null,\"message\":\"one\"}\r\n"
       "   \n"
       "not json\n"
       "{\"at\":\"\xff\",\"kind\":\"error\",\"message\":\"not utf-8\"}\n"
       "{\"at\":\"b\",\"kind\":\"error\",\"message\":\"two\"}");
  auto envelopes = read_log_from(log, 0);
  ASSERT_TRUE(envelopes);
  // "one" and the unfinished "two" read. The blank line, "not json" and the non-UTF-8 line are
  // skipped.
  ASSERT_EQ(envelopes->size(), 2u);
  EXPECT_EQ((*envelopes)[1].at, "b");
  // From byte 55 only the unfinished last record remains.
  auto tail = read_log_from(log, 55);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 1u);
}

// The kinds asked for, in file order, whatever the lines around them hold:
// lines longer than a read, a line whose kind is not where the recorder puts
// it, lines that do not read, and an unfinished last line.
TEST(ReadLogKindsFrom, GivesWhatReadLogFromGivesOfTheKindsAskedFor) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  // 3 << 20 is 3,145,728 bytes, much longer than one read.
  const std::string long_text(3u << 20, 'x');
  spit(log,
       "{\"at\":\"a\",\"kind\":\"error\",\"turn\":null,\"message\":\"one\"}\r\n"
       "{\"at\":\"b\",\"kind\":\"context_fragment\",\"name\":\"n\",\"text\":\"" + long_text + "\"}\n"
       "not json\n"
       "{\"kind\":\"error\",\"at\":\"c\",\"turn\":null,\"message\":\"kind first\"}\n"
       "\n"
       "{\"at\":\"d\",\"kind\":\"error\",\"turn\":null,\"message\":\"" + long_text + "\"}\n"
       "{\"at\":\"e\",\"kind\":\"context_fragment\",\"name\":\"n\",\"text\":\"short\"}\n"
       "{\"at\":\"f\",\"kind\":\"error\",\"message\":\"unfinished\"}");
  auto all = read_log_from(log, 0);
  ASSERT_TRUE(all);
  // Records a to f all read, including "c", whose kind comes before its timestamp; the blank line
  // and "not json" are skipped.
  ASSERT_EQ(all->size(), 6u);
  // The empty list asks for no kind and must give nothing.
  const std::vector<std::vector<std::string_view>> asked = {{"error"}, {"context_fragment"}, {"error", "context_fragment"}, {}};
  for (const auto& kinds : asked) {
    std::vector<protocol::SessionEventEnvelope> expected;
    for (const auto& e : *all) {
      // The expected result is read_log_from filtered by kind word, so the two readers must agree
      // record for record.
      if (std::ranges::find(kinds, protocol::kind_word(e.event)) != kinds.end()) expected.push_back(e);
    }
    auto got = read_log_kinds_from(log, 0, kinds);
    ASSERT_TRUE(got) << got.error().message();
    auto ats = [](const std::vector<protocol::SessionEventEnvelope>& envelopes) {
      std::vector<std::string> out;
      for (const auto& e : envelopes) out.push_back(e.at);
      return out;
    };
    // The timestamps are compared first because they print readably when the lists differ.
    EXPECT_EQ(ats(*got), ats(expected)) << kinds.size() << " kinds";
    EXPECT_TRUE(*got == expected);
  }
  const std::string_view error[] = {"error"};
  auto tail = read_log_kinds_from(log, 55, error);
  ASSERT_TRUE(tail);
  // From byte 55 the error records are "kind first", the long one and the unfinished one: three in
  // all.
  EXPECT_EQ(tail->size(), 3u);
  // A missing file is an error, not an empty result.
  EXPECT_FALSE(read_log_kinds_from(dir.path() / "none.jsonl", 0, error));
}

TEST(ReadLogFrom, AMissingFileNamesItsPath) {
  TempDir dir;
  auto envelopes = read_log_from(dir.path() / "none.jsonl", 0);
  ASSERT_FALSE(envelopes);
  EXPECT_EQ(envelopes.error().message(), (dir.path() / "none.jsonl").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vesk::core
