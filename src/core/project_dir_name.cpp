#include "core/project_dir_name.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace vesk::core {

namespace {

// NAME_MAX of the file systems we run on.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kHashHexDigits = 16;
// "~" and the hash end a name cut short.
constexpr std::size_t kCutTail = 1 + kHashHexDigits;
// A cut head ends before a %XX escape rather than inside one, so it keeps at
// least this much.
constexpr std::size_t kShortestHead = kMaxNameBytes - kCutTail - 2;

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string hash_hex(std::string_view text) { return support::sha256_hex(text).substr(0, kHashHexDigits); }

bool cut_short(std::string_view name) {
  if (name.size() < kShortestHead + kCutTail || name[name.size() - kCutTail] != '~') return false;
  const std::string_view hash = name.substr(name.size() - kCutTail + 1);
  return std::all_of(hash.begin(), hash.end(), support::hex::is_lower_digit);
}

// The bytes a name's %XX escapes stand for; none for a broken escape.
std::optional<std::string> unescaped(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    auto byte = support::hex::decode(name.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

}  // namespace

std::string project_dir_name(std::string_view cwd) {
  std::string name;
  name.reserve(cwd.size());
  for (char ch : cwd) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      name += ch;
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  if (name.size() <= kMaxNameBytes) return name;
  // Deep working directories would otherwise fail every session with
  // ENAMETOOLONG. Keep a readable head, never ending inside a %XX escape, and
  // tell long names apart by a hash of the whole name.
  std::size_t head = kMaxNameBytes - kCutTail;
  if (name[head - 1] == '%') {
    head -= 1;
  } else if (name[head - 2] == '%') {
    head -= 2;
  }
  return name.substr(0, head) + "~" + hash_hex(name);
}

std::optional<std::string> project_dir_place(std::string_view name) {
  const bool cut = cut_short(name);
  auto dir = unescaped(cut ? name.substr(0, name.size() - kCutTail) : name);
  if (!dir || !dir->starts_with('/')) return std::nullopt;
  // The head may end inside a name: what it holds whole is the directory
  // above its last piece.
  if (cut) dir->resize(std::max<std::size_t>(dir->find_last_of('/'), 1));
  return dir;
}

}  // namespace vesk::core
