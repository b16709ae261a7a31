/*
 * Tests filter parsing and its fallback, target matching, the colour choice, the line layout, the
 * log file's modes and append-only opening, the installed logger's filtering (including loggers
 * handed out before install), and the start-up trace's elapsed-time text.
 */
#include "support/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "tests/support/temp_dir.hpp"

namespace vesk::support {
namespace {

using logging::Directive;
using logging::Filter;
using logging::Level;

// One parse case: the expected (target, level) pairs in order, an empty target standing for the
// every-target directive.
struct FilterCase {
  std::string text;
  std::optional<std::vector<std::pair<std::string, Level>>> directives;  // none: refused
};

TEST(LogFilter, ReadsDirectivesOrRefusesTheWholeText) {
  using D = std::vector<std::pair<std::string, Level>>;
  // Cases cover the empty text, level letter case, a bare target meaning trace, spaces and empty
  // pieces being skipped, and refusals for an unknown level, an empty target, a space or brackets
  // in a target, and a second '='.
  const std::vector<FilterCase> cases = {
      {"", D{}},
      {"debug", D{{"", Level::debug}}},
      {"WARN", D{{"", Level::warn}}},
      {"debug,vesk_core=trace", D{{"", Level::debug}, {"vesk_core", Level::trace}}},
      {"vesk_core", D{{"vesk_core", Level::trace}}},
      {"vesk_core::turn=Off", D{{"vesk_core::turn", Level::off}}},
      {" info , vesk_tui=error ,,", D{{"", Level::info}, {"vesk_tui", Level::error}}},
      {"debug,vesk_core=loud", std::nullopt},
      {"=debug", std::nullopt},
      {"vesk core=debug", std::nullopt},
      {"vesk_core[turn]=debug", std::nullopt},
      {"a=b=c", std::nullopt},
  };
  for (const auto& c : cases) {
    auto filter = logging::parse_filter(c.text);
    // Presence is checked first so a refused text is never compared; the streamed text names the
    // failing case.
    ASSERT_EQ(filter.has_value(), c.directives.has_value()) << c.text;
    if (!filter) continue;
    D got;
    // Directives are flattened to pairs so the whole ordered list compares in one assertion.
    for (const Directive& d : filter->directives) got.emplace_back(d.target, d.level);
    EXPECT_EQ(got, *c.directives) << c.text;
  }
}

TEST(LogFilter, UnsetOrUnreadableFallsBackToWarn) {
  // Unset, unparsable and not-UTF-8 values each end as the single every-target warn directive; the
  // third value holds a byte that is not valid UTF-8.
  for (const char* value : {static_cast<const char*>(nullptr), "debug,vesk_core=loud", "debug\xff"}) {
    Filter filter = logging::filter_from_env(value);
    ASSERT_EQ(filter.directives.size(), 1u);
    EXPECT_EQ(filter.directives[0].target, "");
    EXPECT_EQ(filter.directives[0].level, Level::warn);
  }
  // A set but empty value is not the fallback: it parses to no directives, so nothing logs.
  EXPECT_TRUE(logging::filter_from_env("").directives.empty());
}

TEST(LogFilter, TheMostSpecificTargetDecides) {
  Filter filter = *logging::parse_filter("debug,vesk_core=trace,vesk_core::turn=error");
  EXPECT_EQ(filter.level_for("vesk_core"), Level::trace);
  // "vesk_core::rollout" has no directive of its own, so the nearest covering one,
  // "vesk_core=trace", decides.
  EXPECT_EQ(filter.level_for("vesk_core::rollout"), Level::trace);
  EXPECT_EQ(filter.level_for("vesk_core::turn"), Level::error);
  // Sharing leading letters is not coverage: "vesk_core_extra" is not below "vesk_core", so the
  // every-target debug applies.
  EXPECT_EQ(filter.level_for("vesk_core_extra"), Level::debug);
  EXPECT_EQ(filter.level_for("vesk_tui"), Level::debug);

  Filter warn = Filter::fallback();
  EXPECT_FALSE(warn.enabled("anything", Level::info));
  EXPECT_TRUE(warn.enabled("anything", Level::warn));
  EXPECT_TRUE(warn.enabled("anything", Level::error));

  // Without directives, or with only a targeted one, an uncovered target logs nothing even at
  // error.
  Filter none = *logging::parse_filter("");
  EXPECT_FALSE(none.enabled("anything", Level::error));
  Filter only = *logging::parse_filter("vesk_cli=info");
  EXPECT_TRUE(only.enabled("vesk_cli", Level::info));
  EXPECT_FALSE(only.enabled("vesk_core", Level::error));
}

TEST(LogColour, OffOnlyForANonEmptyNoColor) {
  // Only a non-empty UTF-8 value turns colour off; unset, empty and not-UTF-8 values keep it on.
  EXPECT_TRUE(logging::colour_from_env(nullptr));
  EXPECT_TRUE(logging::colour_from_env(""));
  EXPECT_TRUE(logging::colour_from_env("\xff"));
  EXPECT_FALSE(logging::colour_from_env("1"));
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  // 12345 microseconds past the second shows as the six fraction digits ".012345".
  const sys_time<microseconds> t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} +
                                   microseconds{12345};
  // Labels are right-aligned in five characters, so INFO and WARN gain one leading space.
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
      {Level::warn, " WARN"},  {Level::error, "ERROR"},
  };
  for (const auto& [level, label] : cases) {
    EXPECT_EQ(logging::format_line(t, level, "vesk_core::turn", "model call failed status=503", false),
              "2024-03-05T07:08:09.012345Z " + label + " vesk_core::turn: model call failed status=503\n");
  }
  // With colour the time, the padded level and the target each sit between a colour code and a
  // reset; the colon and message stay plain.
  EXPECT_EQ(logging::format_line(t, Level::warn, "t", "m", true),
            "\x1b[2m2024-03-05T07:08:09.012345Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m: m\n");
}

// Fixture over a fresh temporary directory; the LogFile and Logger aliases below reuse it.
class LogDir : public ::testing::Test {
 protected:

  // lstat reports a symlink's own mode, not its target's; 0 stands for a missing path, and only
  // permission bits are kept.
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test_support::TempDir tmp_{"vesk-logging"};
  std::filesystem::path dir_ = tmp_.path();
};

using LogFile = LogDir;

// Each handle is scoped so the file is closed before checking; the second open must append after
// "one\n", not truncate.
TEST_F(LogFile, CreatedPrivateAndNeverTruncated) {
  const auto home = dir_ / "home";
  {
    auto file = logging::open_log_file(home);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->append("one\n").has_value());
  }
  // The missing home and its log directory are both created 0700, the file 0600.
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "log"), 0700u);
  EXPECT_EQ(mode_of(home / "log" / "vesk.log"), 0600u);
  {
    auto again = logging::open_log_file(home);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->append("two\n").has_value());
  }
  EXPECT_EQ(read(home / "log" / "vesk.log"), "one\ntwo\n");
}

TEST_F(LogFile, AFileWhereTheDirectoryShouldBeIsAnError) {
  // A regular file named "log" stands where the directory must be created, so opening fails.
  std::ofstream(dir_ / "log") << "not a directory";
  EXPECT_FALSE(logging::open_log_file(dir_).has_value());
}

TEST_F(LogFile, ASymlinkedLogIsNotFollowed) {
  std::filesystem::create_directory(dir_ / "log");
  // A dangling symlink: following it would create "elsewhere", which the last check rules out.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "log" / "vesk.log");
  EXPECT_FALSE(logging::open_log_file(dir_).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

using Logger = LogDir;

TEST_F(Logger, WritesFilteredLinesToTheFile) {
  // Taken before install to show an earlier logger still picks up the installed filter and writer.
  auto early = logging::logger("vesk_early");  // handed out before install
  auto file = logging::open_log_file(dir_);
  ASSERT_TRUE(file.has_value());
  logging::install(*logging::parse_filter("info,vesk_quiet=error"), logging::Writer::file(std::move(*file)));

  early->info("made {} early", 1);
  auto log = logging::logger("vesk_x");
  // The same target yields the same shared logger.
  EXPECT_EQ(log, logging::logger("vesk_x"));
  // debug is below the every-target info, and vesk_quiet's warn is below its error, so neither
  // reaches the file.
  log->debug("not shown");
  log->warn("careful {}", "there");
  logging::logger("vesk_quiet")->warn("not shown either");

  const std::string text = read(dir_ / "log" / "vesk.log");
  // Pins both lines in order with any timestamp of the right shape; the two spaces before INFO and
  // WARN are the separator plus the pad.
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO vesk_early: made 1 early\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN vesk_x: careful there\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // A writer that discards turns everything off.
  logging::install(Filter::fallback(), logging::Writer());
  // Once the discarding writer is installed, even an error from an existing logger adds nothing.
  log->error("gone");
  EXPECT_EQ(read(dir_ / "log" / "vesk.log"), text);
}

TEST(StartupTrace, ElapsedTimeUsesTheLargestWholeUnit) {
  using namespace std::chrono;
  // Shows trailing zeros dropped ("1.5s"), all nine fraction digits kept when the last is
  // non-zero, the 999ns/1µs boundary, and a negative duration as "0ns".
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(1'500'000'000), "1.5s"},   {nanoseconds(12'345'678), "12.345678ms"},
      {nanoseconds(250'000), "250µs"},        {nanoseconds(0), "0ns"},
      {nanoseconds(999), "999ns"},            {nanoseconds(1'000), "1µs"},
      {nanoseconds(1'000'000'001), "1.000000001s"}, {nanoseconds(-5), "0ns"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(startup_trace::format_elapsed(elapsed), text);
}

TEST(StartupTrace, LinePadsTheTimeToSevenCharacters) {
  using namespace std::chrono;
  // The elapsed text is right-aligned in seven characters; "12.345678ms" is longer, so it pushes
  // the label along uncut.
  EXPECT_EQ(startup_trace::line(nanoseconds(250'000), "cli parsed"), "[startup]   250µs cli parsed\n");
  EXPECT_EQ(startup_trace::line(nanoseconds(0), "x"), "[startup]     0ns x\n");
  EXPECT_EQ(startup_trace::line(nanoseconds(12'345'678), "config loaded"), "[startup] 12.345678ms config loaded\n");
}

}  // namespace
}  // namespace vesk::support
