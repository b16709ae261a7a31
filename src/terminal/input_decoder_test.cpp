/*
 * Tests InputDecoder with a table of byte strings and the events each must give, and runs every
 * row three ways: fed whole, fed one byte at a time, and fed as two reads cut at every position.
 * The three runs must agree, so the events never depend on how reads split the input. The
 * whole-input run also checks that timeout() afterwards gives nothing, so no row leaves bytes held
 * back. Separate tests call pending(), wait() and timeout() directly: a lone Esc, held prefixes,
 * the longer wait once parameters begin, strings and pastes that outlast a timeout, and a junk
 * sequence with no end.
 */
#include "terminal/input_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::terminal {
namespace {

// Modifier sets for the expected events; kCtrlShift sets two flags at once, as the arrow release
// case expects.
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kCtrl{.control = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kCtrlShift{.shift = true, .control = true};

// Takes the key by value, so an expected press built with key() or char_key() can be turned into
// its release in place.
KeyEvent released(KeyEvent k) {
  k.kind = KeyKind::release;
  return k;
}

// Columns and rows are given zero-based, as the decoder reports them: the SGR report "10;5" is
// expected as column 9, row 4.
MouseEvent mouse(MouseKind kind, MouseButton button, std::uint16_t column, std::uint16_t row, Modifiers mods = {}) {
  return MouseEvent{.kind = kind, .button = button, .column = column, .row = row, .mods = mods};
}

// One table row: a name that becomes the test's suffix, the bytes fed, and the events expected in
// order.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Event> events;
};

// gtest prints a parameter with PrintTo; printing only the name keeps long inputs, such as the
// 5000-byte reply, out of failure output.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// Worked limits: in longest_sequence_decodes, Esc, '[', 59 zeros and "1;5" make 64 bytes before
// 'A'; the next row's 60 zeros make 65. In sgr_mouse_far_cell, column 70000 is expected to
// saturate at 65535 while row 300 becomes 299. In the second intermediates row, the '1' after '$'
// ends the drop and is itself read as a key, and so is the '~' after it.
const DecodeCase kDecodeCases[] = {
    {"plain_and_utf8", "aé中", {char_key(U'a'), char_key(U'é'), char_key(U'中')}},
    {"enter_tab_backspace", "\r\t\x7f\x08", {key(KeyCode::enter), key(KeyCode::tab), key(KeyCode::backspace),
                                               key(KeyCode::backspace)}},
    {"control_chords", std::string("\x01\x03\x0a\x17\x1f", 5) + std::string(1, '\0'),
     {char_key(U'a', kCtrl), char_key(U'c', kCtrl), char_key(U'j', kCtrl), char_key(U'w', kCtrl),
      char_key(U'_', kCtrl), char_key(U' ', kCtrl)}},
    {"alt_chords", "\x1b" "b\x1b\r\x1b\x7f\x1bé", {char_key(U'b', kAlt), key(KeyCode::enter, kAlt),
                                                   key(KeyCode::backspace, kAlt), char_key(U'é', kAlt)}},
    {"double_escape_is_two_escapes", "\x1b\x1b[A", {key(KeyCode::escape), key(KeyCode::up)}},
    {"csi_arrows_and_modifiers", "\x1b[A\x1b[1;5C\x1b[1;3D\x1b[1;2B\x1b[H\x1b[F",
     {key(KeyCode::up), key(KeyCode::right, kCtrl), key(KeyCode::left, kAlt), key(KeyCode::down, kShift),
      key(KeyCode::home), key(KeyCode::end)}},
    {"ss3_keys", "\x1bOA\x1bOH\x1bOP\x1bOM\x1bO5D",
     {key(KeyCode::up), key(KeyCode::home), function_key(1),
      key(KeyCode::enter), key(KeyCode::left, kCtrl)}},
    {"tilde_keys", "\x1b[3~\x1b[5~\x1b[6;5~\x1b[2~\x1b[1~\x1b[4~\x1b[15~\x1b[24~",
     {key(KeyCode::del), key(KeyCode::page_up), key(KeyCode::page_down, kCtrl), key(KeyCode::insert),
      key(KeyCode::home), key(KeyCode::end), function_key(5),
      function_key(12)}},
    {"back_tab", "\x1b[Z", {key(KeyCode::back_tab, kShift)}},
    // The keypad's digits and Enter; its operator keys are not read.
    {"keypad", "\x1b[57399u\x1b[57408;5u\x1b[57414;2u\x1b[57413u",
     {char_key(U'0'), char_key(U'9', kCtrl), key(KeyCode::enter, kShift)}},
    {"modify_other_keys", "\x1b[27;2;13~\x1b[27;5;105~\x1b[27;3;13~",
     {key(KeyCode::enter, kShift), char_key(U'i', kCtrl), key(KeyCode::enter, kAlt)}},
    {"progressive_keyboard", "\x1b[13;2u\x1b[97;5u\x1b[97;2u\x1b[49:33;2u\x1b[27u\x1b[9;2u\x1b[97;1:3u",
     {key(KeyCode::enter, kShift), char_key(U'a', kCtrl), char_key(U'A', kShift), char_key(U'!', kShift),
      key(KeyCode::escape), key(KeyCode::back_tab, kShift), released(char_key(U'a'))}},
    {"progressive_keyboard_arrow_release", "\x1b[1;6:3A", {released(key(KeyCode::up, kCtrlShift))}},
    {"private_use_keys_dropped", "\x1b[57441;2ux", {char_key(U'x')}},
    {"sgr_mouse", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<32;11;5M\x1b[<35;12;6M\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<18;3;4M",
     {mouse(MouseKind::press, MouseButton::left, 9, 4), mouse(MouseKind::release, MouseButton::left, 9, 4),
      mouse(MouseKind::drag, MouseButton::left, 10, 4), mouse(MouseKind::moved, MouseButton::none, 11, 5),
      mouse(MouseKind::wheel_up, MouseButton::none, 0, 0), mouse(MouseKind::wheel_down, MouseButton::none, 0, 0),
      mouse(MouseKind::press, MouseButton::right, 2, 3, kCtrl)}},
    {"sgr_mouse_far_cell", "\x1b[<0;70000;300M", {mouse(MouseKind::press, MouseButton::left, 65535, 299)}},
    {"decimal_mouse", "\x1b[32;10;5M\x1b[35;10;5M",
     {mouse(MouseKind::press, MouseButton::left, 9, 4), mouse(MouseKind::release, MouseButton::left, 9, 4)}},
    {"legacy_mouse", "\x1b[M !%", {mouse(MouseKind::press, MouseButton::left, 0, 4)}},
    {"focus", "\x1b[I\x1b[O", {FocusEvent{.gained = true}, FocusEvent{.gained = false}}},
    {"paste_keeps_escapes_and_tabs", "\x1b[200~a\tb\x1b[Ac\r\nd\re\x1b[201~x",
     {PasteEvent{"a\tb\x1b[Ac\nd\ne"}, char_key(U'x')}},
    {"paste_of_bad_utf8", "\x1b[200~a\xff\x1b[201~", {PasteEvent{"a\xEF\xBF\xBD"}}},
    {"empty_paste", "\x1b[200~\x1b[201~", {PasteEvent{""}}},
    {"replies_are_consumed",
     "\x1b]11;rgb:0000/0000/0000\x1b\\a\x1b]11;rgb:ffff/ffff/ffff\ab\x1b[?62;22c\x1b[?1u\x1b[>1;10;0c"
     "\x1bP>|term\x1b\\c"
     // Other colours, the query itself and malformed answers are dropped.
     "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]11;?\x07\x1b]11;rgb:1/2/3/4\x07\x1b]11;rgb:12345/0/0\x07"
     "d",
     {BackgroundColorEvent{0, 0, 0}, char_key(U'a'), BackgroundColorEvent{255, 255, 255}, char_key(U'b'),
      DeviceAttributesEvent{}, char_key(U'c'), char_key(U'd')}},
    {"status_reports_are_consumed",
     "\x1b[0na\x1b[3n\x1b[0;1nb",
     {StatusReportEvent{}, char_key(U'a'), StatusReportEvent{}, char_key(U'b')}},
    {"background_colour_forms",
     "\x1b]11;rgb:8080/0000/ffff\x07\x1b]11;rgb:f/80/abc\x1b\\\x1b]11;rgba:2020/4040/6060/ffff\x07",
     {BackgroundColorEvent{128, 0, 255}, BackgroundColorEvent{255, 128, 171}, BackgroundColorEvent{32, 64, 96}}},
    {"unknown_sequences_dropped", "\x1b[99~\x1b[5;3R\x1b[1$x\x1b[?1;2$yq", {char_key(U'q')}},
    {"sequence_broken_by_control_byte", "\x1b[1\x03z", {char_key(U'c', kCtrl), char_key(U'z')}},
    {"invalid_utf8_and_c1_dropped", "a\xff\xc3(b\xc2\x9b" "c", {char_key(U'a'), char_key(U'('), char_key(U'b'),
                                                               char_key(U'c')}},
    // The longest control sequence held: 64 bytes before its final byte.
    {"longest_sequence_decodes", "\x1b[" + std::string(59, '0') + "1;5A", {key(KeyCode::up, kCtrl)}},
    // Anything longer is dropped whole, its final byte included, however it
    // was cut into reads.
    {"longer_sequence_dropped_whole", "a\x1b[" + std::string(60, '0') + "1;5Ab\x1b[" + std::string(63, '1') + "~c",
     {char_key(U'a'), char_key(U'b'), char_key(U'c')}},
    {"long_sequence_with_intermediates_dropped_whole", "\x1b[" + std::string(70, '1') + " $xq\x1b[" +
                                                           std::string(70, '1') + "$1~r",
     {char_key(U'q'), char_key(U'1'), char_key(U'~'), char_key(U'r')}},
    {"long_sequence_broken_by_control_byte", "\x1b[" + std::string(70, '1') + "\x03z",
     {char_key(U'c', kCtrl), char_key(U'z')}},
    // A reply is known by its lead and final bytes, however many attributes it lists.
    {"long_device_attributes_reply", "\x1b[?64" + [] {
       // Appends ";1" through ";30", 81 bytes; with "\x1b[?64" that makes 86 bytes before the
       // final 'c', well past the 64 at which other sequences are dropped.
       std::string attributes;
       for (int i = 1; i <= 30; ++i) attributes += ";" + std::to_string(i);
       return attributes;
     }() + "c\x1b[>" + std::string(80, '1') + "cx",
     {DeviceAttributesEvent{}, char_key(U'x')}},
    {"reply_string_over_the_limit_dropped_whole",
     "\x1b]11;rgb:" + std::string(5000, 'f') + "\ay\x1bP" + std::string(4200, 'q') + "\x1bx\x1b\\z",
     {char_key(U'y'), char_key(U'z')}},
};

// Feeding everything in one read must give all the events, and a timeout afterwards must give
// none.
TEST_P(DecodeTable, WholeInput) {
  InputDecoder decoder;
  EXPECT_EQ(decoder.feed(GetParam().bytes), GetParam().events);
  EXPECT_TRUE(decoder.timeout().empty());
}

// Reads split at every byte must give the same events: a terminal's write can
// reach us in any number of pieces.
TEST_P(DecodeTable, ByteByByte) {
  // Each feed sees a one-byte view of the loop variable; the events of all feeds are joined in
  // order. This run does not call timeout().
  InputDecoder decoder;
  std::vector<Event> events;
  for (char c : GetParam().bytes) {
    auto more = decoder.feed(std::string_view(&c, 1));
    events.insert(events.end(), more.begin(), more.end());
  }
  EXPECT_EQ(events, GetParam().events);
}

// Two reads, cut at every position, give the events of the whole.
TEST_P(DecodeTable, EverySplitInTwo) {
  const std::string& bytes = GetParam().bytes;
  // The cut runs from 0 up to and including the size, so an empty first read and an empty second
  // read are both tried; each cut starts from a fresh decoder.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    InputDecoder decoder;
    std::vector<Event> events = decoder.feed(std::string_view(bytes).substr(0, cut));
    auto more = decoder.feed(std::string_view(bytes).substr(cut));
    events.insert(events.end(), more.begin(), more.end());
    // ASSERT stops the row at its first failing cut, so a long input reports one cut instead of
    // hundreds.
    ASSERT_EQ(events, GetParam().events) << "cut at " << cut;
  }
}

// The row's name becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(InputDecoder, DecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the timeout has settled the Esc, "[A" is read anew as two plain characters rather than as
// the Up key.
TEST(InputDecoder, LoneEscapeWaitsThenIsTheEscapeKey) {
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.timeout(), std::vector<Event>{key(KeyCode::escape)});
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(decoder.feed("[A"), (std::vector<Event>{char_key(U'['), char_key(U'A')}));
}

TEST(InputDecoder, TimeoutSettlesWhatWasHeldBack) {
  struct Case {
    std::string held;
    std::vector<Event> events;
  };
  // Esc with one character becomes that character with Alt; an unfinished sequence with parameters
  // and a cut character give no event. The "x" fed afterwards shows that nothing stays held.
  const Case cases[] = {
      {"\x1b[", {char_key(U'[', kAlt)}},
      {"\x1bO", {char_key(U'O', kAlt)}},
      {"\x1b[1;5", {}},
      {"\xe4\xb8", {}},
  };
  for (const auto& c : cases) {
    InputDecoder decoder;
    EXPECT_TRUE(decoder.feed(c.held).empty()) << c.held;
    EXPECT_EQ(decoder.timeout(), c.events) << c.held;
    EXPECT_EQ(decoder.feed("x"), std::vector<Event>{char_key(U'x')}) << c.held;
  }
}

// A control sequence whose parameters have begun comes from the terminal,
// not from keys, so it waits longer for its end than a lone Esc does.
TEST(InputDecoder, ASequenceWithParametersWaitsLongerForItsEnd) {
  struct Case {
    std::string held;
    std::optional<std::chrono::milliseconds> wait;
  };
  // Each case uses a fresh decoder; "a\x1b[0" shows that a key already decoded earlier in the read
  // does not change the wait for what is held.
  const Case cases[] = {
      {"", std::nullopt},
      // What a key may send alone (Esc, Alt with a character), or a
      // character cut by the read.
      {"\x1b", kEscapeWait},
      {"\x1b[", kEscapeWait},
      {"\x1bO", kEscapeWait},
      {"\xe4\xb8", kEscapeWait},
      // Parameters: a status answer, a key with modifiers, a mouse report.
      {"\x1b[0", kSequenceWait},
      {"\x1b[1;5", kSequenceWait},
      {"\x1b[<0;12", kSequenceWait},
      {"a\x1b[0", kSequenceWait},
  };
  for (const auto& c : cases) {
    InputDecoder decoder;
    (void)decoder.feed(c.held);
    // wait() is compared as an optional, so the empty case checks that nothing pending means no
    // wait at all, not a zero wait.
    EXPECT_EQ(decoder.wait(), c.wait) << c.held;
  }
}

// The read is cut inside the first colour component; the timeout must leave the string held, and
// the rest still completes it and gives the event, followed by 'k' as a key.
TEST(InputDecoder, ReplyStillArrivingSurvivesTimeout) {
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b]11;rgb:00").empty());
  EXPECT_TRUE(decoder.timeout().empty());
  EXPECT_EQ(decoder.feed("00/0000/0000\x1b\\k"), (std::vector<Event>{BackgroundColorEvent{}, char_key(U'k')}));
}

// Every string sequence (OSC, DCS, APC, PM, SOS) is held across a timeout
// alike: its rest is never read as typed keys.
TEST(InputDecoder, EveryStringSequenceSurvivesTimeout) {
  // Each string ends with Esc '\\'; the 'k' after it decodes as a key, which shows that the string
  // ended exactly there.
  for (const char starter : {']', 'P', '_', '^', 'X'}) {
    InputDecoder decoder;
    EXPECT_TRUE(decoder.feed(std::string("\x1b") + starter + "ab").empty()) << starter;
    EXPECT_TRUE(decoder.timeout().empty()) << starter;
    EXPECT_EQ(decoder.feed("cd\x1b\\k"), std::vector<Event>{char_key(U'k')}) << starter;
  }
}

// Esc at the end of the first read and "[20" in the second stay inside the paste; pending() is
// false during a paste, and the timeout that is called anyway still gives nothing.
TEST(InputDecoder, PasteWaitsForItsEndAcrossTimeouts) {
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[200~one\x1b").empty());
  EXPECT_FALSE(decoder.pending());
  EXPECT_TRUE(decoder.timeout().empty());
  EXPECT_TRUE(decoder.feed("[20").empty());
  EXPECT_EQ(decoder.feed("1~"), std::vector<Event>{PasteEvent{"one"}});
}

// Junk is never held: whatever its length, the sequence ends at its final
// byte, or at the pause after it when none comes.
TEST(InputDecoder, EndlessJunkSequenceIsDropped) {
  // Without a timeout, the junk runs through 100 ones and 100,000 twos until its final byte 'q',
  // which is dropped with it; only 'r' then decodes.
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[" + std::string(100, '1')).empty());
  EXPECT_TRUE(decoder.feed(std::string(100'000, '2')).empty());
  EXPECT_TRUE(decoder.feed("q").empty());
  EXPECT_EQ(decoder.feed("r"), std::vector<Event>{char_key(U'r')});

  EXPECT_TRUE(decoder.feed("\x1b[" + std::string(100, '1')).empty());
  // pending() is true while a control sequence is being dropped even though nothing is buffered,
  // so the reader still calls timeout(), which ends the drop and lets 'q' decode this time.
  EXPECT_TRUE(decoder.pending());
  EXPECT_TRUE(decoder.timeout().empty());
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(decoder.feed("q"), std::vector<Event>{char_key(U'q')});
}

}  // namespace
}  // namespace vesk::terminal
