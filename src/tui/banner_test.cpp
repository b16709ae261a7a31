/*
 * Tests the banner helpers: the three lines with and without their optional parts, styled pieces,
 * tilde, precise_duration, number_before and shortstat parsing. It then runs working_tree_diff
 * against real repositories. The BannerGit fixture makes a temporary directory and runs shell
 * commands in it through std::system. It discards their output and reports only whether they
 * exited with status 0.
 */
#include "tui/banner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tui/banner_diff.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tui::banner {
namespace {

using namespace std::chrono_literals;

TEST(Banner, LinesWithAndWithoutOptionalParts) {
  auto bare = startup("/srv/app", std::nullopt, std::nullopt, 0, 0);
  ASSERT_EQ(bare.size(), 3u);
  // With no time, counts, tools or skills, the first line ends at the version and the third line
  // is only the directory.
  EXPECT_EQ(bare[0], " ▗▄▄▖  vesk v" VESK_VERSION);
  EXPECT_EQ(bare[1], "\x1b[96m▐▘\x1b[95m◕‿◕\x1b[96m▘\x1b[0m any model, one workflow");
  EXPECT_EQ(bare[2], "▝▀▀▀▘  /srv/app");

  auto full = startup("/srv/app", 231456789ns, DiffCounts{12, 3}, 9, 2);
  EXPECT_EQ(full[0], " ▗▄▄▖  vesk v" VESK_VERSION " \x1b[92m231.456789ms\x1b[0m");
  // The counts follow the directory, then tools and then skills, each part two spaces apart.
  EXPECT_EQ(full[2], "▝▀▀▀▘  /srv/app  +12 -3  Tools (9)  Skills (2)");
  EXPECT_EQ(startup("/srv/app", std::nullopt, std::nullopt, 5, 0)[2], "▝▀▀▀▘  /srv/app  Tools (5)");
}

TEST(Banner, StyledPiecesTurnOnlyTheBannerColoursIntoStyles) {
  const terminal::Style gray{terminal::colors::kDarkGray, {}, 0};
  auto pieces = styled(startup("/w", 2s, std::nullopt, 0, 0)[0], gray);
  // The reset ends the line with nothing after it, so the green "2s" is the last piece.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].first, " ▗▄▄▖  vesk v" VESK_VERSION " ");
  EXPECT_EQ(pieces[0].second, gray);
  EXPECT_EQ(pieces[1].first, "2s");
  EXPECT_EQ(pieces[1].second.fg, terminal::Color::indexed(10));
  auto face = styled(startup("/w", std::nullopt, std::nullopt, 0, 0)[1], gray);
  // The face line splits into cyan "▐▘", magenta "◕‿◕", cyan "▘" and the text after the reset.
  ASSERT_EQ(face.size(), 4u);
  EXPECT_EQ(face[1].first, "◕‿◕");
  EXPECT_EQ(face[1].second.fg, terminal::Color::indexed(13));
  // After the face's reset the terminal's own colours, not the line's gray.
  EXPECT_EQ(face[3].first, " any model, one workflow");
  EXPECT_EQ(face[3].second, terminal::Style{});
  // Any other sequence stays text, for the screen to escape.
  auto other = styled("a\x1b]0;title\x07b", gray);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].first, "a\x1b]0;title\x07b");
}

TEST(Banner, HomeDirectoryShowsAsTilde) {
  EXPECT_EQ(tilde("/home/ann/work/app", std::string("/home/ann")), "~/work/app");
  // A home directory given with a trailing slash still matches.
  EXPECT_EQ(tilde("/home/ann", std::string("/home/ann/")), "~");
  // A longer directory name that starts with the home's letters is left unchanged.
  EXPECT_EQ(tilde("/home/anna/x", std::string("/home/ann")), "/home/anna/x");
  EXPECT_EQ(tilde("/x", std::nullopt), "/x");
  EXPECT_EQ(tilde("/x", std::string("/")), "/x");
}

TEST(Banner, PreciseDurations) {
  EXPECT_EQ(precise_duration(1500ms), "1.5s");
  EXPECT_EQ(precise_duration(231456789ns), "231.456789ms");
  EXPECT_EQ(precise_duration(12ms), "12ms");
  EXPECT_EQ(precise_duration(12500ns), "12.5µs");
  EXPECT_EQ(precise_duration(840ns), "840ns");
  EXPECT_EQ(precise_duration(0ns), "0ns");
  // The 20 nanoseconds keep their leading zeros in the fraction.
  EXPECT_EQ(precise_duration(3s + 20ns), "3.00000002s");
}

TEST(Banner, NumberBeforeAMarker) {
  EXPECT_EQ(number_before("12 insertions", "insertion"), 12u);
  EXPECT_EQ(number_before(" 3 files changed, 10 insertions(+), 2 deletions(-)", "deletion"), 2u);
  // The '+' is not a digit, so only 7 is read.
  EXPECT_EQ(number_before("+7 insertion", "insertion"), 7u);
  EXPECT_EQ(number_before("abc insertion", "insertion"), std::nullopt);
  EXPECT_EQ(number_before("12 changes", "insertion"), std::nullopt);
  EXPECT_EQ(number_before("18446744073709551615 insertion", "insertion"), 18446744073709551615u);
  // One past the largest 64-bit value does not fit, so the result is none.
  EXPECT_EQ(number_before("18446744073709551616 insertion", "insertion"), std::nullopt);
}

TEST(Banner, ShortstatCounts) {
  // A count absent from the summary reads as 0 when the other count is present.
  EXPECT_EQ(counts_of_shortstat(" 1 file changed, 4 deletions(-)\n"), (DiffCounts{0, 4}));
  EXPECT_EQ(counts_of_shortstat(" 2 files changed, 5 insertions(+)\n"), (DiffCounts{5, 0}));
  EXPECT_EQ(counts_of_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"), (DiffCounts{10, 2}));
  EXPECT_EQ(counts_of_shortstat(""), std::nullopt);
}

class BannerGit : public ::testing::Test {
 protected:
  bool sh(const std::string& command) {
    return std::system(fmt::format("cd '{}' && {} >/dev/null 2>&1", dir_.native(), command).c_str()) == 0;
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  test_support::TempDir tmp_{"vesk-banner"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(BannerGit, CountsChangedLinesOfTheWorkingTree) {
  ASSERT_TRUE(sh("git init -q"));
  // A repository with no commits and no files reports none.
  EXPECT_EQ(working_tree_diff(dir_.native(), {}), std::nullopt);  // nothing committed, nothing changed
  write("a.txt", "one\ntwo\nthree\n");
  ASSERT_TRUE(sh("git add a.txt && git -c user.name=t -c user.email=t@t commit -qm init"));
  write("a.txt", "one\nTWO\nthree\nfour\n");
  // Changing "two" to "TWO" and adding "four" makes two inserted lines and one deleted line.
  EXPECT_EQ(working_tree_diff(dir_.native(), {}), (DiffCounts{2, 1}));
}

TEST_F(BannerGit, RepositoryDiffDriversAndFiltersDoNotRun) {
  ASSERT_TRUE(sh("git init -q"));
  // Each setting below would touch the marker file if git ran that repository's diff driver,
  // textconv, clean filter or fsmonitor hook. The test expects the right counts and no marker.
  write(".gitattributes", "*.txt diff=evil filter=evil\n");
  write("a.txt", "one\n");
  ASSERT_TRUE(sh("git add . && git -c user.name=t -c user.email=t@t commit -qm init"));
  auto marker = dir_ / "ran";
  ASSERT_TRUE(sh(fmt::format("git config diff.evil.command 'touch {}' && git config diff.evil.textconv 'touch {}'",
                             marker.native(), marker.native())));
  ASSERT_TRUE(sh(fmt::format("git config filter.evil.clean \"touch '{}'; cat\"", marker.native())));
  write("hook", fmt::format("#!/bin/sh\ntouch '{}'\n", marker.native()));
  ASSERT_TRUE(sh("chmod +x hook && git config core.fsmonitor \"$PWD/hook\""));
  write("a.txt", "two\n");
  EXPECT_EQ(working_tree_diff(dir_.native(), {}), (DiffCounts{1, 1}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(BannerGit, OutsideARepositoryThereAreNoCounts) {
  write("a.txt", "x\n");
  // A plain directory that is not a repository gives none.
  EXPECT_EQ(working_tree_diff(dir_.native(), {}), std::nullopt);
}

}  // namespace
}  // namespace vesk::tui::banner
