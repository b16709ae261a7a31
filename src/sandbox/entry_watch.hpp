// Watches the directory entries that a sandbox has mounts on. Replacing such
// an entry from outside (a rename over it, an unlink, git committing a
// `config.lock` over `config`) takes the mounts on it away in every other
// mount namespace, and the command would then see the new file through its
// writable parent. Nothing can stop that while the parent must stay
// writable, so the run ends instead: this tells the launcher the moment a
// watched name is created, removed or renamed from or to in its directory,
// or the directory itself goes. A `<name>.lock` beside a watched file is no
// replace (a confined command may make one as well as git): it is only noted,
// for the watcher to remove once the run is over if nobody uses it
// (left_locks.hpp).
//
// While bwrap sets the mounts up, it also watches every entry on the way to
// each of them: a swap there before the mounts are made would redirect them,
// and the command is then not started at all.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/left_locks.hpp"
#include "support/unique_fd.hpp"

struct inotify_event;

namespace vesk::sandbox {

class EntryWatch {
 public:
  // Starts watching `paths` for the whole run and `setup_paths` until
  // end_setup (their directories must exist; one that no process of this
  // user can ever change is left out). Paths are named in the reasons
  // relative to `base` when below it.
  static std::expected<EntryWatch, std::string> start(const std::vector<std::filesystem::path>& paths,
                                                      const std::vector<std::filesystem::path>& setup_paths,
                                                      const std::filesystem::path& base);

  // Readable when something happened in a watched directory.
  int fd() const { return fd_.get(); }

  // Reads what happened; the reason to stop the run when a watched entry
  // changed, as one line without its end.
  std::optional<std::string> changes();

  // Once the mounts are made: whether any watched entry changed since the
  // start (the reason not to start the command, as one line for the
  // launcher's own message), then stops watching the setup paths. Every change finished before this call is
  // seen, even one still being recorded when the mounts were made.
  std::optional<std::string> end_setup();

  // Whether a watched entry changed since the last look, as changes() says;
  // every change finished before this call is seen.
  std::optional<std::string> changes_by_now();

  // The lock files seen appearing beside watched files, as each was seen.
  const std::vector<SeenLock>& locks_seen() const { return locks_; }

 private:
  struct Watched {
    int wd;
    std::filesystem::path dir;
    std::string name;
    bool lock;        // a file: git makes `<name>.lock` to replace it
    bool setup_only;  // on the way to a mount: watched until it is made
  };

  EntryWatch(support::UniqueFd fd, std::vector<Watched> watched, std::filesystem::path base)
      : fd_(std::move(fd)), watched_(std::move(watched)), base_(std::move(base)) {}

  std::string shown(const std::filesystem::path& p) const;
  std::optional<std::string> reason_in(const inotify_event& event);
  void note_lock(const std::filesystem::path& path);

  support::UniqueFd fd_;
  std::vector<Watched> watched_;
  std::filesystem::path base_;
  std::vector<SeenLock> locks_;
  bool in_setup_ = true;
};

}  // namespace vesk::sandbox
