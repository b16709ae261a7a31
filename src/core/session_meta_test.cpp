/*
 * Tests SessionMeta end to end: the title rule for prompts, the fold rule for each event kind, the
 * record's exact JSON layout, what read accepts or refuses, and the incremental scan refreshed
 * makes of a transcript on disk. Folding tests call apply directly with envelopes built by at()
 * and turn_start(). File tests work in a temporary directory, writing files with spit and reading
 * them back with slurp.
 */
#include "core/session_meta.hpp"

#include <gtest/gtest.h>

#include "core/rollout_test_conversation.hpp"
#include "core/store_test_util.hpp"

namespace vesk::core {
namespace {

using namespace testing;
namespace ev = protocol::events;

// The time given here becomes updated_at when the envelope is folded.
protocol::SessionEventEnvelope at(std::string when, protocol::SessionEvent event) {
  return {std::move(when), std::move(event)};
}

// Builds a user turn whose prompt is one text block; policy defaults to "auto" and can be passed
// as none to check that approval_policy is overwritten.
ev::TurnStart turn_start(std::string text, std::optional<std::string> policy = "auto") {
  return ev::TurnStart{turn_id("0199d2a3-7b20-7000-8000-000000000001"),
                       protocol::Message::of_text(protocol::Role::user, std::move(text)), std::move(policy)};
}

TEST(SessionMeta, SummaryIsTheFirstPromptCollapsedAndCut) {
  struct Case {
    std::string prompt;
    std::string summary;
  };
  const std::string sixty(60, 'a');
  // Cases at the 60-character boundary: 61 and 100 characters are cut to 59 plus '…', and exactly
  // 60 stay whole. Two two-byte 'é' after 59 'd' make 61 characters and are cut, while 'é' plus 59
  // 'e' is 60 characters and kept, so the count is by character, not byte.
  const std::vector<Case> cases = {
      {std::string(61, 'b'), std::string(59, 'b') + "\u2026"},
      {sixty, sixty},
      {std::string(100, 'c'), std::string(59, 'c') + "\u2026"},
      {"  hello \n  world ", "hello world"},
      {" \trename\n\tthe  \n parser\n", "rename the parser"},
      {std::string(59, 'd') + "\u00e9\u00e9", std::string(59, 'd') + "\u2026"},
      {"\u00e9" + std::string(59, 'e'), "\u00e9" + std::string(59, 'e')},
  };
  for (const Case& c : cases) {
    SessionMeta meta;
    meta.apply(0, at("t", turn_start(c.prompt)));
    EXPECT_EQ(meta.summary, c.summary) << c.prompt;
  }

  // A message's text blocks read as one text; other blocks are passed over.
  protocol::Message blocks{protocol::Role::user,
                           {protocol::ContentBlock::text("  rename\n"),
                            protocol::ContentBlock(protocol::ImageBlock{"AAAA", "image/png"}),
                            protocol::ContentBlock::text("the"), protocol::ContentBlock::text(" parser "),
                            protocol::ContentBlock::text(std::string(100, 'x'))}};
  SessionMeta meta;
  meta.apply(0, at("t", ev::TurnStart{turn_id("0199d2a3-7b20-7000-8000-000000000001"), blocks, "auto"}));
  // 'rename the parser ' is 18 characters, so 41 'x' reach 59 before the cut; the image between
  // blocks adds nothing.
  EXPECT_EQ(meta.summary, "rename the parser " + std::string(41, 'x') + "\u2026");
}

TEST(SessionMeta, FoldsEachKindAsItsRuleSays) {
  SessionMeta meta;
  meta.apply(0, at("t1", ev::SessionStart{"/a", "p", "m1", session_id("0199d2a3-7b1c-7e4f-9a2b-000000000001")}));
  meta.apply(10, at("t2", ev::SessionStart{"/b", "q", "m2", session_id("0199d2a3-7b1c-7e4f-9a2b-000000000002")}));
  // The second session_start changes none of cwd, model or parent, since each keeps its first
  // value.
  EXPECT_EQ(meta.cwd, "/a");
  EXPECT_EQ(meta.model, "m1");
  EXPECT_EQ(meta.parent, session_id("0199d2a3-7b1c-7e4f-9a2b-000000000001"));

  protocol::Message image{protocol::Role::user, {protocol::ContentBlock(protocol::ImageBlock{"AAAA", "image/png"})}};
  // An image-only prompt counts as a turn but gives no summary, so the title comes from the next
  // prompt with text.
  meta.apply(20, at("t3", ev::TurnStart{turn_id("0199d2a3-7b20-7000-8000-000000000001"), image, std::nullopt}));
  EXPECT_EQ(meta.summary, "");
  EXPECT_EQ(meta.approval_policy, std::nullopt);
  meta.apply(30, at("t4", turn_start("first words")));
  // This turn's policy of none replaces the earlier "auto".
  meta.apply(40, at("t5", turn_start("second words", std::nullopt)));
  EXPECT_EQ(meta.turns, 3u);
  EXPECT_EQ(meta.summary, "first words");
  EXPECT_EQ(meta.approval_policy, std::nullopt);

  const auto turn = turn_id("0199d2a3-7b20-7000-8000-000000000001");
  // A request with no messages sets no baseline; the next one, with messages, sets it to its
  // offset, while its lack of a model leaves last_step_model as "m3".
  meta.apply(50, at("t6", ev::ModelRequest{turn, {}, {}, protocol::ReasoningEffort::low, std::string("m3"), std::nullopt}));
  EXPECT_EQ(meta.baseline, std::nullopt);
  EXPECT_EQ(meta.reasoning_effort, protocol::ReasoningEffort::low);
  EXPECT_EQ(meta.last_step_model, "m3");
  meta.apply(60, at("t7", ev::ModelRequest{turn, {image}, {}, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(meta.baseline, 60u);
  EXPECT_EQ(meta.reasoning_effort, std::nullopt);
  EXPECT_EQ(meta.last_step_model, "m3");

  // Zero input counts are not recorded, so context_input stays 500 and turn_input stays 7. usage
  // sums both turn_end lines and the subagent_end: {7,1,2,3} + {1,1,1,1} + {0,1,0,0} = {8,3,3,4}.
  meta.apply(70, at("t8", ev::ModelResponse{turn, image, {}, {500, 1, 0, 0}}));
  meta.apply(80, at("t9", ev::ModelResponse{turn, image, {}, {0, 1, 0, 0}}));
  EXPECT_EQ(meta.context_input, 500u);
  meta.apply(90, at("t10", ev::TurnEnd{turn, {}, {7, 1, 2, 3}}));
  meta.apply(100, at("t11", ev::SubagentEnd{turn, "a", std::nullopt, "done", "s", {1, 1, 1, 1}}));
  meta.apply(110, at("t12", ev::TurnEnd{turn, {}, {0, 1, 0, 0}}));
  EXPECT_EQ(meta.usage, (protocol::Usage{8, 3, 3, 4}));
  EXPECT_EQ(meta.turn_input, 7u);

  // Checkpoints for turns 0 to 3; turn 1 again then overwrites its snapshot with "again".
  for (std::uint64_t n = 0; n < 4; ++n) meta.apply(120, at("t13", ev::Checkpoint{turn, n, "s" + std::to_string(n)}));
  meta.apply(120, at("t13", ev::Checkpoint{turn, 1, "again"}));
  // An error line folds only its time, so every other field equals the copy taken before it.
  const SessionMeta before_error = meta;
  meta.apply(130, at("t14", ev::Error{std::nullopt, "boom"}));
  SessionMeta expected = before_error;
  expected.updated_at = "t14";
  EXPECT_EQ(meta, expected);

  const auto user = protocol::Message::of_text(protocol::Role::user, "u");
  // A rewind without history keeps all four snapshots.
  meta.apply(140, at("t15", ev::Rewound{protocol::RewindScope::files, std::nullopt, "p", 0, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(meta.snapshots.size(), 4u);
  // A rewind whose history holds two user messages sets the baseline to its offset and drops
  // snapshots from turn 2 up, leaving 0 and 1.
  meta.apply(150, at("t16", ev::Rewound{protocol::RewindScope::both, std::vector{user, protocol::Message::of_text(protocol::Role::assistant, "a"), user}, "p", 2, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(meta.baseline, 150u);
  EXPECT_EQ(meta.snapshots, (std::map<std::uint64_t, std::string>{{0, "s0"}, {1, "again"}}));
  EXPECT_EQ(meta.updated_at, "t16");
}

TEST(SessionMeta, WritesEveryKeyInOrderAndReadsItBack) {
  SessionMeta meta;
  // A default record writes every key in field order, with optionals as null and snapshots as an
  // empty object.
  EXPECT_EQ(meta.to_json_text(),
            R"({"version":1,"cwd":null,"parent":null,"updated_at":"","turns":0,"summary":"",)"
            R"("usage":{"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"reasoning_tokens":0},)"
            R"("context_input":0,"model":null,"last_step_model":null,"reasoning_effort":null,)"
            R"("approval_policy":null,"snapshots":{},"baseline":null,"bytes_scanned":0,"turn_input":0})");
  meta.snapshots = {{10, "b"}, {2, "a"}};
  meta.baseline = 5;
  meta.bytes_scanned = 9;
  TempDir dir;
  const auto log = dir.path() / "x.jsonl";
  ASSERT_TRUE(meta.write(log));
  // Keys come out in numeric order (2 before 10), and a flat x.jsonl keeps its record in
  // x.meta.json.
  EXPECT_NE(slurp(dir.path() / "x.meta.json").find(R"("snapshots":{"2":"a","10":"b"})"), std::string::npos);
  // A length equal to bytes_scanned returns the same record; one byte less is refused.
  EXPECT_EQ(SessionMeta::read(log, 9), meta);
  EXPECT_EQ(SessionMeta::read(log, 8), std::nullopt);  // the transcript was cut
}

TEST(SessionMeta, ReadRefusesWhatItCannotTrust) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  SessionMeta meta;
  std::string text = meta.to_json_text();
  struct Case {
    std::string text;
    bool readable;
  };
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each case edits the default record text. An unknown key, a missing optional key, white space
  // around the text and the array form in field order are accepted. Another version, a missing or
  // repeated required key, a wrong type, trailing text and a short array are refused.
  const std::vector<Case> cases = {
      {text, true},
      {with(R"("version":1)", R"("version":2)"), false},
      {with(R"("version":1)", R"("version":1,"extra":[1,2])"), true},
      {with(R"("turns":0,)", ""), false},
      {with(R"("cwd":null,)", ""), true},
      {with(R"("turns":0)", R"("turns":0,"turns":0)"), false},
      {with(R"("summary":"")", R"("summary":3)"), false},
      {"  " + text + "\n", true},
      {text + "x", false},
      {R"([1,null,null,"",0,"",{"input_tokens":0,"output_tokens":0,"cached_input_tokens":0,"reasoning_tokens":0},)"
       R"(0,null,null,null,null,{},null,0,0])",
       true},
      {"[1,null]", false},
  };
  for (const Case& c : cases) {
    // meta.json sits beside rollout.jsonl, and a length of 0 matches the default bytes_scanned of
    // 0.
    spit(dir.path() / "meta.json", c.text);
    EXPECT_EQ(SessionMeta::read(log, 0).has_value(), c.readable) << c.text;
  }
}

TEST(SessionMeta, RefreshFoldsOnlyTheUnreadCompleteLines) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  spit(log, "");
  // An empty transcript refreshes to a default record.
  auto fresh = SessionMeta::refreshed(log);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, SessionMeta{});

  const std::string first = R"({"at":"a","kind":"turn_start","turn":"0199d2a3-7b20-7000-8000-000000000001","input":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
  const std::string second = R"({"at":"b","kind":"error","turn":null,"message":"x"})";
  // The last line has no newline, so it stays unread. The blank line and 'not json' are skipped
  // but still counted: first.size()+1, plus 1, plus 9 for "not json\n".
  spit(log, first + "\n\nnot json\n" + second);
  auto partial = SessionMeta::refreshed(log);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->turns, 1u);
  EXPECT_EQ(partial->updated_at, "a");
  EXPECT_EQ(partial->bytes_scanned, first.size() + 1 + 1 + 9);
  // Writing the record lets the next refresh start from bytes_scanned.
  partial->write(log);

  spit(log, first + "\n\nnot json\n" + second + "\n");
  // Once the newline arrives the error line is folded (updated_at "b"), and turns staying at 1
  // shows the turn_start already in the stored record is not folded again.
  auto whole = SessionMeta::refreshed(log);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->updated_at, "b");
  EXPECT_EQ(whole->turns, 1u);
  EXPECT_EQ(whole->bytes_scanned, std::filesystem::file_size(log));
}

TEST(SessionMeta, RefreshSkipsALineThatIsNotUtf8) {
  TempDir dir;
  const auto log = dir.path() / "rollout.jsonl";
  // A line with an invalid byte is skipped, but its bytes are still counted, so bytes_scanned
  // reaches the file size.
  const std::string bad = "{\"at\":\"\xff\"}\n";
  spit(log, bad + "{\"at\":\"b\",\"kind\":\"error\",\"message\":\"two\"}\n");
  auto meta = SessionMeta::refreshed(log);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->updated_at, "b");
  EXPECT_EQ(meta->bytes_scanned, std::filesystem::file_size(log));
  // A missing transcript fails the stat, so refreshed returns an error rather than an empty
  // record.
  auto missing = SessionMeta::refreshed(dir.path() / "none.jsonl");
  ASSERT_FALSE(missing);
}

TEST(SessionMeta, RecordPathSitsBesideTheTranscript) {
  EXPECT_EQ(meta_path_for("/s/p/id/rollout.jsonl"), std::filesystem::path("/s/p/id/meta.json"));
  EXPECT_EQ(meta_path_for("/s/p/agent.jsonl"), std::filesystem::path("/s/p/agent.meta.json"));
  // '..' gives no usable file name, so there is no record path.
  EXPECT_EQ(meta_path_for("/s/p/.."), std::nullopt);
}

}  // namespace
}  // namespace vesk::core
