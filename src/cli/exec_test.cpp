/*
 * Tests the non-interactive exec path at the unit level: the JSON result and error objects, the
 * printer that turns a stream of TurnUpdate messages into standard output and standard error, and
 * reading the prompt from an argument or from standard input. Output streams are captured in
 * memory with open_memstream. Updates go through a support::channel, and in most tests the sender
 * is dropped before print_updates runs, so the printer reaches the end of the stream and returns.
 * Most tests run one body over a table of cases, including escape sequences, UTF-8 characters
 * split across pieces, and nonblocking pipes.
 */
#include "cli/exec_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/exec_printer.hpp"
#include "cli/exec_prompt.hpp"
#include "plugin-api/approval.hpp"

namespace vesk::cli {
namespace {

// Builds a TurnOutcome with a fresh turn id and a fixed usage of 12 input, 5 output, 3 cached and
// 2 reasoning tokens; the expected JSON in the first test repeats these numbers, so changing one
// means changing the other.
core::TurnOutcome outcome_of(protocol::Message message, protocol::StopReason reason) {
  core::TurnOutcome outcome{std::move(message), std::move(reason), protocol::TurnId::new_v7(), {}};
  outcome.usage = protocol::Usage{.input_tokens = 12, .output_tokens = 5, .cached_input_tokens = 3, .reasoning_tokens = 2};
  return outcome;
}

// Makes an assistant message with one text block per string; the first test shows result_object
// joining the blocks with no separator, so {"Hel", "lo"} gives "Hello".
protocol::Message assistant_with(std::vector<std::string> texts) {
  protocol::Message message;
  message.role = protocol::Role::assistant;
  for (auto& t : texts) message.content.emplace_back(protocol::ContentBlock::text(std::move(t)));
  return message;
}

TEST(ExecOutput, ResultObjectHasItsKeysInOrderAndTheLogLast) {
  auto outcome = outcome_of(assistant_with({"Hel", "lo"}), protocol::StopReason::EndTurn);
  // render indents by two spaces, adds no trailing newline, and keeps insertion order: text,
  // stopReason, usage. With no log path there is no "log" key at all.
  EXPECT_EQ(exec_output::render(exec_output::result_object(outcome, std::nullopt)),
            "{\n"
            "  \"text\": \"Hello\",\n"
            "  \"stopReason\": \"end_turn\",\n"
            "  \"usage\": {\n"
            "    \"inputTokens\": 12,\n"
            "    \"outputTokens\": 5,\n"
            "    \"cachedInputTokens\": 3,\n"
            "    \"reasoningTokens\": 2\n"
            "  }\n"
            "}");
  // A path that is not UTF-8 still makes a readable object.
  auto with_log = exec_output::result_object(outcome, std::filesystem::path("/tmp/s/\xff/rollout.jsonl"));
  // The 0xff byte in the path is replaced by U+FFFD, so the object stays valid UTF-8 JSON, and
  // "log" is appended after usage as the last member.
  EXPECT_EQ(with_log.back(), "/tmp/s/\uFFFD/rollout.jsonl");
  EXPECT_EQ(std::prev(with_log.end()).key(), "log");
}

TEST(ExecOutput, StopReasonsAndMissingMessages) {
  // Each StopReason becomes its snake_case word; a refusal carries a reason ("no"), but only the
  // word "refusal" reaches the object.
  const std::vector<std::pair<protocol::StopReason, std::string>> cases = {
      {protocol::StopReason::EndTurn, "end_turn"},     {protocol::StopReason::ToolUse, "tool_use"},
      {protocol::StopReason::MaxTokens, "max_tokens"}, {protocol::StopReason::Cancelled, "cancelled"},
      {protocol::StopReason::refusal("no"), "refusal"},
  };
  for (const auto& [reason, word] : cases) {
    EXPECT_EQ(exec_output::result_object(outcome_of(assistant_with({}), reason), std::nullopt)["stopReason"], word);
  }
  // A final message whose role is user is not a reply, so text comes out empty rather than holding
  // the user's words.
  protocol::Message user = protocol::Message::of_text(protocol::Role::user, "not a reply");
  EXPECT_EQ(exec_output::result_object(outcome_of(user, protocol::StopReason::EndTurn), std::nullopt)["text"], "");
}

TEST(ExecOutput, ErrorObjectAndEmitEndWithOneNewline) {
  char* buffer = nullptr;
  std::size_t size = 0;
  // open_memstream writes into a malloc'd buffer that grows as needed; buffer and size are final
  // only after fclose, which is why the comparison comes after the close and the buffer is
  // released with free.
  std::FILE* out = ::open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  exec_output::emit_json(exec_output::error_object("provider error: boom"), out);
  std::fclose(out);
  // emit_json writes the rendered object followed by exactly one newline.
  EXPECT_EQ(std::string(buffer, size), "{\n  \"type\": \"error\",\n  \"message\": \"provider error: boom\"\n}\n");
  std::free(buffer);
}

// Policy for tests whose output does not depend on it; the refusal test further down shows where
// the policy changes the wording.
constexpr auto kPolicy = config_types::ApprovalPolicy::on_request;

// The printer's two streams, captured.
struct Captured {
  // The buffer pointers and sizes are declared before the streams, so their default initializers
  // run first and open_memstream then fills them in; in the opposite order the nullptr
  // initializers would overwrite what open_memstream stored.
  Captured() : out(::open_memstream(&out_buf, &out_size)), err(::open_memstream(&err_buf, &err_size)) {}
  // Frees the buffers open_memstream allocated; finish must already have closed both streams,
  // because closing is what last updates these pointers.
  ~Captured() {
    std::free(out_buf);
    std::free(err_buf);
  }
  // Closing flushes each stream and fixes out_size and err_size, and only then are the bytes
  // copied; call this once, after the printer has returned.
  std::pair<std::string, std::string> finish() {
    std::fclose(out);
    std::fclose(err);
    return {std::string(out_buf, out_size), std::string(err_buf, err_size)};
  }
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  std::FILE* out;
  std::FILE* err;
};

// Sends one whole turn: text, a thinking delta, two tool calls, more text, and the finish. "hmm"
// appears in neither expected stream, so thinking is not printed, and each tool name becomes its
// own line on standard error.
void send_turn(support::Sender<core::TurnUpdate>& tx) {
  const auto turn = protocol::TurnId::new_v7();
  protocol::ToolCall call;
  call.name = "read_file";
  (void)tx.send({core::TurnUpdate::TurnStarted{turn}});
  (void)tx.send({core::TurnUpdate::TextDelta{turn, "Let me look. "}});
  (void)tx.send({core::TurnUpdate::ThinkingDelta{turn, "hmm"}});
  (void)tx.send({core::TurnUpdate::ToolCallStarted{call}});
  // The same ToolCall is renamed and sent again; the expected error text still lists read_file
  // first, so each send carries the name it had at the time of sending.
  call.name = "write_file";
  (void)tx.send({core::TurnUpdate::ToolCallStarted{call}});
  (void)tx.send({core::TurnUpdate::TextDelta{turn, "Done."}});
  (void)tx.send({core::TurnUpdate::TurnFinished{turn, protocol::StopReason::EndTurn}});
}

TEST(ExecPrinter, StreamsReplyTextOnlyWhenAskedAndListsEveryToolCall) {
  for (bool streaming : {true, false}) {
    Captured c;
    auto [tx, rx] = support::channel<core::TurnUpdate>();
    send_turn(tx);
    { auto closing = std::move(tx); }
    // Moving tx into the inner block dropped the only sender, so print_updates drains the queued
    // updates and returns instead of waiting for more.
    exec_printer::print_updates(std::move(rx), streaming, {c.out}, {c.err}, kPolicy);
    auto [out, err] = c.finish();
    // Reply text reaches standard output only when streaming is on; the tool-call list goes to
    // standard error either way, each name after a middle dot and a space.
    EXPECT_EQ(out, streaming ? "Let me look. Done." : "") << streaming;
    EXPECT_EQ(err, "\u00b7 read_file\n\u00b7 write_file\n") << streaming;
  }
}

TEST(ExecPrinter, AFailedWriteStopsThePrinter) {
  Captured c;
  std::FILE* closed = std::fopen("/dev/null", "r");  // every write fails
  ASSERT_NE(closed, nullptr);
  // Unbuffered, so the first write fails at once instead of waiting in a buffer until fclose.
  std::setvbuf(closed, nullptr, _IONBF, 0);
  auto [tx, rx] = support::channel<core::TurnUpdate>();
  send_turn(tx);
  exec_printer::print_updates(std::move(rx), true, {closed}, {c.err}, kPolicy);  // returns with a sender still open
  std::fclose(closed);
  // The first reply text fails to write before any tool call is listed, so standard error stays
  // empty: the printer stops at the first failed write rather than going on with the other stream.
  EXPECT_EQ(c.finish().second, "");
  EXPECT_TRUE(tx.is_closed());  // later updates go nowhere
}

// What the model wrote, as a terminal would obey it: a clipboard write, a
// title, a colour, a C1 CSI and a character split between two pieces.
void send_hostile_turn(support::Sender<core::TurnUpdate>& tx) {
  const auto turn = protocol::TurnId::new_v7();
  protocol::ToolCall call;
  // The tool name carries a title sequence and goes to standard error. The first text delta ends
  // with the lead byte of a two-byte character whose last byte arrives in a later delta, after the
  // tool call, so the printer must hold the half character across updates.
  call.name = "x\x1b]0;owned\x07";
  (void)tx.send({core::TurnUpdate::TextDelta{turn, "a\x1b]52;c;cHduZWQ=\x07" "b\n\x1b[31mc\xc2\x9b" "1md\t\xc3"}});
  (void)tx.send({core::TurnUpdate::ToolCallStarted{call}});
  (void)tx.send({core::TurnUpdate::TextDelta{turn, "\xa9"}});
}

TEST(ExecPrinter, OnATerminalTheModelsWordsShowTheirControlCharacters) {
  // raw_* are what a stream receives when it is not a terminal: every byte unchanged, including
  // the escape sequences.
  const std::string raw_out = "a\x1b]52;c;cHduZWQ=\x07" "b\n\x1b[31mc\xc2\x9b" "1md\t\xc3\xa9";
  const std::string raw_err = "\u00b7 x\x1b]0;owned\x07\n";
  // On a terminal, ESC shows as U+241B and BEL as U+2407, and the two-byte C1 CSI becomes U+FFFD.
  // Newline and tab pass through, and the split character is joined back into é.
  const std::string shown_out = "a\u241b]52;c;cHduZWQ=\u2407b\n\u241b[31mc\ufffd" "1md\t\u00e9";
  const std::string shown_err = "\u00b7 x\u241b]0;owned\u2407\n";
  struct Case {
    bool out_terminal;
    bool err_terminal;
    std::string out;
    std::string err;
  } cases[] = {
      {true, true, shown_out, shown_err},
      {true, false, shown_out, raw_err},
      {false, true, raw_out, shown_err},
      {false, false, raw_out, raw_err},
  };
  // Each stream follows its own terminal flag; the four rows cover every pairing, which shows that
  // one stream's escaping never depends on the other's.
  for (const auto& c : cases) {
    Captured captured;
    auto [tx, rx] = support::channel<core::TurnUpdate>();
    send_hostile_turn(tx);
    { auto closing = std::move(tx); }
    exec_printer::print_updates(std::move(rx), true, {captured.out, c.out_terminal}, {captured.err, c.err_terminal},
                                kPolicy);
    auto [out, err] = captured.finish();
    EXPECT_EQ(out, c.out) << c.out_terminal << c.err_terminal;
    EXPECT_EQ(err, c.err) << c.out_terminal << c.err_terminal;
  }
}

// Builds a result tied to its call by id, with one text block; for a Denied result the refusal
// test shows the printer taking the reason from this text.
protocol::ToolResult result_of(const protocol::ToolCall& call, protocol::ToolStatus status, std::string text) {
  protocol::ToolResult result;
  result.id = call.id;
  result.status = status;
  result.content.push_back(protocol::ContentBlock::text(std::move(text)));
  return result;
}

// A refused call is followed by why, and a refusal for want of someone to
// ask by what would let it run; calls that ran, failed or were cancelled get
// nothing more than their name.
TEST(ExecPrinter, ARefusedCallSaysItWasRefusedAndWhy) {
  using config_types::ApprovalPolicy;
  using protocol::ToolStatus;
  // The text a denial carries when nobody could be asked. The printer does not print it as
  // written; it shows a hint that depends on the policy instead.
  const std::string unapproved = plugin_api::denied_text(plugin_api::nobody_to_ask_text("edit"));
  // The hint for on_request and auto_, which names both flags. accept_edits names only `--approval
  // never`, while never and on_failure say the call needs a person under every policy.
  const std::string by_policy =
      "needs approval and exec has nobody to ask: pass `--approval never` (`accept-edits` for file edits) or set "
      "`approval_policy` in config.toml; calls that always need a person run only in the interactive `vesk`\n";
  struct Case {
    ApprovalPolicy policy;
    ToolStatus status;
    std::string result;
    std::string err;
  } cases[] = {
      {ApprovalPolicy::on_request, ToolStatus::Denied, unapproved, "\u00b7 edit\n  edit refused: " + by_policy},
      {ApprovalPolicy::auto_, ToolStatus::Denied, unapproved, "\u00b7 edit\n  edit refused: " + by_policy},
      {ApprovalPolicy::accept_edits, ToolStatus::Denied, unapproved,
       "\u00b7 edit\n  edit refused: needs approval and exec has nobody to ask: pass `--approval never` or set "
       "`approval_policy` in config.toml; calls that always need a person run only in the interactive `vesk`\n"},
      {ApprovalPolicy::never, ToolStatus::Denied, unapproved,
       "\u00b7 edit\n  edit refused: needs a person under every policy and exec has nobody to ask; run it in the "
       "interactive `vesk`\n"},
      {ApprovalPolicy::on_failure, ToolStatus::Denied, unapproved,
       "\u00b7 edit\n  edit refused: needs a person under every policy and exec has nobody to ask; run it in the "
       "interactive `vesk`\n"},
      {ApprovalPolicy::on_request, ToolStatus::Denied, plugin_api::denied_text("blocked by the pre-edit hook"),
       "\u00b7 edit\n  edit refused: blocked by the pre-edit hook\n"},
      {ApprovalPolicy::on_request, ToolStatus::Ok, "edited a.txt", "\u00b7 edit\n"},
      {ApprovalPolicy::on_request, ToolStatus::Error, "no such file", "\u00b7 edit\n"},
      {ApprovalPolicy::on_request, ToolStatus::Cancelled, "cancelled", "\u00b7 edit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Captured captured;
    auto [tx, rx] = support::channel<core::TurnUpdate>();
    protocol::ToolCall call;
    call.id = protocol::ToolCallId("call_1");
    call.name = "edit";
    (void)tx.send({core::TurnUpdate::ToolCallStarted{call}});
    (void)tx.send({core::TurnUpdate::ToolCallFinished{result_of(call, c.status, c.result)}});
    { auto closing = std::move(tx); }
    // Streaming is off and no text is sent, so standard output must stay empty and every assertion
    // concerns standard error.
    exec_printer::print_updates(std::move(rx), false, {captured.out}, {captured.err}, c.policy);
    auto [out, err] = captured.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err) << config_types::hyphenated_word(c.policy);
  }
}

// A reviewer's reason is someone else's words: on a terminal its control
// characters are shown, not obeyed.
TEST(ExecPrinter, OnATerminalARefusalReasonShowsItsControlCharacters) {
  for (bool terminal : {true, false}) {
    Captured captured;
    auto [tx, rx] = support::channel<core::TurnUpdate>();
    protocol::ToolCall call;
    call.id = protocol::ToolCallId("call_1");
    call.name = "bash";
    (void)tx.send({core::TurnUpdate::ToolCallStarted{call}});
    (void)tx.send({core::TurnUpdate::ToolCallFinished{
        result_of(call, protocol::ToolStatus::Denied, plugin_api::denied_text("no\x1b]0;owned\x07"))}});
    { auto closing = std::move(tx); }
    // Only standard error's terminal flag varies, because the refusal line goes there; the reason
    // after "refused: " is escaped on a terminal, just as reply text is.
    exec_printer::print_updates(std::move(rx), false, {captured.out}, {captured.err, terminal}, kPolicy);
    EXPECT_EQ(captured.finish().second, terminal ? "\u00b7 bash\n  bash refused: no\u241b]0;owned\u2407\n"
                                                 : "\u00b7 bash\n  bash refused: no\x1b]0;owned\x07\n");
  }
}

// A notice is vesk's own line on standard error, apart from the reply, and
// shows the control characters of whatever it quotes on any stream: a pipe
// read later by a terminal must not obey them either.
TEST(ExecPrinter, ANoticeIsAVeskLineOnStandardErrorWithItsControlCharactersShown) {
  for (bool terminal : {true, false}) {
    Captured captured;
    auto [tx, rx] = support::channel<core::TurnUpdate>();
    const auto turn = protocol::TurnId::new_v7();
    (void)tx.send({core::TurnUpdate::TextDelta{turn, "All good."}});
    (void)tx.send({core::TurnUpdate::Notice{".git/config changed:\n+ a\x1b]52;c;eA==\x07"}});
    { auto closing = std::move(tx); }
    exec_printer::print_updates(std::move(rx), true, {captured.out}, {captured.err, terminal}, kPolicy);
    auto [out, err] = captured.finish();
    EXPECT_EQ(out, "All good.");
    // The notice gets the program-name prefix and a single trailing newline; its own embedded
    // newline passes through. Unlike reply text, its escapes show as visible symbols even when
    // terminal is false.
    EXPECT_EQ(err, "vesk: .git/config changed:\n+ a\u241b]52;c;eA==\u2407\n") << terminal;
  }
}

TEST(ExecOutput, JsonForATerminalEscapesWhatJsonLetsThroughAndStaysTheSameObject) {
  // Mixes controls that JSON escaping already covers (ESC, BEL, newline) with ones it passes
  // through raw: DEL and two-byte C1 controls. A no-break space and é are included as non-controls
  // that must survive.
  const std::string text = "a\x1b]52;c;eA==\x07 \x7f \xc2\x9b" "31m \xc2\x85 \xc2\xa0 caf\xc3\xa9\nend";
  auto outcome = outcome_of(assistant_with({text}), protocol::StopReason::EndTurn);
  const auto object = exec_output::result_object(outcome, std::nullopt);
  const std::string shown = exec_output::for_terminal(exec_output::render(object));
  // No byte below 0x20 other than newline may survive, and no DEL either.
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || byte == '\n') << static_cast<int>(byte);
    EXPECT_NE(byte, 0x7f);
  }
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x85"), std::string::npos);
  EXPECT_NE(shown.find("\\u009b31m"), std::string::npos);
  EXPECT_NE(shown.find("\xc2\xa0 caf\xc3\xa9"), std::string::npos);  // not a control: kept
  // Parsing back to an equal object shows the escapes are real JSON escapes inside strings, not
  // the visible symbols the printer uses.
  EXPECT_EQ(nlohmann::ordered_json::parse(shown), object);
}

// A pipe holding `input`, closed for writing; its read end is returned.
int pipe_with(const std::string& input) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // A single write is enough for these short inputs; closing the write end means a read past the
  // input sees end of file.
  [[maybe_unused]] auto n = ::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  return fds[0];
}

TEST(ExecPrompt, ArgumentOrStandardInputKeptExactly) {
  struct Case {
    std::optional<std::string> argument;
    std::string input;
    std::string expected;  // "" for a failure
    std::string report;
  };
  // report() prints the error, then for a cause a blank line, "Caused by:" and the cause indented
  // four spaces.
  const std::string empty = "Error: no prompt given; pass one as an argument or on stdin\n";
  // An argument is kept exactly, surrounding spaces included, and stdin is left unread. A prompt
  // of only whitespace, from either source, is refused as empty, and an empty argument does not
  // fall back to stdin.
  const std::vector<Case> cases = {
      {"  fix it  ", "ignored stdin", "  fix it  ", ""},
      {std::nullopt, "from stdin\n", "from stdin\n", ""},
      {"", "stdin is not read", "", empty},
      {" \t\n", "", "", empty},
      {std::nullopt, " \n\n  \n", "", empty},
      {std::nullopt, "", "", empty},
      {std::nullopt, "bad \xc3(", "",
       "Error: reading the prompt from stdin\n\nCaused by:\n    the input is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    const int fd = pipe_with(c.input);
    auto prompt = exec_prompt::read_prompt(c.argument, fd);
    // An empty expected prompt marks a failure row, so no row can expect an empty prompt to
    // succeed.
    if (c.expected.empty()) {
      ASSERT_FALSE(prompt) << c.input;
      EXPECT_EQ(prompt.error().report(), c.report);
    } else {
      ASSERT_TRUE(prompt) << prompt.error().report();
      EXPECT_EQ(*prompt, c.expected);
    }
    // Standard input is left alone when the prompt is an argument.
    if (c.argument) {
      char byte = 0;
      // A byte still waiting in the pipe proves standard input was never read; an empty pipe gives
      // end of file, 0.
      EXPECT_EQ(::read(fd, &byte, 1), c.input.empty() ? 0 : 1);
    }
    ::close(fd);
  }
}

// Feeds `pieces` one at a time; the outcome is the text, or the error and the
// number of the piece that brought it (the pieces count is `finish`).
struct Fed {
  std::string text;
  std::string error;
  std::size_t failed_at = 0;
};

// Feeds the pieces to a StdinText capped at limit bytes. failed_at is the index of the piece whose
// add failed, pieces.size() when only finish failed, and 0 on success.
Fed feed(const std::vector<std::string>& pieces, std::size_t limit) {
  exec_prompt::StdinText text(limit);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto added = text.add(pieces[i]); !added) return {"", added.error().message(), i};
  }
  // finish is called on an rvalue and consumes the accumulator; it is where a text ending inside a
  // character is refused.
  auto finished = std::move(text).finish();
  if (!finished) return {"", finished.error().message(), pieces.size()};
  return {*finished, "", 0};
}

TEST(ExecPrompt, StdinTextIsRefusedAtThePieceThatBreaksIt) {
  const std::string not_utf8 = "the input is not valid UTF-8";
  struct Case {
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string error;  // "" for a success
    std::size_t failed_at;
  };
  // The limit counts bytes, so a split four-byte character fits a limit of 4, while "ab" then
  // "cde" makes 5 bytes and fails at piece 1. An invalid lead byte fails in its own piece; a valid
  // lead followed by a bad continuation fails in the piece that brings the continuation. A text
  // ending mid-character fails at finish, reported as pieces.size().
  const std::vector<Case> cases = {
      {{"ab\xe2\x82", "\xac!"}, 64, "", 0},
      {{"ab\xe2\x82", "(", "more"}, 64, not_utf8, 1},
      {{"\xff", "more"}, 64, not_utf8, 0},
      {{"\xc0", "\x80"}, 64, not_utf8, 0},
      {{"\xe0", "\x80\x80"}, 64, not_utf8, 1},  // overlong
      {{"\xed", "\xa0\x80"}, 64, not_utf8, 1},  // a surrogate
      {{"\xf4", "\x90\x80\x80"}, 64, not_utf8, 1},  // past U+10FFFF
      {{"abc\xf0\x9f\x98"}, 64, not_utf8, 1},  // ends inside a character
      {{"ab", "cd"}, 4, "", 0},
      {{"\xf0\x9f", "\x98\x80"}, 4, "", 0},
      {{"ab", "cde", "f"}, 4, "the prompt on standard input is larger than 4 bytes", 1},
      {{"", std::string(5, 'x')}, 4, "the prompt on standard input is larger than 4 bytes", 1},
  };
  for (const auto& c : cases) {
    const Fed fed = feed(c.pieces, c.limit);
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    EXPECT_EQ(fed.error, c.error);
    EXPECT_EQ(fed.failed_at, c.failed_at);
    // On success the text must be the pieces joined byte for byte.
    if (c.error.empty()) {
      std::string whole;
      for (const auto& piece : c.pieces) whole += piece;
      EXPECT_EQ(fed.text, whole);
    }
  }
}

TEST(ExecPrompt, ACharacterSplitAnywhereIsKept) {
  const std::string text = "a\u00e9\u20ac\U0001F600z";  // one, two, three and four bytes
  // Tries every cut from 0 to the full length, including cuts inside each multi-byte character and
  // cuts that leave either piece empty.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(feed({text.substr(0, cut), text.substr(cut)}, 64).text, text) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  // One byte per piece, with the limit equal to the text's length, which must still be accepted.
  EXPECT_EQ(feed(bytes, text.size()).text, text);
}

// A pipe that stays open for writing and does not block: a reader that asked
// for more than it was given fails with "Resource temporarily unavailable"
// instead of returning its own error.
TEST(ExecPrompt, StandardInputIsRefusedWithoutReadingOn) {
  const std::string reading = "Error: reading the prompt from stdin\n\nCaused by:\n    ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fine so far \xff", reading + "the input is not valid UTF-8\n"},
      {std::string(65, 'x'), reading + "the prompt on standard input is larger than 64 bytes\n"},
  };
  for (const auto& [input, report] : cases) {
    int fds[2];
    // The write end stays open and reads do not block, so a read after the bad input would fail
    // with EAGAIN, and the report would show that error instead of the expected one.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With a limit of 64, the 65th byte is refused as soon as it arrives, and the 0xff byte as
    // soon as it is seen; neither case needs another read.
    auto prompt = exec_prompt::read_prompt(std::nullopt, fds[0], 64);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().report(), report);
  }
}

}  // namespace
}  // namespace vesk::cli
