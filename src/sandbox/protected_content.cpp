#include "sandbox/protected_content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "home-layout/home_layout.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The most files looked at in one directory: each costs every launch a read.
constexpr std::size_t kMostFilesInADir = 64;
// The most changed lines told per run; the rest is counted.
constexpr std::size_t kMostLinesShown = 40;

bool strictly_below(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end() && q != p.end();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

// The most bytes of one line told; a line of a whole file's length would
// bury the others.
constexpr std::size_t kMostLineBytes = 240;

std::string shortened(std::string_view line) {
  if (line.size() <= kMostLineBytes) return std::string(line);
  std::size_t cut = kMostLineBytes;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "…";
}

// The lines of `now` not in `before` ("+"), then those of `before` gone from
// `now` ("-"), each counted as often as it occurs: what someone added or
// took away, without the order a full diff would give.
std::vector<std::string> changed_lines(std::string_view before, std::string_view now) {
  std::map<std::string_view, int> count;
  for (auto line : lines_of(before)) ++count[line];
  std::vector<std::string> out;
  for (auto line : lines_of(now)) {
    if (count[line]-- <= 0) out.push_back("+" + shortened(line));
  }
  for (auto& [line, left] : count) {
    for (; left > 0; --left) out.push_back("-" + shortened(line));
  }
  return out;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ProtectedContent::File ProtectedContent::read(const fs::path& path) {
  File f;
  f.path = path;
  // Not following a link, and not waiting on a fifo: a repository may hold
  // anything at these names.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return f;
  f.present = true;
  f.mtime = st.st_mtim;
  f.size = st.st_size;
  f.ino = st.st_ino;
  f.too_large = !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMostShownBytes;
  if (f.too_large) return f;
  auto text = support::read_up_to(fd.get(), kMostShownBytes + 1);
  if (!text || text->size() > kMostShownBytes) {
    f.too_large = true;
    return f;
  }
  f.text = std::move(*text);
  return f;
}

std::vector<fs::path> ProtectedContent::files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return out;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    // Never a secret's text, should a home be laid out here.
    if (home_layout::is_own_secret_name(name, false) || home_layout::is_own_secret_name(name, true)) continue;
    out.push_back(dir / name);
    if (out.size() >= kMostFilesInADir) break;
  }
  ::closedir(listing);
  std::sort(out.begin(), out.end());
  return out;
}

ProtectedContent ProtectedContent::record(const std::vector<fs::path>& paths) {
  ProtectedContent record;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      record.dirs_.push_back(p);
      for (const auto& f : files_in(p)) record.files_.push_back(read(f));
    } else {
      record.files_.push_back(read(p));
    }
  }
  return record;
}

std::vector<ProtectedContent::File> ProtectedContent::read_again() const {
  std::vector<File> now;
  for (const auto& f : files_) now.push_back(read(f.path));
  for (const auto& dir : dirs_) {
    for (const auto& p : files_in(dir)) {
      const bool known = std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.path == p; });
      if (!known) now.push_back(read(p));
    }
  }
  return now;
}

const ProtectedContent::File* ProtectedContent::recorded(const fs::path& path) const {
  const auto at = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; });
  return at != files_.end() ? &*at : nullptr;
}

bool ProtectedContent::same(const File& a, const File& b) {
  if (a.present != b.present) return false;
  if (!a.present) return true;
  if (!a.too_large && !b.too_large) return a.text == b.text;
  return a.too_large && b.too_large && a.size == b.size && a.ino == b.ino && same_time(a.mtime, b.mtime);
}

std::string ProtectedContent::changes(const fs::path& base) const {
  auto shown = [&](const fs::path& p) {
    return strictly_below(p, base) ? p.lexically_relative(base).string() : p.string();
  };
  std::vector<std::string> told;
  std::size_t lines = 0;
  for (const auto& now : read_again()) {
    const File* was = recorded(now.path);
    File before;
    if (was != nullptr) before = *was;
    if (same(before, now)) continue;
    if (!now.present) {
      // Nothing of it is left to run; what it held is not news to anyone.
      told.push_back(fmt::format("vesk: sandbox: {} was removed during the run", shown(now.path)));
    } else if (now.too_large || before.too_large) {
      told.push_back(fmt::format("vesk: sandbox: {} changed during the run (too large to show here)", shown(now.path)));
    } else {
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run:", shown(now.path),
                                 before.present ? "changed" : "appeared"));
      for (auto& line : changed_lines(before.text, now.text)) {
        if (lines++ < kMostLinesShown) told.push_back(std::move(line));
      }
    }
  }
  if (lines > kMostLinesShown) told.push_back(fmt::format("… and {} more changed lines", lines - kMostLinesShown));
  std::string out;
  for (const auto& t : told) out += t + "\n";
  return out;
}

}  // namespace vesk::sandbox
