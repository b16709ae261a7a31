// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::test_support {

class TempDir {
 public:
  // `prefix` names the directory ("<prefix>-XXXXXX"), so that one left behind
  // by a crashed test tells which tests made it; `under` is where it is made.
  explicit TempDir(std::string_view prefix = "vesk-test",
                   const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
    std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    // Canonical, so that paths compare equal to what realpath gives.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    // A test may have taken permissions away (to check a refusal); give them
    // back on every directory, never through a link, so that all can go.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.native(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::test_support
