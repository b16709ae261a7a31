#include "config/toml_error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::config::toml {

Error& Error::at(Span place) & {
  if (!span) span = place;
  return *this;
}

Error&& Error::at(Span place) && { return std::move(at(place)); }

Error& Error::under(std::string_view key) & {
  key_path.insert(key_path.begin(), std::string(key));
  return *this;
}

Error&& Error::under(std::string_view key) && { return std::move(under(key)); }

std::optional<Error::LineColumn> Error::line_column() const {
  if (!span || !document) return std::nullopt;
  const std::string_view text = *document;
  const std::size_t begin = std::min(span->begin, text.size());
  const std::size_t line_start = text.rfind('\n', begin == 0 ? 0 : begin - 1);
  const std::size_t start = (line_start == std::string_view::npos || begin == 0) ? 0 : line_start + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n'));
  const std::size_t column = 1 + support::utf8::count_chars(text.substr(start, begin - start));
  return LineColumn{line, column};
}

std::string Error::render() const {
  const auto place = line_column();
  if (!place) {
    std::string out = message + "\n";
    if (!key_path.empty()) out += fmt::format("in `{}`\n", fmt::join(key_path, "."));
    return out;
  }
  const std::string_view text = *document;
  const std::size_t begin = std::min(span->begin, text.size());
  std::size_t start = begin == 0 ? 0 : text.rfind('\n', begin - 1);
  start = start == std::string_view::npos || begin == 0 ? 0 : start + 1;
  std::size_t stop = text.find('\n', begin);
  if (stop == std::string_view::npos) stop = text.size();
  std::string_view line = text.substr(start, stop - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const std::size_t line_end = start + line.size();
  const std::size_t end = std::min(std::max(span->end, begin), line_end);
  const std::size_t carets = std::max<std::size_t>(end > begin ? end - begin : 0, 1);

  const std::string number = std::to_string(place->line);
  const std::string gutter(number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", place->line, place->column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", number, line);
  out += gutter + "|" + std::string(place->column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

}  // namespace vesk::config::toml
