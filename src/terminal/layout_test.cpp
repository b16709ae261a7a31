/*
 * Checks split_vertical against a table of expected heights, each case run in an area at column 3,
 * row 2, width 17; the rows must keep that x and width and each must start where the one before it
 * ended. One more test checks Rect's edges, contains, inset and intersection near the 65535 limit.
 */
#include "terminal/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::terminal {
namespace {

// Single-letter names keep the long constraint lists in the table readable.
constexpr Constraint L(std::uint16_t n) { return Constraint::length(n); }
constexpr Constraint M(std::uint16_t n) { return Constraint::min(n); }

struct SplitCase {
  const char* name;
  std::uint16_t height;
  std::vector<Constraint> constraints;
  std::vector<std::uint16_t> heights;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, StacksRowsWithoutGaps) {
  const SplitCase& c = GetParam();
  const Rect area{3, 2, 17, c.height};
  const auto rows = split_vertical(area, c.constraints);
  ASSERT_EQ(rows.size(), c.heights.size());
  // y advances by each row's height, so any gap or overlap shows up as a wrong y.
  std::uint16_t y = area.y;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (Rect{3, y, 17, c.heights[i]})) << "row " << i;
    y = static_cast<std::uint16_t>(y + rows[i].height);
  }
}

// In the first case the fixed rows take 12 of 40 rows; the min row gets its 1 plus the 27 left,
// giving 28. In the too-low case the min row takes 1 first, then the fixed rows take 1 and 1 in
// order, and the last fixed row is left with 0.
const SplitCase kSplitCases[] = {
    {"frame_rows_leave_the_rest_to_the_min_row", 40,
     {L(1), M(1), L(0), L(1), L(0), L(3), L(0), L(4), L(0), L(0), L(0), L(1), L(2)},
     {1, 28, 0, 1, 0, 3, 0, 4, 0, 0, 0, 1, 2}},
    {"too_low_keeps_the_min_row_and_fills_in_order", 3, {L(1), M(1), L(3), L(1)}, {1, 1, 1, 0}},
    {"nothing_at_all", 0, {L(1), M(1)}, {0, 0}},
    {"without_a_min_row_the_last_takes_the_rest", 10, {L(2), L(2)}, {2, 8}},
    {"min_rows_share_the_rest_first_ones_first", 9, {M(1), L(2), M(1)}, {4, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitTable, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rect, ContainsInsetAndIntersection) {
  // Rows 2 to 4 are inside, so row 5 is not, and column 65529 lies left of x.
  const Rect r{65530, 2, 10, 3};  // its right edge saturates at 65535
  EXPECT_EQ(r.right(), 65535);
  EXPECT_TRUE(r.contains(65534, 4));
  EXPECT_FALSE(r.contains(65534, 5));
  EXPECT_FALSE(r.contains(65529, 2));
  EXPECT_EQ((Rect{1, 1, 5, 4}).inset(1), (Rect{2, 2, 3, 2}));
  EXPECT_TRUE((Rect{1, 1, 2, 4}).inset(1).empty());
  // The overlap spans columns 8 to 10 and rows 5 to 10, so it is 2 wide and 5 high.
  EXPECT_EQ((Rect{0, 0, 10, 10}).intersection(Rect{8, 5, 5, 9}), (Rect{8, 5, 2, 5}));
  EXPECT_TRUE((Rect{0, 0, 3, 3}).intersection(Rect{5, 5, 2, 2}).empty());
}

}  // namespace
}  // namespace vesk::terminal
