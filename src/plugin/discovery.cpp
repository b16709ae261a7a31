/*
 * Builds the plugin set for one run and gives access to the trust store. `roots` lists up to four
 * plugin directories: vesk's home, the other agent's user directory, and the workspace's `.vesk`
 * and `.claude`. `discover` reads each root, then adds the other agent's recorded installs, then
 * the pseudo-plugins of up to four directories. It passes everything to `PluginSet::compose` and
 * pins the programs of each plugin that survives. An error in a native root fails the call; one in
 * a foreign root goes to `notices` and that root is dropped. The only state shared between calls
 * is the once-per-file warning set used by `trust_store_for_reading`.
 */
#include "plugin/discovery.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "plugin/component_files.hpp"
#include "plugin/foreign_installs.hpp"
#include "plugin/program_files.hpp"
#include "support/atomic_file.hpp"
#include "support/file_lock.hpp"
#include "support/environment.hpp"
#include "support/printable.hpp"

namespace vesk::plugin::lifecycle {

namespace {

using plugin::PluginScope;
using support::printable;

// One directory whose own commands, skills and `.mcp.json` load as a plugin under a fixed name;
// `name` points at a string literal.
struct PseudoPlugin {
  std::string dir;
  const char* name;
  PluginScope scope;
  bool native;
};

// A directory counts only with a `commands` or `skills` directory or a regular `.mcp.json`; a
// directory holding only hooks does not.
bool qualifies(const std::filesystem::path& dir) {
  return plugin::directory_at(dir / "commands") || plugin::directory_at(dir / "skills") ||
         plugin::regular_file_at(dir / ".mcp.json");
}

// The strings are concatenated, not joined as paths, so `rest` must begin with '/'. A result that
// `AbsPath::try_from` refuses yields none, and `add` then leaves that root out.
std::optional<paths::AbsPath> joined(const std::string& base, std::string_view rest) {
  auto path = paths::AbsPath::try_from(base + std::string(rest));
  return path ? std::optional(std::move(*path)) : std::nullopt;
}

// A command reads the trust store more than once (its composition, then the
// command itself; an editor server once per session): one warning per file
// and process is enough.
bool first_warning_about(const std::filesystem::path& store) {
  // These are shared by every call and thread of the process; the mutex guards the set.
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  // Keyed by the path's native string: `insert` reports a new element only for the first call with
  // that exact string.
  return warned.insert(store.native()).second;
}

// Whether `project` is the person's own directory under another name: vesk's
// home (or the other agent's) is the project's `.vesk` (`.claude`) when the
// workspace is the home it lies in. It is read once, as the person's.
bool is_own(const std::string& project, const std::optional<std::string>& own) {
  // With no home to compare against, nothing is the person's own.
  if (!own) return false;
  std::error_code ec;
  // A path that cannot be compared, for instance one that does not exist, sets `ec` and counts as
  // not own.
  return std::filesystem::equivalent(project, *own, ec) && !ec;
}

}  // namespace

PluginPlaces PluginPlaces::of(paths::AbsPath home, paths::AbsPath workspace) {
  std::optional<std::string> user_home = support::home_dir();
  // An empty HOME counts as none; otherwise "" + "/.claude/plugins" would name a directory at the
  // filesystem root.
  if (user_home && user_home->empty()) user_home.reset();
  return PluginPlaces{std::move(home), std::move(workspace), std::move(user_home)};
}

std::vector<PluginRoot> roots(const PluginPlaces& places) {
  std::vector<PluginRoot> out;
  auto add = [&](const std::string& base, std::string_view rest, PluginScope scope, bool native) {
    if (auto dir = joined(base, rest)) out.push_back(PluginRoot{std::move(*dir), scope, native});
  };
  add(places.home.str(), "/plugins", PluginScope::User, true);
  if (places.user_home) add(*places.user_home, "/.claude/plugins", PluginScope::User, false);
  const std::optional<std::string> claude =
      places.user_home ? std::optional(*places.user_home + "/.claude") : std::nullopt;
  // When `workspace/.vesk` is vesk's home, for example home ~/.vesk with workspace ~, its plugins
  // are already read as User from `home/plugins`, so the Project root is dropped.
  if (!is_own(places.workspace.str() + "/.vesk", places.home.str())) {
    add(places.workspace.str(), "/.vesk/plugins", PluginScope::Project, true);
  }
  // The same rule applies to `.claude`. Without a user home, `claude` is none, `is_own` is false
  // and the root is kept.
  if (!is_own(places.workspace.str() + "/.claude", claude)) {
    add(places.workspace.str(), "/.claude/plugins", PluginScope::Project, false);
  }
  return out;
}

ChangeResult<PluginSet> discover(const PluginPlaces& places, std::FILE* notices) {
  std::vector<plugin::ResolvedPlugin> found;
  for (const PluginRoot& root : roots(places)) {
    auto plugins = plugin::discover_root(root.dir, root.scope, root.native);
    if (!plugins) {
      // A native root's failure ends all of discovery, with the root named in the error.
      if (root.native) return std::unexpected(ChangeError::from(plugins.error(), "reading plugins under " + root.dir.str()));
      // The names in it are a repository's, shown at every start: escaped,
      // they cannot write on the terminal.
      if (notices != nullptr) {
        fmt::print(notices, "vesk: skipping plugins under {}: {}\n", printable(root.dir.str()),
                   printable(plugins.error().message()));
      }
      // The whole foreign root is dropped, so its good packages go too, not only the broken one.
      continue;
    }
    for (auto& p : *plugins) found.push_back(std::move(p));
  }

  if (places.user_home) {
    const auto record = std::filesystem::path(*places.user_home) / ".claude/plugins/installed_plugins.json";
    for (const auto& install : plugin::foreign_installs(record, places.workspace)) {
      // The plugin is loaded without a name and then given the recorded one, whatever its own
      // manifest says. Installs that fail to load are skipped silently.
      auto loaded = plugin::load_named(install.path.str(), PluginScope::User, false, std::nullopt);
      if (!loaded) continue;
      loaded->name = install.name;
      bool taken = false;
      // A name already found, whether from a root or an earlier install, keeps its place; later
      // installs of it are dropped.
      for (const auto& p : found) taken = taken || p.name == install.name;
      if (!taken) found.push_back(std::move(*loaded));
    }
  }

  // The candidates have fixed names. The other agent's user directory is a candidate only when a
  // user home is known.
  std::vector<PseudoPlugin> pseudo{{places.home.str(), "local", PluginScope::User, true}};
  if (places.user_home) pseudo.push_back({*places.user_home + "/.claude", "claude", PluginScope::User, false});
  pseudo.push_back({places.workspace.str() + "/.vesk", "workspace", PluginScope::Project, true});
  pseudo.push_back({places.workspace.str() + "/.claude", "claude-workspace", PluginScope::Project, false});
  for (const auto& entry : pseudo) {
    // A Project candidate that is really vesk's home or the user's `.claude` is skipped here,
    // because it is already a User candidate.
    const bool project_is_own = entry.scope == PluginScope::Project &&
                                (is_own(entry.dir, places.home.str()) ||
                                 (places.user_home && is_own(entry.dir, *places.user_home + "/.claude")));
    if (project_is_own) continue;
    if (!qualifies(entry.dir)) continue;
    auto loaded = plugin::load_named(entry.dir, entry.scope, entry.native, std::string(entry.name));
    // Unlike a root, a pseudo-plugin that fails to load is skipped even when native, with only a
    // notice.
    if (!loaded) {
      if (notices != nullptr) {
        fmt::print(notices, "vesk: skipping {}: {}\n", printable(entry.dir), printable(loaded.error().message()));
      }
      continue;
    }
    found.push_back(std::move(*loaded));
  }

  // Per the tests, compose orders by name, lets Project replace User of the same name, and fails
  // on one name twice in a scope.
  auto set = plugin::PluginSet::compose(std::move(found));
  if (!set) return std::unexpected(ChangeError::from(set.error(), "composing the installed plugins"));
  // Programs are pinned only for the plugins that survive composition, against vesk's home.
  for (auto& p : set->plugins) plugin::pin_programs(p, places.home.str());
  return std::move(*set);
}

ChangeResult<TrustStore> trust_store(const paths::AbsPath& home) {
  auto store = plugin::load_trust_store(home.str());
  if (!store) {
    return std::unexpected(ChangeError{
        fmt::format("the plugin trust store {} is damaged, so trust cannot change until it is fixed or removed "
                    "(removing it forgets every trust decision and install record)",
                    plugin::trust_store_path(home.str()).string()),
        {store.error().cause}});
  }
  return std::move(*store);
}

// Unlike `trust_store`, this never fails: a damaged store becomes an empty one marked unreadable.
TrustStore trust_store_for_reading(const paths::AbsPath& home, std::FILE* notices) {
  auto store = plugin::load_trust_store(home.str());
  if (store) return std::move(*store);
  if (notices != nullptr && first_warning_about(plugin::trust_store_path(home.str()))) {
    fmt::print(notices,
               "vesk: the plugin trust store {} is damaged ({}) — every plugin program is withheld until it is fixed "
               "or removed; once it is gone, `vesk plugin trust <name>` records trust again\n",
               printable(plugin::trust_store_path(home.str()).string()), printable(store.error().cause));
    // Flushed so the warning appears before any later output of the run.
    std::fflush(notices);
  }
  plugin::TrustStore none;
  none.unreadable = true;
  return none;
}

ChangeResult<void> save_trust_store(const paths::AbsPath& home, const TrustStore& store) {
  auto saved = plugin::save_trust_store(home.str(), store);
  if (!saved) return std::unexpected(ChangeError{saved.error().message, {saved.error().cause}});
  return {};
}

ChangeResult<support::UniqueFd> lock_trust_store(const paths::AbsPath& home) {
  // The lock sits beside the store in `home`, so `home` must exist first; it is created with mode
  // 0700.
  if (auto made = support::create_directories(home.str(), 0700); !made) {
    return std::unexpected(ChangeError::from_io(made.error().code, "creating " + home.str()));
  }
  const auto path = plugin::trust_store_path(home.str());
  // The returned descriptor holds the lock; the caller keeps it for the whole read-modify-write.
  auto locked = support::lock_beside(path);
  if (!locked) return std::unexpected(ChangeError::from_io(locked.error(), "locking " + path.string()));
  return std::move(*locked);
}

}  // namespace vesk::plugin::lifecycle
