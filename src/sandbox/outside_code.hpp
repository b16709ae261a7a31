// What the programs vesk starts outside the sandbox (a plugin's hooks, MCP
// servers) load their code from. A confined command sees it read-only, and
// its replacement from outside ends the run, as with a repository's hooks:
// a program the person trusted then changes only through what the person
// sees, never through a confined command, and the bytes vesk checks before
// a start are the bytes that start.
//
// A directory is protected whole, unless it is itself one of the roots the
// command must be able to write (the working directory, say): then only what
// in it the program may load is.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::sandbox {

struct OutsideCode {
  std::filesystem::path path;  // absolute
  bool directory = false;
  std::vector<std::filesystem::path> loads = {};  // a directory's, see above
  bool operator==(const OutsideCode&) const = default;
};

// The current list, shared by every sandbox of a session and replaced when
// the session reads its plugins again.
class OutsideCodeSet {
 public:
  void set(std::vector<OutsideCode> code);
  std::shared_ptr<const std::vector<OutsideCode>> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<OutsideCode>> code_ = std::make_shared<const std::vector<OutsideCode>>();
};

struct WritableRoot;

// Whether a write to `target` changes code of `code`: a named file, or what
// lies in a directory protected whole. A directory that is, or holds, one of
// `roots` (canonical) covers only what in it the program may load, as in the
// sandbox. Links are followed, so a write through one is caught too.
bool outside_code_covers(const std::vector<OutsideCode>& code, const std::filesystem::path& target,
                         const std::vector<std::filesystem::path>& roots);

// Adds to `root` the paths of `code` that lie below it. `roots` are the
// directories a command must be able to write as a whole (canonical).
void protect_outside_code(WritableRoot& root, const std::vector<OutsideCode>& code,
                          const std::vector<std::filesystem::path>& roots);

}  // namespace vesk::sandbox
