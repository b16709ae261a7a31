#include "mcp/error_tail.hpp"

#include <algorithm>
#include <cstddef>

#include "support/utf8.hpp"

namespace vesk::mcp {

namespace {

// Escape sequences (colours, titles) and other control characters are
// dropped: the line is shown in a terminal cell, on standard error and to an
// editor alike.
std::string plain_line(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
      i += 2;
      while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      continue;
    }
    if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == ']') {
      i += 2;
      while (i < raw.size() && raw[i] != '\a' && !(raw[i] == 0x1b && i + 1 < raw.size() && raw[i + 1] == '\\')) ++i;
      if (i < raw.size() && raw[i] == 0x1b) ++i;
      continue;
    }
    if (c == '\t') {
      out.push_back(' ');
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    }
  }
  out = support::utf8::decode_lossy(out);
  const std::string_view kept = support::utf8::trim_white_space_end(out);
  return std::string(support::utf8::cut_at_boundary(kept, kKeptErrorLineBytes));
}

}  // namespace

void ErrorTail::feed(std::string_view bytes) {
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
    take(bytes.substr(0, nl));
    end_line();
    bytes.remove_prefix(nl + 1);
  }
  take(bytes);
}

std::vector<std::string> ErrorTail::lines() const { return lines_after(0); }

std::vector<std::string> ErrorTail::lines_after(std::uint64_t mark) const {
  const std::uint64_t newer = ended_ - std::min(mark, ended_);
  const auto skipped = static_cast<std::ptrdiff_t>(lines_.size() - std::min<std::uint64_t>(newer, lines_.size()));
  std::vector<std::string> out(lines_.begin() + skipped, lines_.end());
  if (auto last = plain_line(partial_); !last.empty()) out.push_back(std::move(last));
  return out;
}

// A line longer than is kept is cut; the rest of it is not held. Four times
// the bytes kept leave room for the escape sequences plain_line drops.
void ErrorTail::take(std::string_view piece) {
  const std::size_t held = kKeptErrorLineBytes * 4;
  const std::size_t room = held - std::min(partial_.size(), held);
  partial_.append(piece.substr(0, room));
}

void ErrorTail::end_line() {
  if (auto line = plain_line(partial_); !line.empty()) {
    lines_.push_back(std::move(line));
    ++ended_;
    if (lines_.size() > kKeptErrorLines) lines_.pop_front();
  }
  partial_.clear();
}

}  // namespace vesk::mcp
