// Finding the plugins of one run: the four plugin roots, the pseudo-plugins
// that carry a directory's own loose commands, skills and MCP servers, the
// other agent's installs, and the composition step that withholds the
// programs of untrusted plugins (with a notice for each). The composition and
// the `plugin` command call these; nothing is cached between calls.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "paths/abs_path.hpp"
#include "support/unique_fd.hpp"
#include "plugin/resolve.hpp"
#include "plugin/trust.hpp"

namespace vesk::cli::plugins {

struct PluginRoot {
  paths::AbsPath dir;
  plugin::PluginScope scope;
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
// reported on `notices` and skipped; those in vesk's own places fail.
Result<plugin::PluginSet> discover(const PluginPlaces& places, std::FILE* notices);

// For the commands that change trust: a store that cannot be read is
// refused with how to repair it, never replaced.
Result<plugin::TrustStore> trust_store(const paths::AbsPath& home);
// For everything that only reads it (a run's composition, the listings): a
// store that cannot be read trusts nothing, after a warning on `notices`
// (none when null) that names the file and how to repair it, given once per
// process. The file is left as it is.
plugin::TrustStore trust_store_for_reading(const paths::AbsPath& home, std::FILE* notices);
Result<void> save_trust_store(const paths::AbsPath& home, const plugin::TrustStore& store);
// The lock of one read-modify-write of the trust store (its home created
// when missing), released when the descriptor goes.
Result<support::UniqueFd> lock_trust_store(const paths::AbsPath& home);

// The lines shown for withheld plugins; empty when none was withheld. While
// the store cannot be read, its own warning says how to allow them again.
std::vector<std::string> withheld_notices(const std::vector<plugin::Withheld>& withheld,
                                          bool store_unreadable = false);

// Reads the trust store, discovers, withholds and writes the notices: the
// plugin set a composition hands on.
Result<plugin::PluginSet> compose_plugins(const PluginPlaces& places, std::FILE* notices);

}  // namespace vesk::cli::plugins
