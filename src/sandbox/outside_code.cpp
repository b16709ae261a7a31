#include "sandbox/outside_code.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "sandbox/writable_roots.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

void OutsideCodeSet::set(std::vector<OutsideCode> code) {
  auto next = std::make_shared<const std::vector<OutsideCode>>(std::move(code));
  std::lock_guard lock(mutex_);
  code_ = std::move(next);
}

std::shared_ptr<const std::vector<OutsideCode>> OutsideCodeSet::current() const {
  std::lock_guard lock(mutex_);
  return code_;
}

namespace {

// Component-wise: `p` is `dir` or lies below it.
bool code_within(const fs::path& p, const fs::path& dir) {
  return std::mismatch(dir.begin(), dir.end(), p.begin(), p.end()).first == dir.end();
}

bool code_link_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool code_present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Where `p` really is: followed when it is there, else its directory
// followed and its name kept; none when its directory is not there either.
std::optional<fs::path> real_place(const fs::path& p) {
  std::error_code ec;
  if (code_present(p)) {
    fs::path out = fs::canonical(p, ec);
    if (!ec) return out;
  }
  fs::path dir = fs::canonical(p.parent_path(), ec);
  if (ec || p.filename().empty()) return std::nullopt;
  return dir / p.filename();
}

struct CodeItem {
  fs::path real;
  fs::path named;  // as the program names it, maybe a link
  bool file = false;
};

bool is_one_of(const fs::path& p, const std::vector<fs::path>& list) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// `dir` is one of `roots` or holds one.
bool holds_a_root(const fs::path& dir, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return code_within(r, dir); });
}

}  // namespace

bool outside_code_covers(const std::vector<OutsideCode>& code, const fs::path& target,
                         const std::vector<fs::path>& roots) {
  const auto real = real_place(target);
  if (!real) return false;
  for (const auto& c : code) {
    const auto place = real_place(c.path);
    if (!place) continue;
    if (!c.directory) {
      if (*real == *place) return true;
    } else if (holds_a_root(*place, roots)) {
      for (const auto& l : c.loads) {
        const auto load = real_place(l);
        if (load && code_within(*real, *load)) return true;
      }
    } else if (code_within(*real, *place)) {
      return true;
    }
  }
  return false;
}

void protect_outside_code(WritableRoot& root, const std::vector<OutsideCode>& code,
                          const std::vector<fs::path>& roots) {
  if (code.empty()) return;
  std::vector<fs::path> whole;  // directories protected as a whole
  std::vector<CodeItem> items;
  for (const auto& c : code) {
    auto real = real_place(c.path);
    if (!real) continue;
    if (!c.directory) {
      items.push_back({*real, c.path, true});
    } else if (is_one_of(*real, roots)) {
      // Writable as a whole: what in it the program may load, where it is.
      for (const auto& l : c.loads) {
        if (!code_present(l)) continue;
        if (auto r = real_place(l)) items.push_back({*r, l, !fs::is_directory(*r)});
      }
    } else if (*real != real->root_path()) {
      whole.push_back(*real);
      items.push_back({*real, c.path, false});
    }
  }
  for (const auto& item : items) {
    if (item.real == root.root || !code_within(item.real, root.root) || is_one_of(item.real, roots)) continue;
    const bool inside_whole = std::any_of(
        whole.begin(), whole.end(), [&](const fs::path& w) { return w != item.real && code_within(item.real, w); });
    if (inside_whole) continue;
    if (std::find(root.read_only_paths.begin(), root.read_only_paths.end(), item.real) == root.read_only_paths.end()) {
      root.read_only_paths.push_back(item.real);
    }
    if (item.file && !code_present(item.real) && !is_one_of(item.real, root.file_paths)) {
      root.file_paths.push_back(item.real);
    }
    // A link the program names, in a directory a command may write: the
    // sandbox keeps its target read-only, not the link.
    if (code_link_at(item.named) && code_within(item.named, root.root)) {
      auto dir = real_place(item.named.parent_path());
      const bool held =
          dir && std::any_of(whole.begin(), whole.end(), [&](const fs::path& w) { return code_within(*dir, w); });
      if (!held && !is_one_of(item.named, root.protected_links)) root.protected_links.push_back(item.named);
    }
  }
}

}  // namespace vesk::sandbox
