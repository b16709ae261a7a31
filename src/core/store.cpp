#include "core/store.hpp"

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/sha256.hpp"

namespace vesk::core {

namespace {

// NAME_MAX of the file systems we run on.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kHashHexDigits = 16;

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string hash_hex(std::string_view text) { return support::sha256_hex(text).substr(0, kHashHexDigits); }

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
  std::size_t head = kMaxNameBytes - 1 - kHashHexDigits;
  if (name[head - 1] == '%') {
    head -= 1;
  } else if (name[head - 2] == '%') {
    head -= 2;
  }
  return name.substr(0, head) + "~" + hash_hex(name);
}

paths::AbsPath sessions_dir(const paths::AbsPath& home) { return *home.join(kSessionsDirName); }

paths::AbsPath project_dir(const paths::AbsPath& home, const paths::AbsPath& cwd) {
  // The name is ASCII without '/', so the join cannot fail.
  return *sessions_dir(home).join(project_dir_name(cwd.view()));
}

paths::AbsPath session_dir(const paths::AbsPath& home, const paths::AbsPath& cwd, const protocol::SessionId& id) {
  return *project_dir(home, cwd).join(id.to_string());
}

std::expected<paths::AbsPath, RolloutError> create_session_dir(const paths::AbsPath& home, const paths::AbsPath& cwd,
                                                               const protocol::SessionId& id) {
  paths::AbsPath dir = session_dir(home, cwd, id);
  if (auto made = support::create_directories(dir.str(), 0700); !made) {
    return std::unexpected(RolloutError::io(dir.str(), made.error().code));
  }
  return dir;
}

}  // namespace vesk::core
