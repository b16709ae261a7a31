/*
 * Makes the staging directories that plugin changes work in, and clears what an interrupted change
 * left behind. Staging::make creates a uniquely named directory under home, which the object owns
 * and deletes with all its contents when destroyed; a moved-from object owns nothing.
 * clear_abandoned first deletes every entry carrying the staging prefix and the trust store's
 * temporary files. It then drops install records whose directory under plugins is gone, saving the
 * store before the caller's copy is replaced.
 */
#include "plugin/staging.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "plugin/discovery.hpp"
#include "support/atomic_file.hpp"
#include "support/logging.hpp"

namespace vesk::plugin::lifecycle {

namespace {

namespace fs = std::filesystem;

// This prefix both names new staging directories and is how clear_abandoned recognises leftovers,
// so the two uses must stay in step.
constexpr std::string_view kStagingPrefix = ".plugin-staging-";

auto staging_log() { return support::logging::logger("vesk_plugin::staging"); }

}  // namespace

ChangeResult<Staging> Staging::make(const paths::AbsPath& home) {
  // mkdtemp overwrites the trailing six X characters in place, so after the call pattern holds the
  // real directory path.
  std::string pattern = home.str() + "/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ChangeError::from_io({errno, std::generic_category()}, "making a staging directory"));
  }
  return Staging(fs::path(pattern));
}

// Emptying other.dir_ keeps the moved-from destructor from deleting the directory this object now
// owns.
Staging::Staging(Staging&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

Staging::~Staging() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // Whatever stays is cleared by the next change.
  if (ec) staging_log()->warn("could not remove {}: {}", dir_.string(), ec.message());
}

ChangeResult<void> clear_abandoned(const paths::AbsPath& home, TrustStore& store) {
  std::error_code ec;
  // A failing step leaves ec set and ends the loop; it is reported after the loop, so a missing or
  // unreadable home is an error.
  for (fs::directory_iterator it(home.str(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().native().starts_with(kStagingPrefix)) continue;
    std::error_code removing;
    fs::remove_all(it->path(), removing);
    if (removing) return std::unexpected(ChangeError::from_io(removing, "removing " + it->path().string()));
  }
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + home.str()));
  if (auto removed = support::remove_abandoned_temp_files(trust_store_path(home.str())); !removed) {
    return std::unexpected(ChangeError{removed.error().message, {}});
  }

  const fs::path installed_root = fs::canonical(fs::path(home.str()) / "plugins", ec);
  // No plugins directory: nothing is installed, and no record is acted on.
  // Any other failure leaves unknown what is installed, so no record is dropped.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + home.str() + "/plugins"));
  std::vector<std::string> gone;
  // Only records marked installed whose root lies directly in the canonical plugins directory are
  // checked; any other record is left alone.
  for (const auto& [root, record] : store.records) {
    if (!record.installed || fs::path(root).parent_path() != installed_root) continue;
    // symlink_status does not follow links, so a dangling link at the root counts as present and
    // its record stays.
    const auto status = fs::symlink_status(root, ec);
    if (status.type() == fs::file_type::not_found) {
      gone.push_back(root);
    } else if (ec) {
      return std::unexpected(ChangeError::from_io(ec, "reading " + root));
    }
  }
  if (gone.empty()) return {};
  // The removals are made on a copy, and store is replaced only after the save succeeds, so a
  // failed save leaves the caller's store matching what is on disk.
  TrustStore changed = store;
  for (const auto& root : gone) changed.records.erase(root);
  if (auto saved = save_trust_store(home, changed); !saved) return saved;
  store = std::move(changed);
  return {};
}

}  // namespace vesk::plugin::lifecycle
