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

namespace {

// Offset of the first byte of the line that holds `offset`.
std::size_t line_start(std::string_view text, std::size_t offset) {
  if (offset == 0) return 0;
  const std::size_t newline = text.rfind('\n', offset - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// The text with nothing a terminal would act on: keys, words and lines of a
// file come from wherever the file came from (a repository, say), and an
// escape sequence in one must not reach the user's terminal through an error.
// In the quoted line each control character and each byte that is not UTF-8
// becomes one U+FFFD, so the carets stay under their characters; elsewhere a
// control character is shown as \u{hex}.
std::string printable(std::string_view text, bool keep_width) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = support::utf8::decode_at(text, i);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char32_t cp = decoded->code_point;
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) {
      out += keep_width ? std::string("\xEF\xBF\xBD") : fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  return out;
}

}  // namespace

std::optional<Error::LineColumn> Error::line_column() const {
  if (!span || !document) return std::nullopt;
  const std::string_view text = *document;
  const std::size_t begin = std::min(span->begin, text.size());
  const std::size_t start = line_start(text, begin);
  const auto line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n'));
  const std::size_t column = 1 + support::utf8::count_chars(text.substr(start, begin - start));
  return LineColumn{line, column};
}

std::string Error::render() const {
  const auto place = line_column();
  if (!place) {
    std::string out = printable(message, false) + "\n";
    if (!key_path.empty()) out += fmt::format("in `{}`\n", printable(fmt::format("{}", fmt::join(key_path, ".")), false));
    return out;
  }
  const std::string_view text = *document;
  const std::size_t begin = std::min(span->begin, text.size());
  const std::size_t start = line_start(text, begin);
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
  out += fmt::format("{} | {}\n", number, printable(line, true));
  out += gutter + "|" + std::string(place->column, ' ') + std::string(carets, '^') + "\n";
  out += printable(message, false) + "\n";
  return out;
}

}  // namespace vesk::config::toml
