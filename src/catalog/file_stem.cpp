#include <fmt/format.h>

#include "catalog/catalog_cache.hpp"

namespace vesk::catalog {

std::string file_stem(std::string_view route) {
  if (route.empty()) return "_";
  std::string stem;
  stem.reserve(route.size());
  for (std::size_t i = 0; i < route.size(); ++i) {
    const auto c = static_cast<unsigned char>(route[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // A dot may not start the name (hidden files, "." and "..") nor follow
    // another dot; '_' is the escape character and so is escaped itself.
    const bool plain_dot = c == '.' && i > 0 && route[i - 1] != '.';
    if (plain || plain_dot) {
      stem += static_cast<char>(c);
    } else {
      stem += fmt::format("_{:02X}", c);
    }
  }
  return stem;
}

}  // namespace vesk::catalog
