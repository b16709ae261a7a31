/*
 * Checks the event-stream code against fixed inputs: take_events on whole buffers, Utf8Stream on
 * bytes cut inside characters, and EventReader on bodies cut at every byte or at every pair of cut
 * points. The reader tests assert what the reader promises: the events, and whether the size limit
 * is hit, do not depend on where the pieces end. Each case builds a fresh reader, since a reader
 * keeps undecoded bytes, its buffer and its scan position between calls.
 */
#include "mcp/event_stream.hpp"

#include <gtest/gtest.h>

#include "mcp/rpc.hpp"

namespace vesk::mcp {
namespace {

// One take_events case: the buffer given, the events expected, and `left`, what must stay in the
// buffer afterwards, such as an unfinished event or half of a CR LF blank line.
struct SplitCase {
  std::string label;
  std::string buffer;
  std::vector<Event> events;
  std::string left;
};

TEST(TakeEvents, SplitsAtTheFirstBlankLine) {
  // Only one space after the colon is dropped, so "data:  x" keeps " x"; a lone CR stays inside
  // the data because only LF ends a line.
  const std::vector<SplitCase> cases = {
      {"data without and with one space", "data:1\n\ndata: 1\n\n", {{"1", {}}, {"1", {}}}, ""},
      {"two spaces keep one", "data:  x\n\n", {{" x", {}}}, ""},
      {"a bare word is no field", "data\ndata: y\n\n", {{"y", {}}}, ""},
      {"named, two data lines", "event: e\ndata: 1\ndata: 2\n\n", {{"1\n2", "e"}}, ""},
      {"a name without data yields nothing", "event: e\n\n", {}, ""},
      {"comments, ids and retries are ignored", ": hi\nid: 4\nretry: 9\ndata: z\n\n", {{"z", {}}}, ""},
      {"an unfinished event stays", "data: a\n\ndata: b\n", {{"a", {}}}, "data: b\n"},
      {"CR LF endings", "data: a\r\n\r\ndata: b\r\n\r\n", {{"a", {}}, {"b", {}}}, ""},
      // The CR LF block ends first even though an LF blank line follows.
      {"CR LF then LF", "data: a\r\n\r\ndata: b\n\n", {{"a", {}}, {"b", {}}}, ""},
      {"LF then CR LF", "data: a\n\ndata: b\r\n\r\n", {{"a", {}}, {"b", {}}}, ""},
      {"a lone CR ends no line", "data: a\rdata: b\n\n", {{"a\rdata: b", {}}}, ""},
      {"a CR LF line before an LF blank line", "data: a\r\n\n", {{"a", {}}}, ""},
      {"half a CR LF blank line waits", "data: a\r\n\r", {}, "data: a\r\n\r"},
  };
  for (const auto& c : cases) {
    // A copy, because take_events erases the events it took from its argument.
    std::string buffer = c.buffer;
    EXPECT_EQ(take_events(buffer), c.events) << c.label;
    EXPECT_EQ(buffer, c.left) << c.label;
  }
}

TEST(Utf8Stream, DecodesAcrossPiecesAndReplacesOnlyBadBytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string label;
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"split after the first byte", {"a\xE2", "\x82\xAC" "b"}, "a" + euro + "b"},
      {"split byte by byte", {"\xE2", "\x82", "\xAC"}, euro},
      {"a four-byte character in two", {"\xF0\x9F", "\x98\x80"}, "\xF0\x9F\x98\x80"},
      {"an invalid byte", {"a\xFF" "b"}, "a\xEF\xBF\xBD" "b"},
      {"a broken sequence, then text", {"\xE2\x82", "x"}, "\xEF\xBF\xBDx"},
      {"cut off at the end", {"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Utf8Stream stream;
    std::string text;
    for (const auto& piece : c.pieces) text += stream.feed(piece);
    // finish() turns bytes still held at the end into U+FFFD; the last case checks exactly that.
    text += stream.finish();
    EXPECT_EQ(text, c.text) << c.label;
  }
}

TEST(EventReader, EventsComeOutWholeWhereverThePiecesEnd) {
  EventReader reader("peer", kMaxServerMessageBytes);
  const std::string stream = "event: message\ndata: {\"t\":\"\xC3\xA9t\xC3\xA9\"}\r\n\r\ndata: 2\n\n";
  std::vector<Event> events;
  // One byte per call cuts the body inside each two-byte character and between CR and LF, so most
  // calls return no event and the events are gathered over all calls.
  for (char byte : stream) {
    auto taken = reader.feed(std::string_view(&byte, 1));
    ASSERT_TRUE(taken);
    events.insert(events.end(), taken->begin(), taken->end());
  }
  EXPECT_EQ(events, (std::vector<Event>{{"{\"t\":\"\xC3\xA9t\xC3\xA9\"}", "message"}, {"2", {}}}));
}

// The events of `pieces` fed in order, or the error that ended them.
std::expected<std::vector<Event>, std::string> read_pieces(EventReader& reader,
                                                           const std::vector<std::string_view>& pieces) {
  std::vector<Event> events;
  for (std::string_view piece : pieces) {
    auto taken = reader.feed(piece);
    // The first error ends the reading; events taken before it are dropped.
    if (!taken) return std::unexpected(taken.error());
    events.insert(events.end(), taken->begin(), taken->end());
  }
  return events;
}

// However the body is cut (an empty first piece, a first piece that is only
// the start of a character, a cut inside CR LF), the events are those of the
// whole body.
TEST(EventReader, EverySplitOfTheBodyGivesTheSameEvents) {
  // The first line has no colon and yields nothing; the last event holds an invalid byte, then two
  // bytes of a three-byte character followed by '!', and each of these becomes one U+FFFD.
  const std::string body =
      "\xE2\x9C\x93 ready\ndata: {\"t\":\"\xC3\xA9t\xC3\xA9\"}\r\n\r\n"
      "event: message\ndata: \xE2\x82\xAC\ndata: \xF0\x9F\x98\x80\n\ndata: \xFF\xE2\x82!\n\n";
  const std::vector<Event> expected = {{"{\"t\":\"\xC3\xA9t\xC3\xA9\"}", {}},
                                       {"\xE2\x82\xAC\n\xF0\x9F\x98\x80", "message"},
                                       {"\xEF\xBF\xBD\xEF\xBF\xBD!", {}}};
  const std::string_view all = body;
  // Every pair of cuts with first <= second, so empty pieces occur at either end and in the
  // middle.
  for (std::size_t first = 0; first <= all.size(); ++first) {
    for (std::size_t second = first; second <= all.size(); ++second) {
      EventReader reader("peer", kMaxServerMessageBytes);
      auto events = read_pieces(
          reader, {all.substr(0, first), all.substr(first, second - first), all.substr(second)});
      ASSERT_TRUE(events) << "cut at " << first << " and " << second << ": " << events.error();
      ASSERT_EQ(*events, expected) << "cut at " << first << " and " << second;
    }
  }
}

// An event is refused by its size alone, whether it came whole or in pieces.
TEST(EventReader, TheSizeLimitDoesNotDependOnWhereThePiecesEnd) {
  constexpr std::size_t kLimit = 40;
  struct Case {
    std::string label;
    // "data: " is 6 bytes, so 33 x plus LF make 40; with CR LF the data line takes 6 + 32 + 2 =
    // 40, the blank line not counted.
    std::string body;  // one event whose lines take `kLimit` bytes, or one more
    bool fits;
  };
  const std::vector<Case> cases = {
      {"LF, at the limit", "data: " + std::string(33, 'x') + "\n\n", true},
      {"LF, one over", "data: " + std::string(34, 'x') + "\n\n", false},
      {"CR LF, at the limit", "data: " + std::string(32, 'x') + "\r\n\r\n", true},
      {"CR LF, one over", "data: " + std::string(33, 'x') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string_view all = c.body;
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      EventReader reader("peer", kLimit);
      auto events = read_pieces(reader, {all.substr(0, cut), all.substr(cut)});
      // The verdict must match for every cut, including one that leaves the whole event in one
      // piece or only its blank line in the second.
      EXPECT_EQ(events.has_value(), c.fits) << c.label << ", cut at " << cut;
      if (events && c.fits) {
        EXPECT_EQ(events->size(), 1u) << c.label << ", cut at " << cut;
      }
    }
  }
}

TEST(EventReader, AnEventOverTheLimitEndsTheStreamNamingTheServer) {
  EventReader reader("files", kMaxServerMessageBytes);
  const std::string piece(1 << 20, 'x');
  ASSERT_TRUE(reader.feed("data: "));
  // A default-constructed expected holds an empty vector, so the loop's check on `last` passes on
  // the first turn.
  std::expected<std::vector<Event>, std::string> last;
  // After "data: " and 64 pieces of 1 MiB the held lines exceed the limit though no blank line
  // came, so the 64th feed fails; the bound on `sent` stops the loop if it never did.
  for (std::size_t sent = 0; sent <= kMaxServerMessageBytes && last; sent += piece.size()) last = reader.feed(piece);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "MCP server `files` sent an event over 64 MiB");
}

}  // namespace
}  // namespace vesk::mcp
