// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test is done; and a directory
// outside every temporary one, for places a test needs a session not to take
// for temporary.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// A writable directory that lies under no temporary directory (TMPDIR, /tmp),
// where tests make the places a session must not take for temporary ones
// (those are writable in every session): `preferred` (the build tree's, say)
// when it is one, else /var/tmp, so that such a test also runs in a tree
// cloned under /tmp. Canonical; empty when neither will do.
inline std::filesystem::path outside_temporary(const std::filesystem::path& preferred) {
  namespace fs = std::filesystem;
  // Compared piece by piece: /tmpfoo is not below /tmp.
  auto below = [](const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
  };
  std::error_code ec;
  std::vector<fs::path> temporary = {fs::path("/tmp")};
  if (const fs::path temp = fs::temp_directory_path(ec); !ec) temporary.push_back(temp);
  for (const fs::path& candidate : {preferred, fs::path("/var/tmp")}) {
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || ::access(real.c_str(), W_OK) != 0) continue;
    const bool in_temporary = std::any_of(temporary.begin(), temporary.end(), [&](const fs::path& temp) {
      std::error_code temp_ec;
      const fs::path real_temp = fs::weakly_canonical(temp, temp_ec);
      return !temp_ec && below(real, real_temp);
    });
    if (!in_temporary) return real;
  }
  return {};
}

}  // namespace vesk::test_support
