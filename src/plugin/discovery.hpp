// Finding the plugins of one run: the four plugin roots, the pseudo-plugins
// that carry a directory's own loose commands, skills and MCP servers, and
// the other agent's installs; and the trust store with the lock every change
// to it holds. The command layer's composition and its `plugin` and `mcp`
// commands call these; nothing is cached between calls.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"
#include "plugin/change_error.hpp"
#include "plugin/resolve.hpp"
#include "plugin/trust.hpp"
#include "support/unique_fd.hpp"

namespace vesk::plugin::lifecycle {

struct PluginRoot {
  paths::AbsPath dir;
  PluginScope scope;
  bool native;  // vesk's own layout rather than the other agent's
};

// Where discovery looks; `user_home` none leaves out the other agent's user places.
struct PluginPlaces {
  paths::AbsPath home;
  paths::AbsPath workspace;
  std::optional<std::string> user_home;

  static PluginPlaces of(paths::AbsPath home, paths::AbsPath workspace);  // the user's home from the environment
};

std::vector<PluginRoot> roots(const PluginPlaces& places);

// The plugin set, one per name. Problems in the other agent's places are
// reported on `notices` (none when null) and skipped; those in vesk's own
// places fail.
ChangeResult<PluginSet> discover(const PluginPlaces& places, std::FILE* notices);

// For the commands that change trust: a store that cannot be read is
// refused with how to repair it, never replaced.
ChangeResult<TrustStore> trust_store(const paths::AbsPath& home);
// For everything that only reads it (a run's composition, the listings): a
// store that cannot be read trusts nothing, after a warning on `notices`
// (none when null) that names the file and how to repair it, given once per
// process. The file is left as it is.
TrustStore trust_store_for_reading(const paths::AbsPath& home, std::FILE* notices);
ChangeResult<void> save_trust_store(const paths::AbsPath& home, const TrustStore& store);
// The lock of one read-modify-write of the trust store (its home created
// when missing), released when the descriptor goes.
ChangeResult<support::UniqueFd> lock_trust_store(const paths::AbsPath& home);

}  // namespace vesk::plugin::lifecycle
