/*
 * Checks the sequence's Base64 payload for texts of zero to five bytes and for raw control bytes.
 * It also checks that a virtual terminal fed the sequence shows no change.
 */
#include "terminal/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "terminal/test_vterm.hpp"

namespace vesk::terminal {
namespace {

TEST(Clipboard, SequenceCarriesTheTextInBase64) {
  const struct {
    std::string text;
    std::string payload;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"hello", "aGVsbG8="},
      {std::string("\x1b]0;x\x07\xff\x00", 8), "G10wO3gH/wA="},
  };
  // Every case expects the fixed prefix, the payload and a BEL; the empty text gives an empty
  // payload.
  for (const auto& c : cases) EXPECT_EQ(clipboard_sequence(c.text), "\x1b]52;c;" + c.payload + "\a") << c.text;
}

TEST(Clipboard, HostileTextChangesNothingOnScreen) {
  MemoryBackend backend(Size{10, 2});
  ASSERT_TRUE(copy_to_clipboard(backend, "\x1b[2J\x1b]0;title\x07\x1b[HXY\r\nZ"));
  testing::VtermScreen vt(Size{10, 2});
  vt.feed("ab");
  // After the sequence, the screen still shows "ab" with the cursor at column 2, so nothing inside
  // the encoded text acted on the terminal.
  vt.feed(backend.written());
  EXPECT_EQ(vt.dump(), "|ab        |\n|          |\n");
  EXPECT_EQ(vt.cursor(), (Position{2, 0}));
}

}  // namespace
}  // namespace vesk::terminal
