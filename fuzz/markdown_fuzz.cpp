// Markdown rendering of a model's reply. No control character (C0, DEL, C1)
// of the reply reaches the screen: the rendered lines are drawn into a cell
// buffer, whose cells are the text the terminal is sent (between them go
// only the sequences the writer makes itself), and no cell may hold one that
// the reply held. The rendered lines are valid UTF-8; the streamed rendering of the reply as it grows (cut where the
// input chooses) draws each stage exactly as rendering it whole does. Time
// stays bounded: the fuzzer's -timeout catches an input that takes long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "support/utf8.hpp"
#include "terminal/cell_buffer.hpp"
#include "terminal/paragraph.hpp"
#include "tui/markdown.hpp"

namespace {

namespace markdown = vesk::tui::draw::markdown;
namespace utf8 = vesk::support::utf8;
using vesk::fuzz::check;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::set<char32_t> controls_in(std::string_view text) {
  std::set<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = utf8::decode_at(text, at);
    if (!decoded) {
      ++at;
      continue;
    }
    if (is_control(decoded->code_point)) out.insert(decoded->code_point);
    at += decoded->length;
  }
  return out;
}

void check_no_input_controls(const std::vector<vesk::terminal::Line>& lines, std::size_t width,
                             const std::set<char32_t>& input) {
  for (const auto& line : lines) {
    for (const auto& span : line.spans) check(utf8::is_valid(span.text), "a rendered span is valid UTF-8");
  }
  const auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), 400));
  vesk::terminal::Buffer screen({static_cast<std::uint16_t>(width), rows});
  vesk::terminal::draw_paragraph(screen, vesk::terminal::area_of(screen), lines);
  for (std::uint16_t row = 0; row < rows; ++row) {
    for (std::uint16_t column = 0; column < width; ++column) {
      const std::string& symbol = screen.at(column, row).symbol;
      for (char32_t c : controls_in(symbol)) {
        if (input.contains(c)) {
          std::fprintf(stderr, "control U+%04X in cell \"%s\"\n", static_cast<unsigned>(c), symbol.c_str());
          vesk::fuzz::fail("a control character of the input reaches the screen");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t width = 1 + data[0] % 100;
  const auto split = vesk::fuzz::split_input(vesk::fuzz::as_text(data + 1, size - 1));
  const std::string_view text = split.stream;
  const std::set<char32_t> input = controls_in(text);

  const auto whole = markdown::render(text, width, {});
  check_no_input_controls(whole, width, input);

  // At most a dozen stages, so the time an input takes stays linear in it.
  const std::size_t every = split.pieces.size() / 12 + 1;
  markdown::Stream stream;
  std::size_t end = 0;
  for (std::size_t i = 0; i < split.pieces.size(); ++i) {
    end += split.pieces[i].size();
    if ((i + 1) % every != 0 && i + 1 != split.pieces.size()) continue;
    const std::string_view prefix = text.substr(0, end);
    check(stream.render(prefix, width, {}) == markdown::render(prefix, width, {}),
          "the streamed lines are the lines of the text rendered whole");
  }
  return 0;
}
