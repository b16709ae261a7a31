// The scratch space of the plugin changes that touch <home>/plugins (add,
// update, remove), and the clearing of what a killed one left there.
//
// How a change stays whole across a kill at any point: every installed
// directory under <home>/plugins has its trust record, so what is there was
// put there by vesk and may be replaced by it. Adding writes the record
// first and then renames the staged directory into place; removing renames
// the directory aside first and then forgets the record. A kill in between
// leaves a record with no directory, which names nothing to list or run and
// is dropped by the next change (adding the same plugin again overwrites it
// anyway). The files themselves are deleted only inside a staging directory,
// after the change is complete.
//
// Every staging directory is made, and every write of the trust store done,
// by a change holding the trust store's lock. A command holding it
// therefore knows any staging directory or temporary trust file it finds to
// be a dead vesk's, and clears it.
#pragma once

#include <filesystem>

#include "paths/abs_path.hpp"
#include "plugin/change_error.hpp"
#include "plugin/trust.hpp"

namespace vesk::plugin::lifecycle {

// A fresh directory beside <home>/plugins (one file system, so moving into
// and out of it is a rename), removed with everything in it when dropped.
class Staging {
 public:
  static ChangeResult<Staging> make(const paths::AbsPath& home);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Under the trust store's lock: removes abandoned staging directories and
// temporary trust files, and drops from `store` (saving it) the install
// records whose directory under <home>/plugins is gone.
ChangeResult<void> clear_abandoned(const paths::AbsPath& home, TrustStore& store);

}  // namespace vesk::plugin::lifecycle
