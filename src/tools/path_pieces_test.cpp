#include "tools/path_pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) {
    if (!out.empty()) out += '|';
    out += piece;
  }
  return out;
}

TEST(PathPieces, EachCallerSaysWhatDotDotMeans) {
  struct Case {
    std::string_view text;
    std::string kept, dropped, climbs, climbs_to_top;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"/", "", "", "", ""},
      {"a//./b/", "a|b", "a|b", "a|b", "a|b"},
      {"/a/.ssh/../b", "a|.ssh|..|b", "a|.ssh|b", "a|b", "a|b"},
      {"/..", "..", "", "..", ""},
      {"/../..", "..|..", "", "", ""},
      {"../a", "..|a", "a", "..|a", "a"},
      {"a/../../b", "a|..|..|b", "a|b", "..|b", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(joined(path_pieces(c.text, DotDot::kept)), c.kept);
    EXPECT_EQ(joined(path_pieces(c.text, DotDot::dropped)), c.dropped);
    EXPECT_EQ(joined(path_pieces(c.text, DotDot::climbs)), c.climbs);
    EXPECT_EQ(joined(path_pieces(c.text, DotDot::climbs_to_top)), c.climbs_to_top);
  }
}

TEST(PathPieces, StartWithAPrefixOnlyPieceForPiece) {
  struct Case {
    std::string_view pieces, prefix;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"a/b/c", "a/b", true}, {"a/b", "a/b", true}, {"a/b", "", true},   {"", "", true},
      {"a/bc", "a/b", false}, {"a", "a/b", false},  {"b/a", "a", false}, {"../a", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces_start_with(path_pieces(c.pieces, DotDot::kept), path_pieces(c.prefix, DotDot::kept)), c.starts)
        << c.pieces << " / " << c.prefix;
  }
}

}  // namespace
}  // namespace vesk::tools
