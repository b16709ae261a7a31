// The vendor lock: at most one process at a time changes a vendor's sign-in
// document. lock_vendor() creates `auth.<vendor>.lock` exclusively beside the
// document, waiting up to 2 s and taking over a lock file older than 60 s; the
// MutationLock it returns removes the file when dropped, if it is still ours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "credentials/auth_file_error.hpp"
#include "paths/abs_path.hpp"

namespace vesk::credentials {

struct LockTiming {
  std::chrono::milliseconds stale_after{60'000};  // strictly older is stale
  std::chrono::milliseconds wait_limit{2'000};
  std::chrono::milliseconds pause{10};
};

class MutationLock {
 public:
  MutationLock(MutationLock&& other) noexcept;
  MutationLock& operator=(MutationLock&&) = delete;
  MutationLock(const MutationLock&) = delete;
  ~MutationLock();

  const std::string& path() const { return path_; }

 private:
  friend std::expected<MutationLock, AuthFileError> lock_vendor(const paths::AbsPath&, std::string_view,
                                                                const LockTiming&);
  MutationLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;  // kept open: its device and inode tell our file from a successor's
};

// Lowercase ASCII letters, digits and dashes, starting with a letter or digit.
bool is_valid_vendor(std::string_view vendor);

// Blocks the calling thread while it waits. Not re-entrant: asking again for a
// lock this thread holds fails with Locked after the waiting limit.
std::expected<MutationLock, AuthFileError> lock_vendor(const paths::AbsPath& dir, std::string_view vendor,
                                                       const LockTiming& timing = {});

}  // namespace vesk::credentials
