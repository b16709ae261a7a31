#include "checkpoint/unchanged_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "checkpoint/index_file.hpp"

namespace vesk::checkpoint::detail {

namespace {

// Only the modes git writes: git keeps another one while the stat data
// match, and the snapshot would hold it.
bool same_kind(std::uint32_t mode, const struct stat& st) {
  const bool executable = (st.st_mode & S_IXUSR) != 0;
  switch (mode) {
    case 0100644:
      return S_ISREG(st.st_mode) && !executable;
    case 0100755:
      return S_ISREG(st.st_mode) && executable;
    case 0120000:
      return S_ISLNK(st.st_mode);
    default:
      return false;  // a nested repository's commit, or a mode git never writes
  }
}

template <class Number>
std::uint32_t low_bits(Number value) {
  return static_cast<std::uint32_t>(value);
}

bool same_stat(const IndexStat& noted, const struct stat& st) {
  return noted.mtime_seconds == low_bits(st.st_mtim.tv_sec) &&
         noted.mtime_nanoseconds == low_bits(st.st_mtim.tv_nsec) &&
         noted.ctime_seconds == low_bits(st.st_ctim.tv_sec) &&
         noted.ctime_nanoseconds == low_bits(st.st_ctim.tv_nsec) && noted.device == low_bits(st.st_dev) &&
         noted.inode == low_bits(st.st_ino) && noted.uid == low_bits(st.st_uid) && noted.gid == low_bits(st.st_gid) &&
         noted.size == low_bits(st.st_size);
}

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// The finest unit of time the file system kept in `nanoseconds`, read from
// its trailing zeros: one that keeps whole seconds shows no nanoseconds on any
// file, one that keeps microseconds whole thousands. A file system of finer
// times shows a zero digit by chance only, and is then only taken as coarser.
std::int64_t precision_of(std::uint32_t nanoseconds) {
  std::int64_t unit = 1;
  while (unit < kNanosecondsPerSecond && nanoseconds % (unit * 10) == 0) unit *= 10;
  return unit;
}

// Whether the file's time was noted wholly before `written`, the index's own
// time, at the precision the file system keeps: a file changed later within
// the same unit of time reads with the very time it had, and so the same stat
// data, and only its bytes tell (git looks at them then).
bool noted_before(const IndexStat& noted, const struct timespec& written) {
  const std::int64_t end = static_cast<std::int64_t>(noted.mtime_nanoseconds) + precision_of(noted.mtime_nanoseconds);
  const std::int64_t seconds = static_cast<std::int64_t>(noted.mtime_seconds) + end / kNanosecondsPerSecond;
  if (seconds != written.tv_sec) return seconds < written.tv_sec;
  return end % kNanosecondsPerSecond <= written.tv_nsec;
}

// The number of entries the index at `index` says it holds, from its header
// alone: a large index is not worth reading whole only to be left to git.
std::optional<std::uint32_t> entry_count(const std::string& index) {
  const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char header[12];
  const bool whole = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!whole) return std::nullopt;
  return std::uint32_t{header[8]} << 24 | std::uint32_t{header[9]} << 16 | std::uint32_t{header[10]} << 8 | header[11];
}

}  // namespace

bool plain_entry(const IndexEntry& entry) {
  return entry.stage == 0 && !entry.intent_to_add && !entry.assume_valid && !entry.skip_worktree;
}

bool entry_unchanged(const IndexEntry& entry, const struct stat& st, const struct timespec& written) {
  return noted_before(entry.stat, written) && same_kind(entry.mode, st) && same_stat(entry.stat, st);
}

bool index_matches_work_tree(const std::string& index, const std::string& work_tree) {
  const auto count = entry_count(index);
  if (!count || *count > kMostEntriesCompared) return false;
  struct timespec written {};
  auto read = read_index_file(index, &written);
  if (!read || !*read) return false;
  const std::vector<IndexEntry>& entries = **read;
  std::string path;
  for (const IndexEntry& entry : entries) {
    if (!plain_entry(entry)) return false;
    path.assign(work_tree).append("/").append(entry.path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !entry_unchanged(entry, st, written)) return false;
  }
  return true;
}

}  // namespace vesk::checkpoint::detail
