#include "sandbox/protected_content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "home-layout/home_layout.hpp"
#include "paths/containment.hpp"
#include "support/directory_listing.hpp"
#include "support/fd_io.hpp"
#include "support/printable.hpp"
#include "support/sha256.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;
using LineDigest = ProtectedContent::LineDigest;

namespace {

// The most files looked at in one directory: each costs every launch a read.
constexpr std::size_t kMostFilesInADir = 64;
// The most changed lines told per run; the rest is counted.
constexpr std::size_t kMostLinesShown = 40;
// The most bytes of one line told; a line of a whole file's length would
// bury the others.
constexpr std::size_t kMostLineBytes = 240;
// A longer line is digested piece by piece, so that no line, however long,
// is held whole.
constexpr std::size_t kLinePiece = 1024 * 1024;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

// A line as the person is shown it: its control characters escaped (a tab,
// which configuration files indent with, aside), then cut to
// kMostLineBytes, so that escapes cannot make it longer.
std::string shown_line(std::string_view line) {
  line = line.substr(0, kMostLineBytes + 1);
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t tab = line.find('\t', from);
    out += support::printable(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
    if (tab == std::string_view::npos) break;
    out += '\t';
    from = tab + 1;
  }
  if (out.size() <= kMostLineBytes) return out;
  std::size_t cut = kMostLineBytes;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "…";
}

// Each digest input starts with its own tag, so that no short line can
// stand for a long one's pieces.
LineDigest truncated(const support::Sha256Digest& full) {
  LineDigest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

LineDigest digest_of_line(std::string_view line) { return truncated(support::sha256("L" + std::string(line))); }

struct DigestHash {
  std::size_t operator()(const LineDigest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Calls `each` with the start of every line of `fd` (at most
// kMostLineBytes + 4 bytes, enough to show it) and its digest, the same
// digest digest_of_line gives the whole line; stops early when `each`
// answers false. False when the file could not be read to its end.
bool for_each_line(int fd, const std::function<bool(std::string_view, const LineDigest&)>& each) {
  std::string pending;  // the current line since its last piece
  std::string head;     // the current line's start
  std::string chain;    // the digest of its pieces so far, when it has any
  auto line_end = [&] {
    const LineDigest d = chain.empty() ? digest_of_line(pending) : truncated(support::sha256("F" + chain + pending));
    const bool go_on = each(chain.empty() ? std::string_view(pending).substr(0, kMostLineBytes + 4) : head, d);
    pending.clear();
    head.clear();
    chain.clear();
    return go_on;
  };
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      const std::size_t end = got.find('\n');
      const std::string_view part = got.substr(0, end);
      pending.append(part);
      if (chain.empty() && head.size() < kMostLineBytes + 4) {
        head = pending.substr(0, kMostLineBytes + 4);
      }
      if (pending.size() >= kLinePiece) {
        const auto piece = support::sha256("C" + chain + pending);
        chain.assign(piece.begin(), piece.end());
        pending.clear();
      }
      if (end == std::string_view::npos) break;
      if (!line_end()) return true;
      got.remove_prefix(end + 1);
    }
  }
  if (!pending.empty() || !chain.empty()) line_end();
  return true;
}

std::string kind_of(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return "a symbolic link to " + support::printable(target.string());
  }
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a special file";
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The lines of a recorded file, by digest, in the order first seen: what a
// file now is compared with.
class LineTable {
 public:
  void add(const LineDigest& d, std::optional<std::string_view> text) {
    auto [at, made] = index_.try_emplace(d, entries_.size());
    if (made) entries_.push_back({d, text, 0});
    ++entries_[at->second].count;
  }
  // Whether the line was there (and is now accounted for).
  bool take(const LineDigest& d) {
    const auto at = index_.find(d);
    if (at == index_.end() || entries_[at->second].count == 0) return false;
    --entries_[at->second].count;
    return true;
  }
  struct Entry {
    LineDigest digest;
    std::optional<std::string_view> text;  // none when only its digest was kept
    std::size_t count;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<LineDigest, std::size_t, DigestHash> index_;
};

}  // namespace

ProtectedContent::File ProtectedContent::read(const fs::path& path) {
  File f;
  f.path = path;
  // Notes what `st` says of the entry; false when it is no regular file,
  // which is then named for what it is.
  const auto note = [&](const struct stat& st) {
    f.mtime = st.st_mtim;
    f.size = st.st_size;
    f.ino = st.st_ino;
    if (S_ISREG(st.st_mode)) return true;
    f.kind = Kind::other;
    f.what = kind_of(path, st);
    return false;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !note(st)) return f;
  // Not following a link, and not waiting on a fifo: a repository may hold
  // anything at these names, and swap it in after the look above.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !note(st)) return f;
  f.kind = Kind::regular;
  if (static_cast<std::size_t>(st.st_size) <= kMostKeptBytes) {
    auto text = support::read_up_to(fd.get(), kMostKeptBytes + 1);
    if (text && text->size() <= kMostKeptBytes) {
      f.kept = true;
      f.text = std::move(*text);
      return f;
    }
    // It grew meanwhile: digested from its start like any large file.
    ::lseek(fd.get(), 0, SEEK_SET);
  }
  for_each_line(fd.get(), [&](std::string_view, const LineDigest& d) {
    if (f.lines.size() >= kMostDigestedLines) {
      f.too_many_lines = true;
      return false;
    }
    f.lines.push_back(d);
    return true;
  });
  return f;
}

std::vector<fs::path> ProtectedContent::files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  const support::DirectoryListing listing = support::list_directory(dir.c_str());
  if (!listing) return out;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    // Never a secret's text, should a home be laid out here.
    if (home_layout::is_own_secret_name(name, false) || home_layout::is_own_secret_name(name, true)) continue;
    out.push_back(dir / name);
    if (out.size() >= kMostFilesInADir) break;
  }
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
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::absent:
      return true;
    case Kind::other:
      return a.what == b.what;
    case Kind::regular:
      break;
  }
  if (a.kept != b.kept) return false;
  if (a.kept) return a.text == b.text;
  if (a.lines != b.lines || a.too_many_lines != b.too_many_lines) return false;
  return !a.too_many_lines || (a.size == b.size && a.ino == b.ino && same_time(a.mtime, b.mtime));
}

namespace {

// The changed lines told across every file of a run: the first
// kMostLinesShown of them, the rest counted.
class ChangeTeller {
 public:
  explicit ChangeTeller(std::vector<std::string>& told) : told_(told) {}

  void line(std::string text) {
    if (shown_++ < kMostLinesShown) told_.push_back(std::move(text));
  }
  std::size_t counted() const { return shown_; }

 private:
  std::vector<std::string>& told_;
  std::size_t shown_ = 0;
};

// The lines of a regular file that came and went between `before` and
// `now`: new lines each, removed ones each where their text was kept, else
// counted. `before_regular`: whether `before` was a regular file.
template <class File>
void tell_changed_lines(const File& before, bool before_regular, const File& now, const std::string& shown_path,
                        ChangeTeller& lines, std::vector<std::string>& told) {
  LineTable was_there;
  if (before_regular && before.kept) {
    for (auto line : lines_of(before.text)) was_there.add(digest_of_line(line), line);
  } else if (before_regular) {
    for (const auto& d : before.lines) was_there.add(d, std::nullopt);
  }
  auto each_now = [&](std::string_view head, const LineDigest& d) {
    if (!was_there.take(d)) lines.line("+" + shown_line(head));
    return true;
  };
  if (now.kept) {
    for (auto line : lines_of(now.text)) each_now(line, digest_of_line(line));
  } else {
    support::UniqueFd fd(::open(now.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd || !for_each_line(fd.get(), each_now)) {
      told.push_back(fmt::format("vesk: sandbox: {} could not be read again to show its lines", shown_path));
    }
  }
  std::size_t removed_unseen = 0;
  for (const auto& e : was_there.entries()) {
    for (std::size_t left = e.count; left > 0; --left) {
      if (e.text) {
        lines.line("-" + shown_line(*e.text));
      } else {
        ++removed_unseen;
      }
    }
  }
  if (removed_unseen > 0) {
    told.push_back(fmt::format("… and {} line{} removed", removed_unseen, removed_unseen == 1 ? "" : "s"));
  }
}

}  // namespace

std::string ProtectedContent::changes(const fs::path& base) const {
  auto shown = [&](const fs::path& p) {
    return support::printable(paths::lexically_within(p, base, paths::Within::strictly_below)
                                  ? p.lexically_relative(base).string()
                                  : p.string());
  };
  std::vector<std::string> told;
  ChangeTeller lines(told);
  for (const auto& now : read_again()) {
    const File* was = recorded(now.path);
    File before;
    if (was != nullptr) before = *was;
    if (same(before, now)) continue;
    const char* verb = before.kind == Kind::absent ? "appeared" : "changed";
    if (now.kind == Kind::absent) {
      // Nothing of it is left to run; what it held is not news to anyone.
      told.push_back(fmt::format("vesk: sandbox: {} was removed during the run", shown(now.path)));
      continue;
    }
    if (now.kind == Kind::other) {
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run: it is now {}", shown(now.path), verb, now.what));
      continue;
    }
    if (now.too_many_lines || before.too_many_lines) {
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run; it has over {} lines, too many to compare",
                                 shown(now.path), verb, kMostDigestedLines));
      continue;
    }
    told.push_back(fmt::format("vesk: sandbox: {} {} during the run:", shown(now.path), verb));
    tell_changed_lines(before, before.kind == Kind::regular, now, shown(now.path), lines, told);
  }
  if (lines.counted() > kMostLinesShown) {
    told.push_back(fmt::format("… and {} more changed lines", lines.counted() - kMostLinesShown));
  }
  std::string out;
  for (const auto& t : told) out += t + "\n";
  return out;
}

}  // namespace vesk::sandbox
