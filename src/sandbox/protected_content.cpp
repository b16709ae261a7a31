/*
 * Records what the protected entries held when a run begins, and later tells what differs in them.
 * record stats each path; a directory is listed one level deep, and each file goes through
 * look_at, which shares one Budget across the record. look_at keeps an open descriptor, the whole
 * text or per-line digests, or only stat data when the budget is spent. changes runs compare on
 * every recorded File, then lists the recorded directories again for newcomers. tell then writes
 * new program settings of git configuration files ahead of every changed-lines notice.
 */
#include "sandbox/protected_content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "home-layout/home_layout.hpp"
#include "paths/containment.hpp"
#include "sandbox/changed_lines.hpp"
#include "sandbox/content_pieces.hpp"
#include "sandbox/new_program_settings.hpp"
#include "support/directory_listing.hpp"
#include "support/entry_status.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The most files looked at in one directory: each costs every launch an open.
constexpr std::size_t kMostFilesInADir = 64;

// The link's target is read, not followed, so a link is named without opening what it points to.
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

// Both fields must match: a write within the same second still moves the nanoseconds on a clock
// fine enough to show it.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Same device and inode means the name still leads to the recorded file rather than one renamed
// over it.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file at `path` holds `text` exactly.
bool holds(const fs::path& path, std::string_view text) {
  // A file that cannot be opened or read counts as not holding `text`, so compare goes on to
  // report it as changed.
  support::UniqueFd fd = open_entry(path);
  if (!fd) return false;
  auto now = whole(fd.get(), text.size());
  return now && *now == text;
}

}  // namespace

// The files git reads its settings from; only these are read as settings.
bool ProtectedContent::is_git_config(const fs::path& path) const {
  // By name alone: any entry called "config" counts, in whatever directory; any other file counts
  // only when listed exactly in git_configs_.
  const auto name = path.filename();
  return name == "config" || name == "config.worktree" ||
         std::find(git_configs_.begin(), git_configs_.end(), path) != git_configs_.end();
}

ProtectedContent::File ProtectedContent::look_at(const fs::path& path, Budget& budget,
                                                 const struct timespec& now) const {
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
  // lstat first, so a symbolic link or other entry is named and never opened.
  if (::lstat(path.c_str(), &st) != 0 || !note(st)) return f;
  support::UniqueFd fd = open_entry(path);
  // The opened descriptor is checked again, since the name may have been swapped for something
  // else after the lstat.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !note(st)) return f;
  f.kind = Kind::regular;
  f.stamp = support::FileStamp(st, now);
  // Holding is worth it only when the stamp can reveal a later write and no second name could
  // bypass the read-only mount.
  if (f.stamp.tells() && st.st_nlink == 1 && budget.held < kMostHeldFiles) {
    f.held = std::move(fd);
    ++budget.held;
    return f;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Room left in the run's read budget; the min keeps the subtraction from wrapping once read has
  // passed the limit. With 15 MiB already read, a 2 MiB file finds 1 MiB left and is recorded with
  // neither text nor digests, which is compared as unknown.
  if (size > kMostReadAtOnce - std::min(budget.read, kMostReadAtOnce)) return f;
  budget.read += size;
  if (size <= kMostKeptBytes) {
    f.text = whole(fd.get(), kMostKeptBytes);
    // When the whole read fails, the file falls through to digests instead.
    if (f.text) return f;
  }
  f.digests = digests_of(fd.get(), is_git_config(path));
  return f;
}

std::optional<DigestedContent> ProtectedContent::digests_of(int fd, bool git_config) {
  DigestedContent d;
  FilePieces lines(fd);
  for_each_line(lines.pieces(), [&](std::string_view, const LineDigest& line) {
    // Past kMostDigestedLines the rest of the file is not digested; too_many_lines later bars the
    // in-place comparison.
    if (d.lines.size() >= kMostDigestedLines) {
      d.too_many_lines = true;
      return false;
    }
    d.lines.push_back(line);
    return true;
  });
  // A second pass over the same descriptor; files that are not git configuration get empty counts.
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
    // Only entries reported as directories are skipped; one whose type is unknown is kept and
    // look_at names it for what it is.
    if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
    // Never a secret's text, should a home be laid out here.
    if (home_layout::is_own_secret_name(name, false) || home_layout::is_own_secret_name(name, true)) continue;
    out.push_back(dir / name);
    // The cut comes before sorting, so which 64 are kept follows the order readdir returns.
    if (out.size() >= kMostFilesInADir) break;
  }
  // Sorted, so the record and the later listing name files in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

ProtectedContent ProtectedContent::record(const std::vector<fs::path>& paths,
                                          const std::vector<fs::path>& git_configs) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return record(paths, now, git_configs);
}

ProtectedContent ProtectedContent::record(const std::vector<fs::path>& paths, const struct timespec& now,
                                          const std::vector<fs::path>& git_configs) {
  ProtectedContent record;
  record.git_configs_ = git_configs;
  Budget budget;
  for (const auto& p : paths) {
    // A directory is remembered so that files appearing in it are found; anything else, missing
    // included, is looked at as a file.
    if (const auto st = support::entry_status(p); st && S_ISDIR(st->st_mode)) {
      record.dirs_.push_back(p);
      for (const auto& f : files_in(p)) record.files_.push_back(record.look_at(f, budget, now));
    } else {
      record.files_.push_back(record.look_at(p, budget, now));
    }
  }
  return record;
}

std::optional<ProtectedContent::Change> ProtectedContent::compare(const File& was) const {
  Change c;
  c.path = was.path;
  const auto there = support::entry_status(was.path);
  if (!there) {
    // Missing then and missing now: nothing to tell.
    if (was.kind == Kind::absent) return std::nullopt;
    c.now = Kind::absent;
    c.verb = "was removed";
    return c;
  }
  const struct stat& now = *there;
  c.verb = was.kind == Kind::absent ? "appeared" : "changed";
  if (!S_ISREG(now.st_mode)) {
    c.now = Kind::other;
    c.what = kind_of(was.path, now);
    // Still not a regular file: a change only if its description differs, such as a link's new
    // target.
    if (was.kind == Kind::other && was.what == c.what) return std::nullopt;
    return c;
  }
  // It became a regular file: reported with its earlier content left unknown.
  if (was.kind != Kind::regular) return c;
  // Each check below can only clear the file; when none does, it falls through as changed.
  if (same_file(was.st, now)) {
    // Not replaced: written to in place, if at all.
    if (was.stamp.holds(now)) return std::nullopt;
    if (was.text && holds(was.path, *was.text)) return std::nullopt;
    if (was.digests && !was.digests->too_many_lines) {
      support::UniqueFd fd = open_entry(was.path);
      // The settings pass is skipped here: only the line digests are compared.
      const auto digests = fd ? digests_of(fd.get(), false) : std::nullopt;
      if (digests && !digests->too_many_lines && digests->lines == was.digests->lines) return std::nullopt;
    }
  }
  struct stat held {};
  if (was.text) {
    // The earlier content is chosen from the best available: kept text, then digests, then the
    // held descriptor, otherwise unknown.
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
  std::vector<Change> found;
  for (const auto& f : files_) {
    if (auto c = compare(f)) found.push_back(std::move(*c));
  }
  for (const auto& dir : dirs_) {
    for (const auto& p : files_in(dir)) {
      // A path in files_ was already compared above; only newcomers are compared against an absent
      // File, giving "appeared".
      const bool known = std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.path == p; });
      File absent;
      absent.path = p;
      if (!known) {
        if (auto c = compare(absent)) found.push_back(std::move(*c));
      }
    }
  }
  return tell(found, base);
}

std::string ProtectedContent::changes_through_second_names(const fs::path& base) const {
  std::vector<Change> found;
  for (const auto& f : files_) {
    // Only files that had a second name when recorded, since only those could be written to
    // through an unprotected name.
    if (f.kind != Kind::regular || f.st.st_nlink < 2) continue;
    if (auto c = compare(f)) found.push_back(std::move(*c));
  }
  return tell(found, base);
}

std::string ProtectedContent::tell(const std::vector<Change>& found, const fs::path& base) const {
  auto shown = [&](const fs::path& p) {
    return support::printable(paths::lexically_within(p, base, paths::Within::strictly_below)
                                  ? p.lexically_relative(base).string()
                                  : p.string());
  };
  std::vector<std::string> told;
  for (const auto& c : found) {
    // This loop runs over every change before any changed lines are told, so new program settings
    // always open the notice.
    if (c.now == Kind::regular && is_git_config(c.path)) {
      tell_new_program_settings(c.earlier, c.path, shown(c.path), told);
    }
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
  lines.tell_rest();
  std::string out;
  // Each told entry ends with its own newline.
  for (const auto& t : told) out += t + "\n";
  return out;
}

}  // namespace vesk::sandbox
