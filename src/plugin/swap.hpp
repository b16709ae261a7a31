// Moving a staged plugin directory into its place under <home>/plugins, and
// back again when the change it belongs to fails; and the syncs that make the
// move survive a power cut.
#pragma once

#include <filesystem>

#include "plugin/change_error.hpp"

namespace vesk::plugin::lifecycle {

// Every file of a staged tree on disk, so that a power cut after it is moved
// into place cannot leave it there empty: the whole file system it lies on is
// synced, which is one call however many files the tree holds.
ChangeResult<void> sync_staged_tree(const std::filesystem::path& staged);

// The names in `dir` on disk: after a swap into it, so that a power cut
// cannot bring back what was there before once the change said it was done.
ChangeResult<void> sync_directory(const std::filesystem::path& dir);

// A staged directory moved into place. A copy already there is exchanged
// with it in one step, so the plugin never goes missing; the old copy then
// lies where the staged one was and goes with the staging directory. Until
// commit(), dropping the swap puts both back. (A file system that cannot
// exchange gets two renames, with a moment between them without the plugin.)
class Swap {
 public:
  static ChangeResult<Swap> in(const std::filesystem::path& staged, const std::filesystem::path& dest);
  Swap() = default;
  Swap(Swap&& other) noexcept;
  Swap& operator=(Swap&&) = delete;
  // Whatever did not commit is undone.
  ~Swap() { restore(); }

  void commit() { active_ = false; }
  void restore();

 private:
  std::filesystem::path staged_;
  std::filesystem::path dest_;
  bool replacing_ = false;
  bool apart_ = false;
  bool active_ = false;
};

}  // namespace vesk::plugin::lifecycle
