#include "sandbox/protected_content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "home-layout/home_layout.hpp"
#include "paths/containment.hpp"
#include "sandbox/git_config_reader.hpp"
#include "sandbox/program_settings.hpp"
#include "support/directory_listing.hpp"
#include "support/fd_io.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The most files looked at in one directory: each costs every launch an open.
constexpr std::size_t kMostFilesInADir = 64;
// The most changed lines told per run; the rest is counted.
constexpr std::size_t kMostLinesShown = 40;
// The most bytes of one line told; a line of a whole file's length would
// bury the others.
constexpr std::size_t kMostLineBytes = 240;
// The most settings that run a program shown of one file; the rest are
// counted, and what kinds they are named.
constexpr std::size_t kMostProgramSettingsShown = 16;

using Pieces = std::function<std::string_view()>;

// A file's bytes from its start, piece by piece, read by position: a held
// descriptor's offset is shared with the launcher.
class FilePieces {
 public:
  explicit FilePieces(int fd) : fd_(fd), buffer_(64 * 1024, '\0') {}

  std::string_view next() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), at_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) return {};
      at_ += n;
      return {buffer_.data(), static_cast<std::size_t>(n)};
    }
  }
  Pieces pieces() {
    return [this] { return next(); };
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::string buffer_;
  off_t at_ = 0;
  bool failed_ = false;
};

Pieces pieces_of(std::string_view text) {
  return [text, done = false]() mutable {
    if (done) return std::string_view{};
    done = true;
    return text;
  };
}

// The whole file behind `fd` when it holds at most `most` bytes.
std::optional<std::string> whole(int fd, std::size_t most) {
  FilePieces file(fd);
  std::string out;
  for (std::string_view got = file.next(); !got.empty(); got = file.next()) {
    if (out.size() + got.size() > most) return std::nullopt;
    out.append(got);
  }
  if (file.failed()) return std::nullopt;
  return out;
}

support::UniqueFd open_entry(const fs::path& path) {
  // Not following a link, and not waiting on a fifo: a repository may hold
  // anything at these names, and swap it in after a look.
  return support::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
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

// Calls `each` with the start of every line (at most kMostLineBytes + 4
// bytes, enough to show it) and its digest, the same digest_of_line gives
// the whole line; stops early when `each` answers false.
void for_each_line(const Pieces& more, const std::function<bool(std::string_view, const LineDigest&)>& each) {
  std::string head;
  LineDigester digest;
  bool in_line = false;
  for (std::string_view got = more(); !got.empty(); got = more()) {
    while (!got.empty()) {
      const std::size_t end = got.find('\n');
      const std::string_view part = got.substr(0, end);
      if (head.size() < kMostLineBytes + 4) head.append(part.substr(0, kMostLineBytes + 4 - head.size()));
      digest.add(part);
      in_line = true;
      if (end == std::string_view::npos) break;
      if (!each(head, digest.finish())) return;
      head.clear();
      in_line = false;
      got.remove_prefix(end + 1);
    }
  }
  if (in_line) each(head, digest.finish());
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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether nothing wrote to the file between the two looks (given that the
// first was not racy): a write moves its change time, which no one can set.
bool same_stat(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

bool changed_lately(const struct stat& st, const struct timespec& now) {
  const auto lately = now.tv_sec - ProtectedContent::kRacySeconds;
  return st.st_mtim.tv_sec >= lately || st.st_ctim.tv_sec >= lately;
}

// The files git reads its settings from; only these are read as settings.
bool is_git_config(const fs::path& path) {
  const auto name = path.filename();
  return name == "config" || name == "config.worktree";
}

// The lines of a file before, by digest, in the order first seen: what it
// holds now is compared with them.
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
  std::unordered_map<LineDigest, std::size_t, LineDigestHash> index_;
};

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

// A setting as the person is shown it: where it stands, its key and its
// value whole (a very long value as its start and end).
std::string shown_setting(const GitSetting& s) {
  std::string out = fmt::format("line {}: {}{}", s.line, support::printable(s.key()), s.key_cut ? "…" : "");
  if (!s.has_value) return out;
  out += " = " + support::printable(s.value);
  if (!s.value_end.empty()) {
    out += fmt::format(" …[{} bytes in all]… ", s.value_size) + support::printable(s.value_end);
  }
  return out;
}

// The new settings of one file that run a program: those git runs unasked
// first, then the rest, up to kMostProgramSettingsShown; each that stands
// twice, once.
class ProgramSettingsFound {
 public:
  void add(const GitSetting& s, const ProgramSetting& kind) {
    auto& list = kind.runs_unasked ? unasked_ : asked_;
    if (list.size() >= kMostProgramSettingsShown) {
      count_unlisted(kind.pattern);
    } else if (listed_.insert(s.digest).second) {
      list.push_back({shown_setting(s), kind.pattern});
    }
  }
  bool empty() const { return unasked_.empty() && asked_.empty() && unlisted_ == 0; }

  void tell(std::vector<std::string>& told) {
    std::size_t shown = 0;
    for (auto* list : {&unasked_, &asked_}) {
      for (const auto& one : *list) {
        if (shown++ < kMostProgramSettingsShown) {
          told.push_back("! " + one.text);
        } else {
          count_unlisted(one.pattern);
        }
      }
    }
    if (unlisted_ > 0) {
      std::string kinds;
      for (const auto& p : unlisted_kinds_) kinds += (kinds.empty() ? "" : ", ") + std::string(p);
      told.push_back(fmt::format("! … and {} more of them: {}", unlisted_, kinds));
    }
  }

 private:
  struct Listed {
    std::string text;
    std::string_view pattern;
  };
  void count_unlisted(std::string_view pattern) {
    ++unlisted_;
    unlisted_kinds_.insert(pattern);
  }

  std::vector<Listed> unasked_, asked_;
  std::unordered_set<LineDigest, LineDigestHash> listed_;
  std::size_t unlisted_ = 0;
  std::set<std::string_view> unlisted_kinds_;
};

using SettingCounts = std::unordered_map<LineDigest, std::size_t, LineDigestHash>;

// The settings that run a program in a file's text, counted by digest; none
// when there are too many to keep.
std::optional<SettingCounts> program_settings_in(const Pieces& more) {
  SettingCounts counts;
  std::size_t kept = 0;
  for_each_git_setting(more, [&](const GitSetting& s) {
    if (kept <= ProtectedContent::kMostDigestedLines && program_setting(s)) {
      ++counts[s.digest];
      ++kept;
    }
  });
  if (kept > ProtectedContent::kMostDigestedLines) return std::nullopt;
  return counts;
}

}  // namespace

// What a changed file held when the run began, as far as it is known.
struct ProtectedContent::Earlier {
  enum class Is { nothing, text, digests, held, unknown };
  Is is = Is::nothing;
  std::string_view text;             // text: the recorded text
  const Digests* digests = nullptr;  // digests: the recorded digests
  int fd = -1;                       // held: open on the file as it was
  off_t size = 0;                    // held: its size
};

struct ProtectedContent::Change {
  fs::path path;
  std::string verb;  // "appeared", "changed", "was removed"
  Kind now = Kind::regular;
  std::string what;  // other: what it now is
  Earlier earlier;
};

namespace {

using Earlier = ProtectedContent::Earlier;

// The settings that run a program a file held before; none when that is
// not known.
std::optional<SettingCounts> earlier_program_settings(const Earlier& earlier) {
  switch (earlier.is) {
    case Earlier::Is::nothing:
      return SettingCounts{};
    case Earlier::Is::text:
      return program_settings_in(pieces_of(earlier.text));
    case Earlier::Is::digests:
      return earlier.digests->program_settings;
    case Earlier::Is::held: {
      FilePieces file(earlier.fd);
      auto counts = program_settings_in(file.pieces());
      if (file.failed()) return std::nullopt;
      return counts;
    }
    case Earlier::Is::unknown:
      break;
  }
  return std::nullopt;
}

// First of all that is told: the settings of a changed git configuration
// file that make git run a program and were not there before (each of them
// when that is not known).
void tell_program_settings(const Earlier& earlier, const fs::path& path, const std::string& shown,
                           std::vector<std::string>& told) {
  support::UniqueFd fd = open_entry(path);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto before = earlier_program_settings(earlier);
  ProgramSettingsFound found;
  FilePieces now(fd.get());
  for_each_git_setting(now.pieces(), [&](const GitSetting& s) {
    const auto kind = program_setting(s);
    if (!kind) return;
    if (before) {
      const auto at = before->find(s.digest);
      if (at != before->end() && at->second > 0) {
        --at->second;
        return;
      }
    }
    found.add(s, *kind);
  });
  if (found.empty()) return;
  told.push_back(before ? fmt::format("vesk: sandbox: {} has new settings that make git run a program:", shown)
                        : fmt::format("vesk: sandbox: {} has settings that make git run a program (which of them "
                                      "are new is not known, so all are shown):",
                                      shown));
  found.tell(told);
}

// The lines of a changed regular file that came and went: new lines each,
// removed ones each where their text was kept, else counted.
void tell_changed_lines(const Earlier& given, const fs::path& path, const std::string& shown, const std::string& verb,
                        ChangeTeller& lines, std::vector<std::string>& told) {
  Earlier earlier = given;
  LineTable was_there;
  std::string held_text;  // the table's lines point into it
  if (earlier.is == Earlier::Is::held && static_cast<std::size_t>(earlier.size) <= ProtectedContent::kMostKeptBytes) {
    if (auto text = whole(earlier.fd, ProtectedContent::kMostKeptBytes)) {
      held_text = std::move(*text);
      earlier.is = Earlier::Is::text;
      earlier.text = held_text;
    } else {
      earlier.is = Earlier::Is::unknown;
    }
  }
  if (earlier.is == Earlier::Is::digests && earlier.digests->too_many_lines) {
    told.push_back(fmt::format("vesk: sandbox: {} {} during the run; it had over {} lines, too many to compare", shown,
                               verb, ProtectedContent::kMostDigestedLines));
    return;
  }
  if (earlier.is == Earlier::Is::text) {
    for (auto line : lines_of(earlier.text)) was_there.add(digest_of_line(line), line);
  } else if (earlier.is == Earlier::Is::digests) {
    for (const auto& d : earlier.digests->lines) was_there.add(d, std::nullopt);
  } else if (earlier.is == Earlier::Is::held) {
    std::size_t count = 0;
    FilePieces file(earlier.fd);
    for_each_line(file.pieces(), [&](std::string_view, const LineDigest& d) {
      was_there.add(d, std::nullopt);
      return ++count <= ProtectedContent::kMostDigestedLines;
    });
    if (count > ProtectedContent::kMostDigestedLines) {
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run; it had over {} lines, too many to compare",
                                 shown, verb, ProtectedContent::kMostDigestedLines));
      return;
    }
    if (file.failed()) {
      was_there = LineTable{};
      earlier.is = Earlier::Is::unknown;
    }
  }
  told.push_back(earlier.is == Earlier::Is::unknown
                     ? fmt::format("vesk: sandbox: {} {} during the run; what it held before is not known, so "
                                   "every line it holds is told:",
                                   shown, verb)
                     : fmt::format("vesk: sandbox: {} {} during the run:", shown, verb));
  support::UniqueFd fd = open_entry(path);
  FilePieces now(fd.get());
  if (fd) {
    for_each_line(now.pieces(), [&](std::string_view head, const LineDigest& d) {
      if (!was_there.take(d)) lines.line("+" + shown_line(head));
      return true;
    });
  }
  if (!fd || now.failed()) {
    told.push_back(fmt::format("vesk: sandbox: {} could not be read again to show its lines", shown));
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

// Whether the file at `path` holds `text` exactly.
bool holds(const fs::path& path, std::string_view text) {
  support::UniqueFd fd = open_entry(path);
  if (!fd) return false;
  auto now = whole(fd.get(), text.size());
  return now && *now == text;
}

}  // namespace

ProtectedContent::File ProtectedContent::look_at(const fs::path& path, Budget& budget, const struct timespec& now) {
  File f;
  f.path = path;
  // Notes what `st` says of the entry; false when it is no regular file,
  // which is then named for what it is.
  const auto note = [&](const struct stat& st) {
    f.st = st;
    if (S_ISREG(st.st_mode)) return true;
    f.kind = Kind::other;
    f.what = kind_of(path, st);
    return false;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !note(st)) return f;
  support::UniqueFd fd = open_entry(path);
  if (!fd || ::fstat(fd.get(), &st) != 0 || !note(st)) return f;
  f.kind = Kind::regular;
  f.racy = changed_lately(st, now);
  if (!f.racy && st.st_nlink == 1 && budget.held < kMostHeldFiles) {
    f.held = std::move(fd);
    ++budget.held;
    return f;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMostReadAtOnce - std::min(budget.read, kMostReadAtOnce)) return f;
  budget.read += size;
  if (size <= kMostKeptBytes) {
    f.text = whole(fd.get(), kMostKeptBytes);
    if (f.text) return f;
  }
  f.digests = digests_of(fd.get(), is_git_config(path));
  return f;
}

std::optional<ProtectedContent::Digests> ProtectedContent::digests_of(int fd, bool git_config) {
  Digests d;
  FilePieces lines(fd);
  for_each_line(lines.pieces(), [&](std::string_view, const LineDigest& line) {
    if (d.lines.size() >= kMostDigestedLines) {
      d.too_many_lines = true;
      return false;
    }
    d.lines.push_back(line);
    return true;
  });
  FilePieces settings(fd);
  d.program_settings = git_config ? program_settings_in(settings.pieces()) : DigestCounts{};
  // What could not be read whole is compared as unknown.
  if (lines.failed() || settings.failed()) return std::nullopt;
  return d;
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
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return record(paths, now);
}

ProtectedContent ProtectedContent::record(const std::vector<fs::path>& paths, const struct timespec& now) {
  ProtectedContent record;
  Budget budget;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      record.dirs_.push_back(p);
      for (const auto& f : files_in(p)) record.files_.push_back(look_at(f, budget, now));
    } else {
      record.files_.push_back(look_at(p, budget, now));
    }
  }
  return record;
}

std::optional<ProtectedContent::Change> ProtectedContent::compare(const File& was) const {
  Change c;
  c.path = was.path;
  struct stat now {};
  if (::lstat(was.path.c_str(), &now) != 0) {
    if (was.kind == Kind::absent) return std::nullopt;
    c.now = Kind::absent;
    c.verb = "was removed";
    return c;
  }
  c.verb = was.kind == Kind::absent ? "appeared" : "changed";
  if (!S_ISREG(now.st_mode)) {
    c.now = Kind::other;
    c.what = kind_of(was.path, now);
    if (was.kind == Kind::other && was.what == c.what) return std::nullopt;
    return c;
  }
  if (was.kind != Kind::regular) return c;
  if (same_file(was.st, now)) {
    // Not replaced: written to in place, if at all.
    if (!was.racy && same_stat(was.st, now)) return std::nullopt;
    if (was.text && holds(was.path, *was.text)) return std::nullopt;
    if (was.digests && !was.digests->too_many_lines) {
      support::UniqueFd fd = open_entry(was.path);
      const auto digests = fd ? digests_of(fd.get(), false) : std::nullopt;
      if (digests && !digests->too_many_lines && digests->lines == was.digests->lines) return std::nullopt;
    }
  }
  struct stat held {};
  if (was.text) {
    c.earlier = {Earlier::Is::text, *was.text, nullptr, -1, 0};
  } else if (was.digests) {
    c.earlier = {Earlier::Is::digests, {}, &*was.digests, -1, 0};
  } else if (was.held && !same_file(was.st, now) && ::fstat(was.held.get(), &held) == 0 &&
             held.st_size == was.st.st_size && same_time(held.st_mtim, was.st.st_mtim)) {
    // Replaced, and as it was when recorded: its change time moved when it
    // lost its name, but nothing wrote to it.
    c.earlier = {Earlier::Is::held, {}, nullptr, was.held.get(), was.st.st_size};
  } else {
    c.earlier.is = Earlier::Is::unknown;
  }
  return c;
}

std::string ProtectedContent::changes(const fs::path& base) const {
  auto shown = [&](const fs::path& p) {
    return support::printable(paths::lexically_within(p, base, paths::Within::strictly_below)
                                  ? p.lexically_relative(base).string()
                                  : p.string());
  };
  std::vector<Change> found;
  for (const auto& f : files_) {
    if (auto c = compare(f)) found.push_back(std::move(*c));
  }
  for (const auto& dir : dirs_) {
    for (const auto& p : files_in(dir)) {
      const bool known = std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.path == p; });
      File absent;
      absent.path = p;
      if (!known) {
        if (auto c = compare(absent)) found.push_back(std::move(*c));
      }
    }
  }

  std::vector<std::string> told;
  for (const auto& c : found) {
    if (c.now == Kind::regular && is_git_config(c.path)) tell_program_settings(c.earlier, c.path, shown(c.path), told);
  }
  ChangeTeller lines(told);
  for (const auto& c : found) {
    switch (c.now) {
      case Kind::absent:
        // Nothing of it is left to run; what it held is not news to anyone.
        told.push_back(fmt::format("vesk: sandbox: {} was removed during the run", shown(c.path)));
        break;
      case Kind::other:
        told.push_back(fmt::format("vesk: sandbox: {} {} during the run: it is now {}", shown(c.path), c.verb, c.what));
        break;
      case Kind::regular:
        tell_changed_lines(c.earlier, c.path, shown(c.path), c.verb, lines, told);
        break;
    }
  }
  if (lines.counted() > kMostLinesShown) {
    told.push_back(fmt::format("… and {} more changed lines", lines.counted() - kMostLinesShown));
  }
  std::string out;
  for (const auto& t : told) out += t + "\n";
  return out;
}

}  // namespace vesk::sandbox
