// Moving a staged plugin directory into its place under <home>/plugins, and
// back again when the change it belongs to fails.
#pragma once

#include <filesystem>

#include "plugin/change_error.hpp"

namespace vesk::plugin::lifecycle {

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
