#include "support/file_stamp.hpp"

namespace vesk::support {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Either time counts: the change time is the one nobody can set, but a
// modification time set ahead (which anyone may) must not pass for settled.
bool changed_lately(const struct stat& st, const struct timespec& now) {
  const auto lately = now.tv_sec - FileStamp::kRacySeconds;
  return st.st_mtim.tv_sec >= lately || st.st_ctim.tv_sec >= lately;
}

struct timespec clock_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

FileStamp::FileStamp(const struct stat& st, const struct timespec& now) : tells_(!changed_lately(st, now)), st_(st) {}

FileStamp::FileStamp(const struct stat& st) : FileStamp(st, clock_now()) {}

FileStamp FileStamp::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp(st);
}

bool FileStamp::holds(const struct stat& now) const {
  return tells_ && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino && now.st_size == st_.st_size &&
         same_time(now.st_mtim, st_.st_mtim) && same_time(now.st_ctim, st_.st_ctim);
}

bool FileStamp::holds(const std::filesystem::path& path) const {
  struct stat now {};
  return tells_ && ::stat(path.c_str(), &now) == 0 && holds(now);
}

}  // namespace vesk::support
