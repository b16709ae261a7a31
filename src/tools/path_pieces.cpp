#include "tools/path_pieces.hpp"

#include <algorithm>

namespace vesk::tools {

std::vector<std::string_view> path_pieces(std::string_view text, DotDot rule) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view piece = text.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece != ".." || rule == DotDot::kept) {
      out.push_back(piece);
    } else if (rule == DotDot::climbs || rule == DotDot::climbs_to_top) {
      if (!out.empty()) {
        out.pop_back();
      } else if (rule == DotDot::climbs) {
        out.push_back(piece);
      }
    }
  }
  return out;
}

bool pieces_start_with(const std::vector<std::string_view>& pieces, const std::vector<std::string_view>& prefix) {
  return prefix.size() <= pieces.size() && std::equal(prefix.begin(), prefix.end(), pieces.begin());
}

}  // namespace vesk::tools
