// Every source is fetched into a staging directory beside <home>/plugins (one
// file system, so the final step is a rename), read with the containment a
// workspace plugin gets before anyone is asked to trust it, and moved into
// place in one rename, the copy it replaces exchanged out into the staging
// directory. Which comes first, the move or the trust record, keeps a killed
// change whole (plugin/staging.hpp).
#include "plugin/install.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "plugin/discovery.hpp"
#include "plugin/fetch.hpp"
#include "plugin/program_files.hpp"
#include "plugin/staging.hpp"
#include "plugin/swap.hpp"
#include "support/hex.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "support/stop_point.hpp"

namespace vesk::plugin::lifecycle {

namespace {

namespace fs = std::filesystem;
using plugin::InstallSource;
using support::printable;

auto install_log() { return support::logging::logger("vesk_plugin::install"); }

bool looks_like_commit(std::string_view reference) {
  if (reference.size() < 7 || reference.size() > 40) return false;
  for (char c : reference) {
    if (!support::hex::is_digit(c)) return false;
  }
  return true;
}

bool moving(const std::optional<std::string>& reference) { return !reference || !looks_like_commit(*reference); }

// A catalog's path entry: relative, no "..", and inside the checkout once
// links are resolved. Nothing left once the "./" are gone ("./") is the
// checkout itself: a repository that is one plugin and its own catalog.
ChangeResult<fs::path> entry_path(const fs::path& checkout, std::string path, const std::string& catalog) {
  while (path.starts_with("./")) path.erase(0, 2);
  const fs::path relative(path);
  bool climbs = false;
  for (const auto& piece : relative) climbs = climbs || piece == "..";
  if (relative.is_absolute() || climbs) {
    return std::unexpected(ChangeError(fmt::format("`{}` gives the path `{}`, which leaves its own directory", catalog,
                                             printable(path))));
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(checkout / relative, ec);
  if (ec) {
    return std::unexpected(ChangeError::from_io(ec, fmt::format("`{}` gives the path `{}`, which cannot be read", catalog,
                                                    printable(path))));
  }
  const fs::path root = fs::canonical(checkout, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + checkout.string()));
  const auto inside = paths::AbsPath::from_bytes(resolved.string());
  const auto root_path = paths::AbsPath::from_bytes(root.string());
  if (!inside || !root_path || !inside->is_within(*root_path)) {
    return std::unexpected(ChangeError(fmt::format("`{}` gives the path `{}`, which leaves its own directory", catalog,
                                             printable(path))));
  }
  return resolved;
}

struct Chosen {
  fs::path dir;
  std::optional<std::string> entry;  // the catalog entry, when one was taken
};

// The directory to install from: the checkout itself when it holds no
// catalog, else the entry named `wanted` (cloned into the staging directory
// when the catalog points at another repository). Without a name, a catalog
// is shown through `report` and nothing is chosen.
ChangeResult<std::optional<Chosen>> choose(const fs::path& checkout, const fs::path& staging,
                                     const std::optional<std::string>& wanted, ChangeReport& report) {
  auto catalog = plugin::Marketplace::load(checkout);
  if (!catalog) return std::unexpected(ChangeError::from(catalog.error(), "reading the catalog"));
  if (!*catalog) return Chosen{checkout, std::nullopt};
  const plugin::Marketplace& c = **catalog;
  if (!wanted) return std::unexpected(report.choose_one(c));
  for (const auto& name : c.unsourced) {
    if (name == *wanted) {
      return std::unexpected(ChangeError(fmt::format("`{}` lists `{}` but does not say where to get it; that is the "
                                               "catalog's bug to fix",
                                               printable(c.name), printable(*wanted))));
    }
  }
  const plugin::MarketplaceEntry* entry = c.get(*wanted);
  if (!entry) {
    return std::unexpected(ChangeError(fmt::format("`{}` offers no plugin named `{}`", printable(c.name), printable(*wanted))));
  }
  if (const auto* path = std::get_if<plugin::EntrySource::Path>(&entry->source.from)) {
    auto dir = entry_path(checkout, path->path, printable(c.name));
    if (!dir) return std::unexpected(std::move(dir.error()));
    return Chosen{*dir, entry->name};
  }
  const auto& git_source = std::get<plugin::EntrySource::Git>(entry->source.from);
  std::optional<std::string> pin;
  if (git_source.pin) pin = git_source.pin->text;
  if (auto cloned = clone(git_source.url, pin, staging / "entry"); !cloned) return std::unexpected(std::move(cloned.error()));
  return Chosen{staging / "entry", entry->name};
}

// Only a directory inside our own staging area is ever moved into <home>/plugins.
ChangeResult<void> inside_staging(const fs::path& dir, const fs::path& staging) {
  std::error_code ec;
  const auto resolved = paths::AbsPath::from_bytes(fs::canonical(dir, ec).string());
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + dir.string()));
  const auto root = paths::AbsPath::from_bytes(fs::canonical(staging, ec).string());
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + staging.string()));
  if (!resolved || !root || !resolved->is_within(*root) || *resolved == *root) {
    return std::unexpected(ChangeError(fmt::format("{} is not inside the staging directory", dir.string())));
  }
  return {};
}

// Whether `dest`, which is there, is a copy vesk installed. One it cannot
// resolve is neither, so the failure is reported rather than taken for a
// person's own directory.
ChangeResult<bool> installed_by_vesk(const plugin::TrustStore& store, const fs::path& dest) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dest, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + dest.string()));
  auto it = store.records.find(canonical.string());
  return it != store.records.end() && it->second.installed.has_value();
}

// Where one plugin comes from, for add and update alike.
struct Fetch {
  std::string source;  // a git URL, or a directory to copy when `local`
  std::optional<std::string> reference;
  bool local = false;
  bool catalog = false;  // the checkout may be a catalog to take `entry` from
  std::optional<std::string> entry;
  std::optional<std::string> unchanged_at;  // a revision at which there is nothing to do
  // The name of a plugin whose manifest gives none (the checkout's own
  // directory is only the staging's `source`); a catalog's entry takes its
  // entry's name.
  std::optional<std::string> unnamed;
};

struct Staged {
  Staging staging;
  fs::path dir;
  plugin::ResolvedPlugin plugin;
  std::optional<std::string> revision;
  std::optional<std::string> entry;  // the catalog entry taken
};

// Fetches into a fresh staging directory, chooses the plugin there, checks
// that it lies inside the staging directory and reads it as a workspace
// plugin is read, so that nothing of it may lie outside it. None when the
// fetched revision is `unchanged_at`.
ChangeResult<std::optional<Staged>> stage_plugin(const Fetch& fetch, const paths::AbsPath& home,
                                                 ChangeReport& report) {
  auto staging = Staging::make(home);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path checkout = staging->dir() / "source";
  if (fetch.local) {
    if (auto copied = copy_tree(fetch.source, checkout); !copied) return std::unexpected(std::move(copied.error()));
  } else if (auto cloned = clone(fetch.source, fetch.reference, checkout); !cloned) {
    return std::unexpected(std::move(cloned.error()));
  }
  auto found_revision = revision(checkout);
  if (!found_revision) return std::unexpected(std::move(found_revision.error()));
  std::optional<std::string> rev = std::move(*found_revision);
  if (fetch.unchanged_at && rev && *fetch.unchanged_at == *rev) return std::nullopt;

  Chosen chosen{checkout, std::nullopt};
  if (fetch.catalog) {
    auto picked = choose(checkout, staging->dir(), fetch.entry, report);
    if (!picked) return std::unexpected(std::move(picked.error()));
    chosen = std::move(**picked);
  }
  if (auto inside = inside_staging(chosen.dir, staging->dir()); !inside) return std::unexpected(std::move(inside.error()));
  const std::optional<std::string> unnamed = chosen.entry ? chosen.entry : fetch.unnamed;
  auto loaded = plugin::load_named(chosen.dir, plugin::PluginScope::Project, true, std::nullopt, unnamed);
  if (!loaded && loaded.error().kind == PluginError::Kind::InvalidName && loaded.error().path == unnamed) {
    return std::unexpected(ChangeError(
        fmt::format("the plugin has no manifest that names it, and `{}`, the name of its source, is not a plugin name "
                    "(1-64 lowercase letters, digits or '-'); give it a plugin.json with a \"name\"",
                    printable(*unnamed))));
  }
  if (!loaded) return std::unexpected(ChangeError::from(loaded.error(), "reading the plugin at " + chosen.dir.string()));
  // Before anything names it or moves it into place.
  if (auto synced = sync_staged_tree(staging->dir()); !synced) return std::unexpected(std::move(synced.error()));
  support::stop_point("synced-staged-tree");
  return Staged{std::move(*staging), std::move(chosen.dir), std::move(*loaded), std::move(rev), std::move(chosen.entry)};
}

// What the person named a source by: a directory's own name (`.` and `a/`
// too), a repository's last part without `.git`.
std::string name_of_source(const std::string& source, bool local) {
  if (local) {
    std::error_code ec;
    const fs::path real = fs::canonical(source, ec);
    return (ec ? fs::absolute(source, ec).lexically_normal() : real).filename().string();
  }
  std::string_view name = source;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const std::size_t cut = name.find_last_of("/:"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return std::string(name);
}

// Stages the requested plugin, in the user's scope that installing gives it,
// and asks the person whether to install it.
ChangeResult<Staged> stage_allowed(const InstallRequest& args, bool local, const paths::AbsPath& home,
                                   ChangeReport& report) {
  auto staged = stage_plugin(
      Fetch{args.source, args.reference, local, true, args.entry, std::nullopt, name_of_source(args.source, local)},
      home, report);
  if (!staged) return std::unexpected(std::move(staged.error()));
  support::stop_point("staged");
  plugin::ResolvedPlugin& found = (*staged)->plugin;
  // Read as a project's plugin so that nothing of it lies outside it; asked
  // about as it will be once installed, so where its programs run is where
  // they will run.
  plugin::set_scope(found, plugin::PluginScope::User);
  auto allowed = report.allow(found);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(ChangeError("not installed"));
  return std::move(**staged);
}

// Where an installed plugin goes.
struct Destination {
  fs::path plugins_dir;  // <home>/plugins
  fs::path dest;         // the plugin's directory in it
  paths::AbsPath root;   // the installed copy's root, as discovery will name it
};

// The place for `name` in <home>/plugins, made when missing; refused when
// something vesk did not install is there already.
ChangeResult<Destination> destination_for(const std::string& name, const paths::AbsPath& home,
                                          const plugin::TrustStore& store) {
  std::error_code ec;
  const fs::path plugins_dir = fs::path(home.str()) / "plugins";
  fs::create_directories(plugins_dir, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "creating the plugin directory"));
  const fs::path dest = plugins_dir / name;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    auto ours = installed_by_vesk(store, dest);
    if (!ours) return std::unexpected(std::move(ours.error()));
    if (!*ours) {
      return std::unexpected(
          ChangeError(fmt::format("{} is already there and vesk did not install it; remove it first", dest.string())));
    }
  }
  auto root = paths::AbsPath::from_bytes((fs::canonical(plugins_dir, ec) / name).string());
  if (ec || !root) return std::unexpected(ChangeError("the installed path", {"not a valid absolute path"}));
  return Destination{plugins_dir, dest, std::move(*root)};
}

// Where the plugin is got again: the repository, through the catalog entry
// when one was taken, or the directory it was copied from, recorded whole so
// that the way to copy it again can name it from anywhere.
InstallSource source_of(const InstallRequest& args, bool local, const std::optional<std::string>& entry) {
  std::error_code ec;
  InstallSource source{InstallSource::Path{fs::absolute(args.source, ec).lexically_normal().string()}};
  if (local) return source;
  if (entry) {
    source.from = InstallSource::Marketplace{args.source, args.source, *entry, args.reference, moving(args.reference)};
  } else {
    source.from = InstallSource::Git{args.source, args.reference, moving(args.reference)};
  }
  return source;
}

// Whether the source follows a reference that moves, rather than a commit.
bool moves(const InstallSource& source) {
  return std::visit(support::Overloaded{[](const InstallSource::Git& g) { return g.moving; },
                                        [](const InstallSource::Marketplace& m) { return m.moving; },
                                        [](const InstallSource::Path&) { return false; }},
                    source.from);
}

// `store` with the install recorded and the copy at its new root trusted,
// its programs pinned.
plugin::TrustStore trusted_with(const plugin::TrustStore& store, const Staged& staged, const paths::AbsPath& root,
                                const InstallSource& source, const paths::AbsPath& home) {
  plugin::TrustStore changed = store;
  changed.record_install(root, staged.plugin.name, source, staged.revision);
  plugin::ResolvedPlugin installed = staged.plugin;
  installed.root = root;
  plugin::pin_programs(installed, home.str());
  changed.approve(installed);
  return changed;
}

// The staged copy moved into place for good. On failure the copy that stays
// goes back first, then `store` as it was before the change: a kill between
// the two leaves a record with no directory, never the reverse.
ChangeResult<void> move_into_place(const fs::path& staged, const Destination& where, const paths::AbsPath& home,
                                   const plugin::TrustStore& store) {
  auto swap = Swap::in(staged, where.dest);
  auto placed = swap ? sync_directory(where.plugins_dir) : ChangeResult<void>(std::unexpected(std::move(swap.error())));
  if (!placed) {
    if (swap) swap->restore();
    if (auto restored = lifecycle::save_trust_store(home, store); !restored) {
      install_log()->warn("could not restore the trust store: {}", restored.error().one_line());
    }
    return placed;
  }
  support::stop_point("synced-plugins-directory");
  support::stop_point("installed");
  swap->commit();
  return {};
}

// The new copies an update swapped in, each undone when dropped before
// commit(). The stagings come first, so they are dropped last: each swap is
// undone while the old copy it put back is still in its staging directory.
struct Swapped {
  std::vector<Staging> stagings;
  std::vector<Swap> swaps;
  std::set<fs::path> parents;  // the directories swapped into
};

// How to fetch again what `source` installed, a repository or a catalog's
// entry; nothing to do when it is still at `revision`.
Fetch fetch_again(const InstallSource& source, const std::optional<std::string>& revision) {
  Fetch fetch;
  std::visit(support::Overloaded{[&](const InstallSource::Git& g) {
                                   fetch.source = g.url;
                                   fetch.reference = g.reference;
                                 },
                                 [&](const InstallSource::Marketplace& m) {
                                   fetch.source = m.url;
                                   fetch.reference = m.reference;
                                   fetch.catalog = true;
                                   fetch.entry = m.entry;
                                 },
                                 [](const InstallSource::Path&) {}},
             source.from);
  fetch.unchanged_at = revision;
  return fetch;
}

// Fetches `p` again from where it was installed from and swaps the new copy
// in, recording it in `changed`. False, with nothing swapped, for a plugin
// vesk did not install, one copied from a directory, and one that is at the
// fetched revision already.
ChangeResult<bool> update_one(const plugin::ResolvedPlugin& p, plugin::TrustStore& changed, const paths::AbsPath& home,
                              ChangeReport& report, Swapped& swapped) {
  const plugin::PluginRecord* record = changed.record(p);
  if (!record || !record->installed) return false;
  const InstallSource source = *record->installed;
  if (const auto* copied = std::get_if<InstallSource::Path>(&source.from)) {
    report.copied_from_directory(p, copied->path);
    return false;
  }
  Fetch fetch = fetch_again(source, record->revision);
  fetch.unnamed = p.name;  // a copy already installed keeps its name
  auto staged = stage_plugin(fetch, home, report);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) {
    report.already_at(p, *record->revision);
    return false;
  }
  auto swap = Swap::in((*staged)->dir, p.root.str());
  if (!swap) return std::unexpected(std::move(swap.error()));
  swapped.stagings.push_back(std::move((*staged)->staging));
  swapped.swaps.push_back(std::move(*swap));
  swapped.parents.insert(fs::path(p.root.str()).parent_path());
  auto u = plugin::load_named(p.root.str(), p.scope, p.native, std::nullopt);
  if (!u) return std::unexpected(ChangeError::from(u.error(), "reading the updated plugin at " + p.root.str()));
  const std::optional<std::string> rev = (*staged)->revision;
  changed.record_install(p.root, u->name, source, rev);
  plugin::pin_programs(*u, home.str());
  report.updated(p, *u, rev, changed.evaluate(*u));
  return true;
}

}  // namespace

// The record is written before the directory is moved into place: a kill
// between the two leaves a record with nothing to list or run, never a
// directory vesk would not own (see plugin/staging.hpp).
ChangeResult<void> install(const InstallRequest& args, const paths::AbsPath& home, TrustStore& store,
                           ChangeReport& report) {
  if (auto refused = refuse_option_like(args.reference); !refused) return refused;
  std::error_code ec;
  const bool local = fs::is_directory(args.source, ec);
  auto staged = stage_allowed(args, local, home, report);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto where = destination_for(staged->plugin.name, home, store);
  if (!where) return std::unexpected(std::move(where.error()));
  const InstallSource source = source_of(args, local, staged->entry);
  plugin::TrustStore changed = trusted_with(store, *staged, where->root, source, home);
  if (auto saved = lifecycle::save_trust_store(home, changed); !saved) return saved;
  support::stop_point("trusted");
  if (auto placed = move_into_place(staged->dir, *where, home, store); !placed) return placed;
  store = std::move(changed);
  report.installed(staged->plugin, where->dest, moves(source));
  return {};
}

// Every copy is moved into place before the store is written once: a
// failure puts them all back, so no set is left half updated. A kill in
// between leaves a new copy under its old record, which it no longer
// matches, so its programs are withheld until trusted again.
ChangeResult<void> update(const std::optional<std::string>& name, const PluginSet& set, const paths::AbsPath& home,
                          TrustStore& store, ChangeReport& report) {
  plugin::TrustStore changed = store;
  Swapped swapped;
  bool updated = false;
  for (const auto& p : set.plugins) {
    if (name && p.name != *name) continue;
    auto one = update_one(p, changed, home, report, swapped);
    if (!one) return std::unexpected(std::move(one.error()));
    updated = updated || *one;
  }
  // The new copies' names on disk before the store names their revisions.
  for (const fs::path& parent : swapped.parents) {
    if (auto synced = sync_directory(parent); !synced) return synced;
  }
  if (!swapped.parents.empty()) support::stop_point("synced-plugins-directory");
  if (auto saved = lifecycle::save_trust_store(home, changed); !saved) return saved;
  for (auto& swap : swapped.swaps) swap.commit();
  store = std::move(changed);
  if (!name && !updated) report.nothing_to_update();
  return {};
}

// Only a directory strictly below <home>/plugins, as its canonical path,
// is ever removed: a plugin elsewhere is the person's own to remove.
ChangeResult<void> remove(const ResolvedPlugin& p, const std::string& name, const paths::AbsPath& home,
                          TrustStore& store) {
  const auto installed_root = paths::AbsPath::try_from(home.str() + "/plugins");
  std::error_code ec;
  const auto canonical_plugins = std::filesystem::canonical(home.str() + "/plugins", ec);
  const bool below = installed_root && p.root.is_within(*installed_root) && p.root != installed_root->normalized();
  const bool canonical_below = !ec && std::filesystem::path(p.root.str()).parent_path() == canonical_plugins;
  if (!below || !canonical_below) {
    return std::unexpected(ChangeError(fmt::format("`{}` was not installed by vesk (it is at {}); remove it the way it got there",
                                             name, p.root.str())));
  }
  // Moved aside in one rename, then forgotten, then deleted with the staging
  // directory: a kill at any point leaves the plugin whole or gone, never a
  // part of it still listed (plugin/staging.hpp).
  auto aside = Staging::make(home);
  if (!aside) return std::unexpected(std::move(aside.error()));
  const std::filesystem::path moved = aside->dir() / "removed";
  std::filesystem::rename(p.root.str(), moved, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "removing " + p.root.str()));
  support::stop_point("moved-aside");
  plugin::TrustStore changed = store;
  changed.forget(p.root);
  if (auto saved = lifecycle::save_trust_store(home, changed); !saved) {
    std::filesystem::rename(moved, p.root.str(), ec);
    if (ec) return std::unexpected(ChangeError::from_io(ec, "putting back " + p.root.str()));
    return saved;
  }
  store = std::move(changed);
  support::stop_point("forgotten");
  return {};
}

}  // namespace vesk::plugin::lifecycle
