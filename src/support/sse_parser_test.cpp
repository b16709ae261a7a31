/*
 * Table-driven tests of SseParser. Each case's stream is fed whole, split in two at every byte
 * position, and one byte at a time, and every way must give the same events and error kind.
 * Separate tests check that errors keep their prefix and offset and stay set, that the event size
 * limit holds, and that a CR LF pair split across feeds is one line end.
 */
#include "support/sse_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::support {
namespace {

using namespace std::string_literals;

// id and retry default to empty, so most cases give only the type and data.
struct Expected {
  std::string type;
  std::string data;
  std::string id = {};
  std::optional<std::uint64_t> retry = std::nullopt;
};

struct Case {
  const char* name;
  std::string stream;
  std::vector<Expected> events;
  std::optional<SseError::Kind> error = std::nullopt;
};

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<SseError> error;
};

// Feeding stops at the first error, and finish is called only when no error occurred. The queue is
// drained either way, since events completed before an error stay queued.
Outcome parse_pieces(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  Outcome out;
  for (auto piece : pieces) {
    if (auto r = parser.feed(piece); !r) {
      out.error = r.error();
      break;
    }
  }
  if (!out.error) {
    if (auto r = parser.finish(); !r) out.error = r.error();
  }
  while (auto event = parser.next_event()) out.events.push_back(std::move(*event));
  return out;
}

void expect_outcome(const Case& c, const Outcome& got, const std::string& how) {
  SCOPED_TRACE(std::string(c.name) + " fed " + how);
  // This is an ASSERT so that a count mismatch stops before the loop indexes past the shorter
  // list.
  ASSERT_EQ(got.events.size(), c.events.size());
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    EXPECT_EQ(got.events[i].type, c.events[i].type) << "event " << i;
    EXPECT_EQ(got.events[i].data, c.events[i].data) << "event " << i;
    EXPECT_EQ(got.events[i].last_event_id, c.events[i].id) << "event " << i;
    EXPECT_EQ(got.events[i].retry, c.events[i].retry) << "event " << i;
  }
  ASSERT_EQ(got.error.has_value(), c.error.has_value());
  if (c.error) {
    EXPECT_EQ(got.error->kind, *c.error);
  }
}

const std::vector<Case>& cases() {
  using K = SseError::Kind;
  // In "mixed line ends" the last event has only one line end, so "c" is dropped. In "only the
  // first bom" the second mark becomes part of the first field's name, which matches no field. "id
  // with nul" uses an s literal so the embedded NUL stays in the string. "retry: 3s" is not all
  // digits and is ignored.
  static const std::vector<Case> table = {
      {"lf", "data: hello\n\n", {{"message", "hello"}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a"}, {"message", "b"}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"message", "a"}, {"message", "b"}}},
      {"mixed line ends", "data: a\r\ndata: b\n\r\ndata: c\r\n", {{"message", "a\nb"}}},
      {"bom skipped", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x"}}},
      {"only the first bom", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {}},
      {"bom prefix that is no bom", "\xEF\xBB", {}, K::utf8},
      {"comments", ": hi\ndata: x\n:\n: more\n\n", {{"message", "x"}}},
      {"multi-line data", "data: a\ndata: b\ndata:c\n\n", {{"message", "a\nb\nc"}}},
      {"event without data is not dispatched", "event: ping\n\ndata: x\n\n", {{"message", "x"}}},
      {"empty data line", "data\n\ndata:\n\n", {{"message", ""}, {"message", ""}}},
      {"two empty data lines", "data:\ndata:\n\n", {{"message", "\n"}}},
      {"event type", "event: add\ndata: 1\n\ndata: 2\n\n", {{"add", "1"}, {"message", "2"}}},
      {"one space removed", "data:  two\n\n", {{"message", " two"}}},
      {"colon in value", "data: a:b\n\n", {{"message", "a:b"}}},
      {"unknown field", "foo: bar\nDATA: no\ndata: x\n\n", {{"message", "x"}}},
      {"id carries over", "id: 7\ndata: x\n\ndata: y\n\n", {{"message", "x", "7"}, {"message", "y", "7"}}},
      {"id with nul ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {{"message", "a", "1"}, {"message", "b", "1"}}},
      {"retry", "retry: 3000\ndata: x\n\nretry: 3s\ndata: y\n\n",
       {{"message", "x", "", 3000}, {"message", "y"}}},
      {"unfinished event dropped", "data: x\n\ndata: y\n", {{"message", "x"}}},
      {"unfinished line dropped", "data: x", {}},
      {"blank lines alone", "\n\n\r\n\r", {}},
      {"multibyte", "data: \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\n\n", {{"message", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"}}},
      {"invalid byte after an event", "data: a\n\ndata: \xFF\n\n", {{"message", "a"}}, K::utf8},
      {"overlong", "data: \xC0\xAF\n\n", {}, K::utf8},
      {"surrogate", "data: \xED\xA0\x80\n\n", {}, K::utf8},
      {"above U+10FFFF", "data: \xF4\x90\x80\x80\n\n", {}, K::utf8},
      {"stray continuation", "data: \x80\n\n", {}, K::utf8},
      {"cut character at end", "data: ok\n\ndata: \xE2\x82", {{"message", "ok"}}, K::utf8},
  };
  return table;
}

TEST(SseParser, FollowsTheEventStreamFormatWhateverTheSplit) {
  for (const auto& c : cases()) {
    std::string_view s = c.stream;
    expect_outcome(c, parse_pieces({s}), "whole");
    // k runs from 0 to the full size, so splits with an empty first or last piece are tried too.
    for (std::size_t k = 0; k <= s.size(); ++k) {
      expect_outcome(c, parse_pieces({s.substr(0, k), s.substr(k)}), "split at " + std::to_string(k));
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    expect_outcome(c, parse_pieces(bytes), "byte by byte");
  }
}

TEST(SseParser, ErrorsCarryTheirPrefixAndStick) {
  SseParser parser;
  ASSERT_TRUE(parser.feed("data: a\n\n"));
  auto r = parser.feed("data: \xFF\n\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("UTF8 error: ", 0), 0u) << r.error().display();
  // "data: a\n\n" is 9 bytes and "data: " is 6 more, so the bad byte sits at stream offset 15.
  EXPECT_NE(r.error().message.find("15"), std::string::npos) << "names the byte offset: " << r.error().message;
  // After the error, feed and finish both keep failing, yet the event completed before it can
  // still be taken.
  EXPECT_FALSE(parser.feed("data: b\n\n"));
  EXPECT_FALSE(parser.finish());
  auto event = parser.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, "a");
  EXPECT_FALSE(parser.next_event());
}

TEST(SseParser, RefusesAnEventLongerThanTheLimit) {
  SseParser parser(64);
  ASSERT_TRUE(parser.feed("data: short\n\n"));
  // The 106-byte unfinished line exceeds the limit of 64 as soon as it is fed, and the earlier
  // "short" event stays queued.
  auto r = parser.feed("data: " + std::string(100, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SseError::Kind::parse);
  EXPECT_EQ(r.error().display().rfind("Parse error: ", 0), 0u);
  EXPECT_TRUE(parser.next_event());

  SseParser lines(64);
  std::string many;
  // Each line is 17 bytes with its LF, so no single line breaks the limit, but the fourth line
  // brings the event to 68.
  for (int i = 0; i < 10; ++i) many += "data: 0123456789\n";
  EXPECT_FALSE(lines.feed(many));
}

TEST(SseParser, CrLfSplitAcrossPiecesIsOneLineEnd) {
  SseParser parser;
  // Each CR ends a piece, so the LF that follows must be taken as part of the same line end;
  // otherwise the extra empty lines would dispatch "a" and "b" as separate events.
  ASSERT_TRUE(parser.feed("data: a\r"));
  ASSERT_TRUE(parser.feed("\ndata: b\r"));
  ASSERT_TRUE(parser.feed("\n\r"));
  ASSERT_TRUE(parser.feed("\n"));
  auto event = parser.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, "a\nb");
  EXPECT_FALSE(parser.next_event());
}

}  // namespace
}  // namespace vesk::support
