#include "terminal/screen.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/diff_writer.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/test_vterm.hpp"

namespace vesk::terminal {
namespace {

using testing::VtermScreen;
using testing::without_dim;

// Every cell the emulator shows equals the frame's (dim aside, which the
// emulator does not keep); continuation cells only need to be continuations.
::testing::AssertionResult shows(const VtermScreen& vt, const Buffer& frame) {
  for (std::uint16_t row = 0; row < frame.size().rows; ++row) {
    for (std::uint16_t column = 0; column < frame.size().columns; ++column) {
      const Cell want = without_dim(frame.at(column, row));
      const Cell got = vt.at(column, row);
      if (want.width == 0 ? got.width != 0 : got != want) {
        return ::testing::AssertionFailure() << "cell " << column << "," << row << " shows '" << got.symbol
                                             << "' width " << int{got.width} << " attrs " << int{got.style.attrs}
                                             << ", the frame has '" << want.symbol << "' width "
                                             << int{want.width} << " attrs " << int{want.style.attrs} << "\n"
                                             << vt.dump();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

Style sty(Color fg, Color bg = {}, std::uint8_t attrs = 0) { return Style{fg, bg, attrs}; }
Style attrs_only(std::uint8_t attrs) { return Style{{}, {}, attrs}; }

const std::vector<std::string> kPieces = {
    "a", "b", "xyz", " ", "é", "e\xcc\x81", "中", "日本", "\xcc\x81", "\x07", "\x1b[2J", "ab中c",
};

const std::vector<Color> kColors = {colors::kDefault, colors::kRed,      colors::kCyan,           colors::kDarkGray,
                                    Color::indexed(200), Color::rgb(1, 2, 3), Color::rgb(250, 128, 0)};

Style random_style(std::mt19937& rng) {
  Style s;
  s.fg = kColors[rng() % kColors.size()];
  s.bg = kColors[rng() % kColors.size()];
  s.attrs = static_cast<std::uint8_t>(rng() % 64);
  return s;
}

// Frames drawn at random (styles, wide and combining characters, control
// characters, resizes) leave the emulator's screen equal to each frame.
TEST(Screen, RandomFramesShowExactlyAsDrawn) {
  std::mt19937 rng(20240917);
  for (int run = 0; run < 20; ++run) {
    Size size{static_cast<std::uint16_t>(6 + rng() % 12), static_cast<std::uint16_t>(2 + rng() % 5)};
    auto backend = std::make_shared<MemoryBackend>(size);
    Screen screen(backend, size);
    VtermScreen vt(size);
    for (int frame_number = 0; frame_number < 25; ++frame_number) {
      if (rng() % 10 == 0) {
        size = Size{static_cast<std::uint16_t>(4 + rng() % 14), static_cast<std::uint16_t>(1 + rng() % 6)};
        backend->set_size(size);
        vt.resize(size);
        ASSERT_TRUE(screen.autoresize());
      }
      // Keep most of the last frame, as a real interface does, so the
      // diff has both changed and unchanged cells to deal with.
      Buffer& frame = screen.frame();
      const int writes = static_cast<int>(rng() % 12);
      for (int w = 0; w < writes; ++w) {
        const Position at{static_cast<std::uint16_t>(rng() % size.columns),
                          static_cast<std::uint16_t>(rng() % size.rows)};
        std::string text;
        for (int p = static_cast<int>(rng() % 4); p >= 0; --p) text += kPieces[rng() % kPieces.size()];
        frame.set_text(at, text, random_style(rng));
      }
      Buffer drawn = frame;
      std::optional<Position> cursor;
      if (rng() % 2 == 0) cursor = Position{static_cast<std::uint16_t>(rng() % size.columns), 0};
      ASSERT_TRUE(screen.present(cursor));
      vt.feed(backend->take_written());
      ASSERT_TRUE(shows(vt, drawn)) << "run " << run << " frame " << frame_number;
      EXPECT_EQ(vt.cursor_visible(), cursor.has_value());
      if (cursor) {
        EXPECT_EQ(vt.cursor(), *cursor);
      }
      // The next frame starts from what is on screen, changed in a few places.
      frame = drawn;
    }
  }
}

// The cases the random frames meet only by chance, each a first frame and
// a second drawn over it: what the emulator shows equals each frame.
TEST(Screen, WideCharactersAtTheEdgeAndHalfOverwrittenShowAsDrawn) {
  struct Put {
    std::uint16_t column;
    std::uint16_t row;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Put> first;
    std::vector<Put> second;
  };
  const std::vector<Case> cases = {
      {"wide in the last column", {{9, 0, "中"}, {8, 1, "中"}}, {{9, 1, "x"}}},
      {"right half overwritten", {{0, 0, "中日本"}}, {{1, 0, "x"}}},
      {"left half overwritten", {{0, 0, "中日本"}}, {{2, 0, "y"}}},
      {"wide over two narrow", {{0, 0, "abcdef"}}, {{1, 0, "中"}}},
      {"wide over the halves of two wide", {{0, 0, "中日本"}}, {{1, 0, "本"}}},
      {"combining marks beside CJK", {{0, 0, "e\xcc\x81中\xcc\x81" "a"}}, {{3, 0, "日"}}},
      {"narrow over a wide at the edge", {{8, 0, "中"}}, {{8, 0, "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Size size{10, 2};
    auto backend = std::make_shared<MemoryBackend>(size);
    Screen screen(backend, size);
    VtermScreen vt(size);
    for (const auto* puts : {&c.first, &c.second}) {
      for (const Put& put : *puts) screen.frame().set_text({put.column, put.row}, put.text, {});
      const Buffer drawn = screen.frame();
      ASSERT_TRUE(screen.present(std::nullopt));
      vt.feed(backend->take_written());
      ASSERT_TRUE(shows(vt, drawn));
      screen.frame() = drawn;
    }
  }
}

TEST(Screen, OneChangedCellSendsOnlyThatCell) {
  const Size size{80, 24};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  for (std::uint16_t row = 0; row < size.rows; ++row) {
    screen.frame().set_text({0, row}, std::string(80, 'x'), sty(colors::kGreen));
  }
  ASSERT_TRUE(screen.present(std::nullopt));
  backend->take_written();
  for (std::uint16_t row = 0; row < size.rows; ++row) {
    screen.frame().set_text({0, row}, std::string(80, 'x'), sty(colors::kGreen));
  }
  screen.frame().set_text({4, 2}, "y", sty(colors::kGreen));
  ASSERT_TRUE(screen.present(std::nullopt));
  EXPECT_EQ(backend->written(), "\x1b[3;5H\x1b[32my\x1b[39m");
}

TEST(Screen, UnchangedFrameSendsNothing) {
  const Size size{10, 2};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  screen.frame().set_text({0, 0}, "same", {});
  ASSERT_TRUE(screen.present(Position{4, 0}));
  backend->take_written();
  screen.frame().set_text({0, 0}, "same", {});
  ASSERT_TRUE(screen.present(Position{4, 0}));
  EXPECT_EQ(backend->written(), "\x1b[1;5H");
}

TEST(Screen, FailedWriteRepaintsEverythingNextTime) {
  const Size size{6, 1};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  screen.frame().set_text({0, 0}, "abc", {});
  backend->fail_next_write(TerminalError{TerminalError::Kind::io, "broken"});
  EXPECT_FALSE(screen.present(std::nullopt));
  screen.frame().set_text({0, 0}, "abc", {});
  ASSERT_TRUE(screen.present(std::nullopt));
  VtermScreen vt(size);
  vt.feed("garbage");
  vt.feed(backend->written());
  Buffer want(size);
  want.set_text({0, 0}, "abc", {});
  EXPECT_TRUE(shows(vt, want));
}

// A terminal that has answered a status query is not written to again until
// it has answered every query sent: frames drawn meanwhile are held back,
// and the one after the answer brings it straight to the newest frame. One
// that never answered, or stopped answering for too long, is written to.
TEST(Screen, PacingHoldsFramesBackUntilTheTerminalCatchesUp) {
  const Size size{10, 1};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  screen.pace_writes(true);
  VtermScreen vt(size);
  const Screen::Instant t0{};
  auto draw = [&](std::string_view text, Screen::Instant at) {
    screen.frame().set_text({0, 0}, text, {});
    EXPECT_TRUE(screen.present(std::nullopt, at));
    const std::string written = backend->take_written();
    vt.feed(written);
    return written;
  };
  // Not yet known to answer: every frame goes out, each with its query.
  EXPECT_TRUE(draw("one", t0).ends_with("\x1b[5n"));
  EXPECT_FALSE(draw("two", t0).empty());
  EXPECT_FALSE(screen.acknowledge(t0));  // "one" is read; "two" is not yet
  EXPECT_EQ(draw("three", t0 + std::chrono::milliseconds(10)), "");
  EXPECT_EQ(draw("four", t0 + std::chrono::milliseconds(20)), "");
  EXPECT_TRUE(screen.held_until().has_value());
  EXPECT_TRUE(screen.acknowledge(t0 + std::chrono::milliseconds(30)));  // caught up: draw the held frame
  EXPECT_FALSE(draw("five", t0 + std::chrono::milliseconds(40)).empty());
  Buffer want(size);
  want.set_text({0, 0}, "five", {});
  EXPECT_TRUE(shows(vt, want));
  // No answer for longer than the patience: written all the same.
  EXPECT_EQ(draw("six", t0 + std::chrono::milliseconds(50)), "");
  EXPECT_EQ(screen.held_until(), t0 + std::chrono::milliseconds(40) + kPacingPatience);
  EXPECT_FALSE(draw("seven", t0 + std::chrono::milliseconds(40) + kPacingPatience).empty());
  EXPECT_FALSE(screen.held_until().has_value());
}

// Once the patience runs out the answers still owed count as lost: one
// answer that never comes, or a terminal that answers nothing for a while
// (detached, then attached again), delays one frame, and the first answer
// after it lets the next frame go out at once.
TEST(Screen, OwedAnswersCountAsLostOnceThePatienceRunsOut) {
  const Size size{10, 1};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  screen.pace_writes(true);
  Screen::Instant now{};
  auto draw = [&](std::string_view text) {
    screen.frame().set_text({0, 0}, text, {});
    EXPECT_TRUE(screen.present(std::nullopt, now));
    return !backend->take_written().empty();
  };
  const auto later = [&](std::chrono::milliseconds by) { now += by; };
  EXPECT_TRUE(draw("one"));
  EXPECT_FALSE(screen.acknowledge(now));
  EXPECT_TRUE(draw("two"));  // its answer is lost
  later(std::chrono::milliseconds(10));
  EXPECT_FALSE(draw("three"));
  later(kPacingPatience);
  EXPECT_TRUE(draw("three"));
  later(std::chrono::milliseconds(10));
  EXPECT_FALSE(screen.acknowledge(now));  // the answer to "three"
  EXPECT_TRUE(draw("four"));
  EXPECT_FALSE(screen.acknowledge(now));

  // Ten seconds without answers: a frame each time the patience runs out.
  for (int i = 0; i < 4; ++i) {
    later(std::chrono::milliseconds(10));
    EXPECT_TRUE(draw(i % 2 == 0 ? "five" : "six") == (i == 0)) << i;
    later(kPacingPatience);
    EXPECT_TRUE(draw("seven")) << i;
  }
  // Answering again: the first answer brings the next frame straight away.
  screen.resize(size);
  later(std::chrono::milliseconds(10));
  EXPECT_FALSE(draw("eight"));
  EXPECT_TRUE(screen.acknowledge(now));
  EXPECT_TRUE(draw("nine"));
  EXPECT_EQ(screen.unanswered(), 1u);
}

// Before the terminal is given away the answers owed are waited for while
// they may still come: after the last write or answer for as long as the
// patience, and, from a terminal that never answered, only until the
// patience after its first query.
TEST(Screen, AnswersAreDueUntilThePatienceRunsOut) {
  const Size size{10, 1};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  screen.pace_writes(true);
  const Screen::Instant t0{};
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  EXPECT_EQ(screen.answers_due_until(), std::nullopt);
  EXPECT_TRUE(screen.present(std::nullopt, t0));
  EXPECT_EQ(screen.answers_due_until(), t0 + kPacingPatience);
  screen.frame().set_text({0, 0}, "a", {});
  EXPECT_TRUE(screen.present(std::nullopt, t0 + ms(100)));  // never answered: counted from the first query
  EXPECT_EQ(screen.answers_due_until(), t0 + kPacingPatience);
  EXPECT_FALSE(screen.acknowledge(t0 + ms(200)));
  EXPECT_EQ(screen.answers_due_until(), t0 + ms(200) + kPacingPatience);
  EXPECT_FALSE(screen.acknowledge(t0 + ms(300)));
  EXPECT_EQ(screen.answers_due_until(), std::nullopt);
}

// Terminals count a cluster of several code points differently (tmux 3.3a
// gives a skin-toned emoji four cells, a joined family two and drops its
// last member): after one, the cursor is placed again where the frame's next
// cell is and the rest of the row is written, so the text beside it stays in
// its place whatever the terminal made of the cluster.
TEST(DiffWriter, TheCursorIsPlacedAgainAfterAClusterOfSeveralCodePoints) {
  struct Case {
    std::string before;
    std::string cluster;
    std::string after;
  };
  const Case cases[] = {
      // 👍🏽, 👨‍👩‍👧‍👦 and 👩🏿‍💻: an emoji with a skin tone, joined ones.
      {"thumbs ", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", " ok"},
      {"", "\xf0\x9f\x91\xa8\u200d\xf0\x9f\x91\xa9\u200d\xf0\x9f\x91\xa7\u200d\xf0\x9f\x91\xa6", " ok"},
      {"", "\xf0\x9f\x91\xa9\xf0\x9f\x8f\xbf\u200d\xf0\x9f\x92\xbb", " end."},
      // 🇩🇪, and a letter with a combining accent.
      {"flag ", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", " ok"},
      {"caf", "e\xcc\x81", " ok"},
  };
  const Size size{20, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.cluster + c.after);
    Buffer frame(size);
    frame.set_text({0, 1}, c.before + c.cluster + c.after, {});
    std::string out;
    write_diff(Buffer(size), frame, out);
    const auto column = static_cast<std::uint16_t>(display_width(c.before + c.cluster));
    std::string placed;
    write_cursor_move({column, 1}, placed);
    EXPECT_NE(out.find(c.cluster + placed + c.after), std::string::npos) << out;

    // Whatever width the emulator gives the cluster, the text after it
    // lands where the frame has it.
    VtermScreen vt(size);
    vt.feed(out);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(vt.at(static_cast<std::uint16_t>(column + i), 1).symbol, std::string(1, c.after[i])) << vt.dump();
    }
  }
}

// A single code point is not placed again: nothing to disagree on.
TEST(DiffWriter, PlainTextIsWrittenOnWithoutPlacing) {
  Buffer frame({20, 1});
  frame.set_text({0, 0}, "a\xe4\xb8\xad\xf0\x9f\x98\x80 ok", {});  // a中😀 ok
  std::string out;
  write_diff(Buffer({20, 1}), frame, out);
  EXPECT_EQ(out, "\x1b[Ha\xe4\xb8\xad\xf0\x9f\x98\x80\x1b[Cok");
}

TEST(StyleChange, WritesOnlyWhatDiffers) {
  struct Case {
    Style from, to;
    std::string bytes;
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{}, attrs_only(attr::kBold | attr::kDim), "\x1b[1;2m"},
      {attrs_only(attr::kBold | attr::kDim), attrs_only(attr::kBold), "\x1b[0;1m"},
      {sty(colors::kRed, {}, attr::kDim), sty(colors::kRed), "\x1b[0;31m"},
      {sty(colors::kRed), sty(colors::kRed, colors::kDarkGray), "\x1b[100m"},
      {sty(colors::kRed), sty(Color::rgb(1, 2, 3)), "\x1b[38;2;1;2;3m"},
      {sty({}, Color::indexed(17)), {}, "\x1b[49m"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_style_change(c.from, c.to, out);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Buffer, ControlCharactersBecomeVisibleStandIns) {
  Buffer buffer({8, 1});
  EXPECT_EQ(buffer.set_text({0, 0}, "a\x1b[2J\x7f\xc2\x9b", {}), 7);
  EXPECT_EQ(buffer.at(1, 0).symbol, "\xe2\x90\x9b");  // the picture of ESC
  EXPECT_EQ(buffer.at(5, 0).symbol, "\xe2\x90\xa1");  // of DEL
  EXPECT_EQ(buffer.at(6, 0).symbol, "\xef\xbf\xbd");  // C1 has none
}

TEST(Buffer, WideCharactersStayWhole) {
  Buffer buffer({5, 1});
  EXPECT_EQ(buffer.set_text({0, 0}, "中日本", {}), 4);  // the third does not fit
  EXPECT_EQ(buffer.at(4, 0).symbol, " ");
  buffer.set_text({1, 0}, "x", {});  // over the right half of 中
  EXPECT_EQ(buffer.at(0, 0).symbol, " ");
  EXPECT_EQ(buffer.at(1, 0).symbol, "x");
  EXPECT_EQ(buffer.at(2, 0).symbol, "日");
  buffer.set_text({2, 0}, "y", {});  // over the left half of 日
  EXPECT_EQ(buffer.at(3, 0).symbol, " ");
  EXPECT_EQ(buffer.at(3, 0).width, 1);
}

// The cells each cluster takes are the cells a terminal advances over when it
// draws it: a flag is one cell for each of its two regional indicators, a
// zero-width format character standing alone takes none and is not drawn.
TEST(Graphemes, ClustersAndWidths) {
  struct Case {
    const char* text;
    std::vector<Grapheme> clusters;
    std::size_t width;
  };
  const Case cases[] = {
      {"e\xcc\x81x", {{"e\xcc\x81", 1}, {"x", 1}}, 2},
      {"\xcc\x81", {{" \xcc\x81", 1}}, 1},  // a mark with nothing before it gets a cell of its own
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", {{"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2}}, 2},  // 🇩🇪
      {"\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5\xf0\x9f\x87\xba",  // 🇯🇵 and a lone indicator
       {{"\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 2}, {"\xf0\x9f\x87\xba", 1}},
       3},
      {"zero\u200bwidth",
       {{"z", 1}, {"e", 1}, {"r", 1}, {"o", 1}, {"w", 1}, {"i", 1}, {"d", 1}, {"t", 1}, {"h", 1}},
       9},
      {"a\u2060b\ufeff", {{"a", 1}, {"b", 1}}, 2},
      {"\ufeffa", {{"a", 1}}, 1},
      {"a中\t\xff", {{"a", 1}, {"中", 2}, {"\u2409", 1}, {"\ufffd", 1}}, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemes(c.text), c.clusters) << c.text;
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
    std::size_t cells = 0;
    for (const auto& span : cluster_spans(c.text)) cells += span.width;
    EXPECT_EQ(cells, c.width) << c.text;
  }
}

}  // namespace
}  // namespace vesk::terminal
