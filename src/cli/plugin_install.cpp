// Installing plugins into <home>/plugins and fetching them again. Every source
// is fetched into a staging directory beside <home>/plugins (one file system,
// so the final step is a rename), read with the containment a workspace
// plugin gets before anyone is asked to trust it, and moved into place with
// the previous copy kept until the trust record is saved.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "cli/plugin_command.hpp"
#include "plugin/marketplace.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace vesk::cli::plugin_command {

namespace {

namespace fs = std::filesystem;
using plugin::InstallSource;
using support::printable;

// Generous: a clone of a large repository on a slow link.
constexpr auto kGitTimeLimit = std::chrono::minutes(30);

Error plugin_error(const plugin::PluginError& error, std::string context) {
  std::vector<std::string> causes{error.head()};
  if (error.source) causes.push_back(*error.source);
  return Error(std::move(context), std::move(causes));
}

Error io_error(const std::error_code& ec, std::string context) { return Error::from_io(ec).context(std::move(context)); }

// git with nothing inherited that could redirect it: every GIT_* variable of
// ours is cleared, prompts are off, and the transports that run commands are
// refused whatever the user's configuration says.
support::ProcessSpec git(std::vector<std::string> args) {
  support::ProcessSpec spec;
  spec.argv = {"git", "-c", "protocol.ext.allow=never", "-c", "protocol.fd.allow=never", "-c", "core.fsmonitor=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GIT_")) spec.env_remove.emplace_back(entry.substr(0, entry.find('=')));
  }
  spec.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  spec.stdin_mode = support::Stdio::null;
  return spec;
}

struct StepOutput {
  bool started = false;
  bool success = false;
  std::string error;  // trimmed standard error, or why it could not start
  std::string out;
};

StepOutput run_git(std::vector<std::string> args) {
  support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  auto ran = support::run(git(std::move(args)), "", limits);
  if (!ran) {
    const bool started = ran.error().kind == support::ProcessError::Kind::timed_out ||
                         ran.error().kind == support::ProcessError::Kind::io;
    return {started, false, ran.error().message, {}};
  }
  const std::string err = support::utf8::decode_lossy(ran->err.bytes);
  return {true, ran->status.success(), std::string(support::utf8::trim_white_space(err)),
          support::utf8::decode_lossy(ran->out.bytes)};
}

Result<void> run_step(std::vector<std::string> args, const std::string& step) {
  StepOutput out = run_git(std::move(args));
  if (!out.started) return std::unexpected(Error(step, {out.error}));
  if (!out.success) return std::unexpected(Error(fmt::format("{} failed: {}", step, out.error)));
  return {};
}

// Read by git as an option rather than a name.
Result<void> refuse_option_like(const std::optional<std::string>& reference) {
  if (reference && reference->starts_with('-')) {
    return std::unexpected(Error(fmt::format("the git reference `{}` begins with '-'; it would be read as an option",
                                             printable(*reference))));
  }
  return {};
}

Result<void> clone(const std::string& url, const std::optional<std::string>& reference, const fs::path& dest) {
  if (auto refused = refuse_option_like(reference); !refused) return refused;
  std::vector<std::string> args = {"clone", "--quiet", "--no-recurse-submodules", "--depth", "1"};
  if (reference) args.insert(args.end(), {"--branch", *reference});
  args.insert(args.end(), {"--", url, dest.string()});
  StepOutput first = run_git(args);
  if (!first.started) return std::unexpected(Error(fmt::format("running git clone for {}", url), {first.error}));
  if (first.success) return {};
  if (!reference) return std::unexpected(Error(fmt::format("git clone of {} failed: {}", url, first.error)));
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    fs::remove_all(dest, ec);
    if (ec) return std::unexpected(io_error(ec, "clearing " + dest.string()));
  }
  if (auto cloned = run_step({"clone", "--quiet", "--no-recurse-submodules", "--", url, dest.string()},
                             "cloning " + url);
      !cloned) {
    return cloned;
  }
  return run_step({"-C", dest.string(), "checkout", "--quiet", *reference, "--"}, "checking out " + *reference);
}

// The commit of the directory's own checkout. Its repository is named, not
// looked for: git would otherwise walk up from a copy with no .git of its own
// and answer with the commit of whatever repository holds the home.
std::optional<std::string> revision(const fs::path& dir) {
  StepOutput out = run_git({"--git-dir=" + (dir / ".git").string(), "rev-parse", "HEAD"});
  if (!out.success) return std::nullopt;
  std::string text(support::utf8::trim_white_space(out.out));
  if (text.empty()) return std::nullopt;
  return text;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(io_error(ec, "creating " + to.string()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error(ec, "reading " + from.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename() == ".git") continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(io_error(ec, "reading a file type"));
    if (fs::is_regular_file(status)) {
      fs::copy_file(entry, to / entry.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error(ec, "copying " + entry.string()));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_tree(entry, to / entry.filename()); !copied) return copied;
    }
  }
  if (ec) return std::unexpected(io_error(ec, "reading " + from.string()));
  return {};
}

// A fresh directory beside <home>/plugins, removed with everything in it.
class Staging {
 public:
  static Result<Staging> make(const paths::AbsPath& home) {
    std::string pattern = home.str() + "/.plugin-staging-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(io_error({errno, std::generic_category()}, "making a staging directory"));
    }
    return Staging(fs::path(pattern));
  }
  Staging(Staging&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// A staged directory moved into place; the previous copy waits beside it
// until commit() (after the trust record is saved) and comes back otherwise.
class Swap {
 public:
  static Result<Swap> in(const fs::path& staged, const fs::path& dest) {
    Swap swap;
    swap.dest_ = dest;
    std::error_code ec;
    if (fs::exists(dest, ec)) {
      fs::path backup = dest;
      backup += ".replacing";
      if (fs::exists(fs::symlink_status(backup, ec))) {
        fs::remove_all(backup, ec);
        if (ec) return std::unexpected(io_error(ec, "clearing " + backup.string()));
      }
      fs::rename(dest, backup, ec);
      if (ec) return std::unexpected(io_error(ec, fmt::format("moving {} aside", dest.string())));
      swap.backup_ = backup;
    }
    fs::rename(staged, dest, ec);
    if (ec) {
      if (swap.backup_) {
        std::error_code ignored;
        fs::rename(*swap.backup_, dest, ignored);
        swap.backup_.reset();
      }
      return std::unexpected(io_error(ec, "installing into " + dest.string()));
    }
    swap.active_ = true;
    return swap;
  }
  Swap() = default;
  Swap(Swap&& other) noexcept
      : dest_(std::move(other.dest_)), backup_(std::move(other.backup_)), active_(std::exchange(other.active_, false)) {}
  Swap& operator=(Swap&&) = delete;
  // Whatever did not commit is undone.
  ~Swap() { restore(); }

  void commit() {
    if (!active_) return;
    active_ = false;
    if (backup_) {
      std::error_code ignored;
      fs::remove_all(*backup_, ignored);
    }
  }
  void restore() {
    if (!active_) return;
    active_ = false;
    std::error_code ignored;
    if (backup_) {
      fs::path failed = dest_;
      failed += ".failed";
      fs::rename(dest_, failed, ignored);
      fs::rename(*backup_, dest_, ignored);
      fs::remove_all(failed, ignored);
    } else {
      fs::remove_all(dest_, ignored);
    }
  }

 private:
  fs::path dest_;
  std::optional<fs::path> backup_;
  bool active_ = false;
};

bool looks_like_commit(std::string_view reference) {
  if (reference.size() < 7 || reference.size() > 40) return false;
  for (char c : reference) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool moving(const std::optional<std::string>& reference) { return !reference || !looks_like_commit(*reference); }

// A catalog's path entry: relative, no "..", and inside the checkout once
// links are resolved. Nothing left once the "./" are gone ("./") is the
// checkout itself: a repository that is one plugin and its own catalog.
Result<fs::path> entry_path(const fs::path& checkout, std::string path, const std::string& catalog) {
  while (path.starts_with("./")) path.erase(0, 2);
  const fs::path relative(path);
  bool climbs = false;
  for (const auto& piece : relative) climbs = climbs || piece == "..";
  if (relative.is_absolute() || climbs) {
    return std::unexpected(Error(fmt::format("`{}` gives the path `{}`, which leaves its own directory", catalog,
                                             printable(path))));
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(checkout / relative, ec);
  const fs::path root = fs::canonical(checkout, ec);
  const auto inside = paths::AbsPath::from_bytes(resolved.string());
  const auto root_path = paths::AbsPath::from_bytes(root.string());
  if (ec || !inside || !root_path || !inside->is_within(*root_path)) {
    return std::unexpected(Error(fmt::format("`{}` gives the path `{}`, which leaves its own directory", catalog,
                                             printable(path))));
  }
  return resolved;
}

struct Chosen {
  fs::path dir;
  std::optional<std::string> entry;  // the catalog entry, when one was taken
};

// Step 6 of adding: the checkout itself, or one entry of its catalog.
Result<std::optional<Chosen>> choose(const fs::path& checkout, const fs::path& staging,
                                     const std::optional<std::string>& wanted, const PluginIo& io) {
  auto catalog = plugin::Marketplace::load(checkout);
  if (!catalog) return std::unexpected(plugin_error(catalog.error(), "reading the catalog"));
  if (!*catalog) return Chosen{checkout, std::nullopt};
  const plugin::Marketplace& c = **catalog;
  if (!wanted) {
    fmt::print(io.out, "`{}` is a catalog of {} plugins:\n", printable(c.name), c.entries.size());
    for (const auto& e : c.entries) {
      fmt::print(io.out, "  {} — {}\n", printable(e.name), printable(e.description.value_or("")));
    }
    for (const auto& name : c.unsourced) {
      fmt::print(io.out, "  ! {} — listed with no usable source, so vesk cannot install it\n", printable(name));
    }
    return std::unexpected(Error("name one with --plugin <name>"));
  }
  for (const auto& name : c.unsourced) {
    if (name == *wanted) {
      return std::unexpected(Error(fmt::format("`{}` lists `{}` but does not say where to get it; that is the "
                                               "catalog's bug to fix",
                                               printable(c.name), printable(*wanted))));
    }
  }
  const plugin::MarketplaceEntry* entry = c.get(*wanted);
  if (!entry) {
    return std::unexpected(Error(fmt::format("`{}` offers no plugin named `{}`", printable(c.name), printable(*wanted))));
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
Result<void> inside_staging(const fs::path& dir, const fs::path& staging) {
  std::error_code ec;
  const auto resolved = paths::AbsPath::from_bytes(fs::canonical(dir, ec).string());
  const auto root = paths::AbsPath::from_bytes(fs::canonical(staging, ec).string());
  if (ec || !resolved || !root || !resolved->is_within(*root) || *resolved == *root) {
    return std::unexpected(Error(fmt::format("{} is not inside the staging directory", dir.string())));
  }
  return {};
}

bool installed_by_vesk(const plugin::TrustStore& store, const fs::path& dest) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dest, ec);
  if (ec) return false;
  auto it = store.records.find(canonical.string());
  return it != store.records.end() && it->second.installed.has_value();
}

}  // namespace

Result<void> add_plugin(const PluginAdd& args, const paths::AbsPath& home, plugin::TrustStore& store,
                        const PluginIo& io) {
  if (auto refused = refuse_option_like(args.git_ref); !refused) return refused;
  auto staging = Staging::make(home);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path checkout = staging->dir() / "source";
  std::error_code ec;
  const bool local = fs::is_directory(args.source, ec);
  if (local) {
    if (auto copied = copy_tree(args.source, checkout); !copied) return copied;
  } else if (auto cloned = clone(args.source, args.git_ref, checkout); !cloned) {
    return cloned;
  }
  const std::optional<std::string> rev = revision(checkout);

  auto chosen = choose(checkout, staging->dir(), args.plugin, io);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const fs::path plugin_dir = (*chosen)->dir;
  if (auto inside = inside_staging(plugin_dir, staging->dir()); !inside) return inside;

  // Read as a workspace plugin would be: nothing of it may lie outside it.
  auto staged = plugin::load_named(plugin_dir, plugin::PluginScope::Project, true, std::nullopt);
  if (!staged) return std::unexpected(plugin_error(staged.error(), "reading the plugin at " + plugin_dir.string()));
  staged->scope = plugin::PluginScope::User;
  auto allowed = confirm_executables(*staged, args.yes, io);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(Error("not installed"));

  const fs::path plugins_dir = fs::path(home.str()) / "plugins";
  fs::create_directories(plugins_dir, ec);
  if (ec) return std::unexpected(io_error(ec, "creating the plugin directory"));
  const fs::path dest = plugins_dir / staged->name;
  if (fs::exists(fs::symlink_status(dest, ec)) && !installed_by_vesk(store, dest)) {
    return std::unexpected(Error(fmt::format("{} is already there and vesk did not install it; remove it first",
                                             dest.string())));
  }
  auto swap = Swap::in(plugin_dir, dest);
  if (!swap) return std::unexpected(std::move(swap.error()));

  auto dest_path = paths::AbsPath::from_bytes(fs::canonical(dest, ec).string());
  if (!dest_path) return std::unexpected(Error("the installed path", {"not a valid absolute path"}));
  InstallSource source{InstallSource::Path{args.source}};
  if (!local) {
    if ((*chosen)->entry) {
      source.from = InstallSource::Marketplace{args.source, args.source, *(*chosen)->entry, args.git_ref,
                                               moving(args.git_ref)};
    } else {
      source.from = InstallSource::Git{args.source, args.git_ref, moving(args.git_ref)};
    }
  }
  plugin::TrustStore changed = store;
  changed.record_install(*dest_path, staged->name, source, rev);
  auto installed = plugin::load_named(dest, plugin::PluginScope::User, true, std::nullopt);
  if (!installed) {
    return std::unexpected(plugin_error(installed.error(), "reading the installed plugin at " + dest.string()));
  }
  changed.approve(*installed);
  if (auto saved = plugins::save_trust_store(home, changed); !saved) return saved;
  swap->commit();
  store = std::move(changed);

  fmt::print(io.out, "installed `{}` into {}\n", installed->name, dest.string());
  const bool note = std::visit(support::Overloaded{[](const InstallSource::Git& g) { return g.moving; },
                                                   [](const InstallSource::Marketplace& m) { return m.moving; },
                                                   [](const InstallSource::Path&) { return false; }},
                               source.from);
  if (note) {
    fmt::print(io.out, "note: this source can point somewhere else later — `vesk plugin update` will ask again if "
                       "what it runs changes\n");
  }
  return {};
}

Result<void> update_plugins(const std::optional<std::string>& name, const plugin::PluginSet& set,
                            const paths::AbsPath& home, plugin::TrustStore& store, const PluginIo& io) {
  plugin::TrustStore changed = store;
  std::vector<Swap> swaps;  // undone on any failure: no half-updated set
  std::vector<Staging> stagings;
  bool updated = false;
  for (const auto& p : set.plugins) {
    if (name && p.name != *name) continue;
    const plugin::PluginRecord* record = changed.record(p);
    if (!record || !record->installed) continue;
    const InstallSource source = *record->installed;
    if (std::holds_alternative<InstallSource::Path>(source.from)) {
      fmt::print(io.out, "`{}` was installed from a directory; nothing to fetch\n", p.name);
      continue;
    }
    const std::string url = std::visit(support::Overloaded{[](const InstallSource::Git& g) { return g.url; },
                                                           [](const InstallSource::Marketplace& m) { return m.url; },
                                                           [](const InstallSource::Path& d) { return d.path; }},
                                       source.from);
    const std::optional<std::string> reference =
        std::visit(support::Overloaded{[](const InstallSource::Git& g) { return g.reference; },
                                       [](const InstallSource::Marketplace& m) { return m.reference; },
                                       [](const InstallSource::Path&) { return std::optional<std::string>(); }},
                   source.from);
    auto staging = Staging::make(home);
    if (!staging) return std::unexpected(std::move(staging.error()));
    const fs::path checkout = staging->dir() / "source";
    if (auto cloned = clone(url, reference, checkout); !cloned) return cloned;
    const std::optional<std::string> rev = revision(checkout);
    if (record->revision && rev && *record->revision == *rev) {
      fmt::print(io.out, "`{}` is already at {}\n", p.name, *rev);
      continue;
    }
    fs::path plugin_dir = checkout;
    if (const auto* m = std::get_if<InstallSource::Marketplace>(&source.from)) {
      auto chosen = choose(checkout, staging->dir(), m->entry, io);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      plugin_dir = (*chosen)->dir;
    }
    if (auto inside = inside_staging(plugin_dir, staging->dir()); !inside) return inside;
    auto staged = plugin::load_named(plugin_dir, plugin::PluginScope::Project, true, std::nullopt);
    if (!staged) return std::unexpected(plugin_error(staged.error(), "reading the plugin at " + plugin_dir.string()));
    auto swap = Swap::in(plugin_dir, p.root.str());
    if (!swap) return std::unexpected(std::move(swap.error()));
    swaps.push_back(std::move(*swap));
    stagings.push_back(std::move(*staging));
    auto u = plugin::load_named(p.root.str(), p.scope, p.native, std::nullopt);
    if (!u) return std::unexpected(plugin_error(u.error(), "reading the updated plugin at " + p.root.str()));
    changed.record_install(p.root, u->name, source, rev);
    fmt::print(io.out, "updated `{}`{}\n", p.name, rev ? " to " + *rev : std::string());
    const plugin::Trust trust = changed.evaluate(*u);
    if (trust != plugin::Trust::RunsNothing && trust != plugin::Trust::Trusted) {
      fmt::print(io.out, "  what it runs changed, so it is no longer trusted:\n");
      for (const auto& line : plugin::executables(*u)) fmt::print(io.out, "    {}\n", printable(line));
      fmt::print(io.out, "  `vesk plugin trust {}` to allow it again\n", u->name);
    }
    updated = true;
  }
  if (auto saved = plugins::save_trust_store(home, changed); !saved) return saved;
  for (auto& swap : swaps) swap.commit();
  store = std::move(changed);
  if (!name && !updated) fmt::print(io.out, "nothing to update\n");
  return {};
}

}  // namespace vesk::cli::plugin_command
