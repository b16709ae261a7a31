// Installing plugins into <home>/plugins, fetching them again and removing
// them: the changes the `plugin` command makes. Each runs under the trust
// store's lock (lock_trust_store), which the caller holds, and keeps a
// killed change whole (plugin/staging.hpp). What the person is told and
// asked goes through a ChangeReport, so the wording stays with the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "paths/abs_path.hpp"
#include "plugin/change_error.hpp"
#include "plugin/marketplace.hpp"
#include "plugin/resolve.hpp"
#include "plugin/trust.hpp"

namespace vesk::plugin::lifecycle {

class ChangeReport {
 public:
  virtual ~ChangeReport() = default;
  // A catalog was fetched and no entry named: shows what it offers and
  // answers why nothing is installed.
  virtual ChangeError choose_one(const Marketplace& catalog) = 0;
  // Whether the programs of `plugin`, about to be installed, may run.
  virtual ChangeResult<bool> allow(const ResolvedPlugin& plugin) = 0;
  // `moving`: the source may point somewhere else later.
  virtual void installed(const ResolvedPlugin& plugin, const std::filesystem::path& dest, bool moving) = 0;
  // `dir`: where it was copied from, as recorded.
  virtual void copied_from_directory(const ResolvedPlugin& plugin, const std::string& dir) = 0;
  virtual void already_at(const ResolvedPlugin& plugin, const std::string& revision) = 0;
  // `trust` is the new copy's; what it runs is `after`'s.
  virtual void updated(const ResolvedPlugin& before, const ResolvedPlugin& after,
                       const std::optional<std::string>& revision, Trust trust) = 0;
  virtual void nothing_to_update() = 0;
};

struct InstallRequest {
  std::string source;  // a git URL, or a directory to copy
  std::optional<std::string> reference;
  std::optional<std::string> entry;  // the catalog entry to take
};

// Adds a plugin (or replaces the copy vesk installed), recording its source
// and trusting what it runs once `report` allows it.
ChangeResult<void> install(const InstallRequest& request, const paths::AbsPath& home, TrustStore& store,
                           ChangeReport& report);
// Fetches every plugin vesk installed from git (or the one named) again.
ChangeResult<void> update(const std::optional<std::string>& name, const PluginSet& set, const paths::AbsPath& home,
                          TrustStore& store, ChangeReport& report);
// Removes a plugin vesk installed and forgets what was decided about it.
ChangeResult<void> remove(const ResolvedPlugin& plugin, const std::string& name, const paths::AbsPath& home,
                          TrustStore& store);

}  // namespace vesk::plugin::lifecycle
