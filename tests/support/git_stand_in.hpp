// A `git` of the test's own in front of the real one on PATH for as long as
// it lives: a shell snippet runs first (to log or hold the call), then the
// real git with the same arguments. Tests see which gits a component starts,
// and when, without tracing it. Header-only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::test_support {

class GitStandIn {
 public:
  // `snippet` sees the arguments as "$@"; the stand-in lives in `dir`.
  GitStandIn(const std::filesystem::path& dir, std::string_view snippet)
      : saved_path_(::getenv("PATH") != nullptr ? ::getenv("PATH") : "") {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "git") << "#!/bin/sh\n" << snippet << "\nexec '" << real_git() << "' \"$@\"\n";
    std::filesystem::permissions(dir / "git", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + saved_path_).c_str(), 1);
  }
  ~GitStandIn() { ::setenv("PATH", saved_path_.c_str(), 1); }
  GitStandIn(const GitStandIn&) = delete;
  GitStandIn& operator=(const GitStandIn&) = delete;

 private:
  std::string real_git() const {
    std::string_view rest = saved_path_;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(':'), rest.size());
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, end)) / "git";
      if (!rest.substr(0, end).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return "/usr/bin/git";
  }

  std::string saved_path_;
};

}  // namespace vesk::test_support
