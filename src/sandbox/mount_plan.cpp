#include "sandbox/mount_plan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "home-layout/home_layout.hpp"
#include "paths/containment.hpp"
#include "sandbox/placeholders.hpp"
#include "sandbox/sandbox.hpp"
#include "support/directory_listing.hpp"
#include "support/entry_status.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// How a path is named to the person: from the working directory when below it.
std::string shown(const fs::path& p, const fs::path& cwd) {
  return paths::lexically_within(p, cwd, paths::Within::strictly_below) ? p.lexically_relative(cwd).string()
                                                                        : p.string();
}

// A directory shown read-only entry by entry (vesk's home, its `mcp`).
struct View {
  struct Entry {
    std::string name;
    std::optional<std::string> link;  // a symbolic link, made again as it is
    std::vector<View> inner;          // one: a view of its own (`mcp`)
  };
  fs::path dir;
  std::vector<Entry> entries;
};

// A secret of the home kept elsewhere: the link in the home, the file.
struct Kept {
  fs::path link;
  fs::path secret;
};

struct HomeFindings {
  std::vector<View> views;             // placed by depth like any mount
  std::vector<Kept> kept;              // hidden by views of their directories
  std::vector<fs::path> link_targets;  // what the home's links lead to
  std::vector<fs::path> watches;
};

View scan_view(const fs::path& dir, bool mcp, HomeFindings& found);

// `mcp` through a link: the directory it leads to gets the view, where it is.
void scan_linked_mcp(const fs::path& link, HomeFindings& found) {
  auto target = real_path(link);
  if (!target || !fs::is_directory(*target)) return;
  found.views.push_back(scan_view(*target, true, found));
  found.watches.push_back(*target);
}

// The names in `dir` but `.` and `..`, sorted; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(const fs::path& dir) {
  const support::DirectoryListing listing = support::list_directory(dir.c_str());
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entry `name` of a view, as it stands; none when it went meanwhile or
// is a link that cannot be read.
std::optional<View::Entry> view_entry(const std::string& name, const struct stat& st, const fs::path& path) {
  View::Entry entry{name, std::nullopt, {}};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    entry.link = fs::read_symlink(path, ec).string();
    if (ec) return std::nullopt;
  }
  return entry;
}

View scan_view(const fs::path& dir, bool mcp, HomeFindings& found) {
  View view{dir, {}};
  for (const auto& name : names_in(dir).value_or(std::vector<std::string>{})) {
    const fs::path path = dir / name;
    const auto st = support::entry_status(path);
    if (!st) continue;
    const bool link = S_ISLNK(st->st_mode);
    if (home_layout::is_own_secret_name(name, mcp)) {
      // Left out of the view; one kept elsewhere is hidden where it lies.
      if (auto target = link ? real_path(path) : std::nullopt; target && fs::is_regular_file(*target)) {
        found.kept.push_back({path, *target});
      }
      continue;
    }
    auto entry = view_entry(name, *st, path);
    if (!entry) continue;
    if (!mcp && name == "mcp" && link) scan_linked_mcp(path, found);
    if (!mcp && name == "mcp" && S_ISDIR(st->st_mode)) entry->inner.push_back(scan_view(path, true, found));
    if (link && name != "mcp") {
      if (auto target = real_path(path)) found.link_targets.push_back(*target);
    }
    view.entries.push_back(std::move(*entry));
  }
  return view;
}

// The most entries a secret's directory may hold to be shown as a view: each
// is one more mount for every command.
constexpr std::size_t kMostKeptEntries = 256;

// The directory `dir`, where secrets are kept, shown entry by entry without
// `left_out`; none when it holds too much to be shown that way.
std::optional<View> scan_kept_dir(const fs::path& dir, const std::vector<fs::path>& left_out) {
  const auto names = names_in(dir);
  if (!names || names->size() > kMostKeptEntries) return std::nullopt;
  View view{dir, {}};
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    if (std::find(left_out.begin(), left_out.end(), path) != left_out.end()) continue;
    const auto st = support::entry_status(path);
    if (!st) continue;
    if (auto entry = view_entry(name, *st, path)) view.entries.push_back(std::move(*entry));
  }
  return view;
}

void append_view(std::vector<std::string>& a, const View& view) {
  a.insert(a.end(), {"--tmpfs", view.dir.string()});
  for (const auto& e : view.entries) {
    const std::string path = (view.dir / e.name).string();
    if (e.link) {
      a.insert(a.end(), {"--symlink", *e.link, path});
    } else if (!e.inner.empty()) {
      append_view(a, e.inner.front());
    } else {
      // Gone meanwhile: then there is nothing to show.
      a.insert(a.end(), {"--ro-bind-try", path, path});
    }
  }
  a.insert(a.end(), {"--remount-ro", view.dir.string()});
}

enum class Kind { writable, read_only, view };

struct Mount {
  fs::path path;
  Kind kind;
  const View* view = nullptr;
};

// What the plan gathers before it writes bwrap's arguments.
struct Gathered {
  std::vector<Mount> mounts;
  HomeFindings home;
  std::optional<fs::path> home_dir;     // vesk's home, when it is a directory
  std::optional<fs::path> absent_home;  // vesk's home, held empty for the run
};

bool in_writable(const fs::path& p, const std::vector<WritableRoot>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const WritableRoot& r) { return paths::lexically_within(p, r.root); });
}

std::optional<SandboxError> refusal(config_types::SandboxMode mode, const std::vector<WritableRoot>& roots,
                                    const fs::path& cwd) {
  for (const auto& root : roots) {
    if (root.protected_links.empty()) continue;
    return SandboxError::unconfinable(
        std::string(mode_name(mode)),
        fmt::format("{} is a symbolic link, which the sandbox cannot keep read-only (replace it with what it points "
                    "to, or run the command with bash_unsandboxed)",
                    shown(root.protected_links.front(), cwd)));
  }
  return std::nullopt;
}

// vesk's home as a view where it is a directory; where it is not made yet
// and a command could make it, held empty and read-only for the run, as a
// protected path is.
void gather_home(const std::optional<fs::path>& vesk_home, const std::vector<WritableRoot>& roots, Gathered& g) {
  g.home_dir = vesk_home ? real_path(*vesk_home) : std::nullopt;
  if (g.home_dir && fs::is_directory(*g.home_dir)) {
    g.home.views.insert(g.home.views.begin(), scan_view(*g.home_dir, false, g.home));
    if (in_writable(*g.home_dir, roots)) g.home.watches.push_back(*g.home_dir);
    return;
  }
  g.home_dir.reset();
  if (!vesk_home || support::entry_status(*vesk_home)) return;
  auto parent = real_path(vesk_home->parent_path());
  if (parent && in_writable(*parent, roots)) {
    g.absent_home = *parent / vesk_home->filename();
    g.mounts.push_back({*g.absent_home, Kind::read_only});
  }
}

// A secret kept elsewhere is hidden by a view of its directory that leaves
// it out. A cover on the file itself would not hold: a new file renamed over
// it from outside (a sign-in renewing it) takes a mount on the file away in
// every namespace, and the kernel does so before the name leads to the new
// file, so a command reading just then gets the secret as it was, and the
// renewed one after. No rename in the directory reaches the view; only the
// directory itself being replaced ends the run. The view shows the directory
// read-only, as it was when the run began, so it is taken only where a
// command could not write there anyway: not in a writable root, not in vesk's
// home or at another view, which show it already, and not at `/`; and only
// while it holds few enough entries. Elsewhere the command is refused.
bool viewable(const fs::path& dir, const std::vector<WritableRoot>& roots, const Gathered& g) {
  return dir != dir.root_path() && !in_writable(dir, roots) &&
         !(g.home_dir && paths::lexically_within(dir, *g.home_dir)) &&
         std::none_of(g.home.views.begin(), g.home.views.end(), [&](const View& v) { return v.dir == dir; });
}

// The views that hide the kept secrets; the first secret no view can hide,
// if any.
std::optional<Kept> view_kept_dirs(const std::vector<WritableRoot>& roots, Gathered& g) {
  std::map<fs::path, std::vector<Kept>> by_dir;
  for (const auto& k : g.home.kept) by_dir[k.secret.parent_path()].push_back(k);
  for (const auto& [dir, kept] : by_dir) {
    std::vector<fs::path> left_out;
    for (const auto& k : kept) left_out.push_back(k.secret);
    auto view = viewable(dir, roots, g) ? scan_kept_dir(dir, left_out) : std::nullopt;
    if (!view) return kept.front();
    g.home.views.push_back(std::move(*view));
    g.home.watches.push_back(dir);
  }
  return std::nullopt;
}

SandboxError unhidden(config_types::SandboxMode mode, const Kept& k, const fs::path& cwd) {
  return SandboxError::unconfinable(
      std::string(mode_name(mode)),
      fmt::format("{} is a symbolic link to {}, which the sandbox cannot keep hidden (replace it with what it points "
                  "to, or run the command with bash_unsandboxed)",
                  shown(k.link, cwd), shown(k.secret, cwd)));
}

// The views and what the home's links lead to join the mounts, which then
// go outer paths first.
void order_mounts(const std::vector<WritableRoot>& roots, Gathered& g) {
  for (const auto& v : g.home.views) g.mounts.push_back({v.dir, Kind::view, &v});
  for (const auto& t : g.home.link_targets) {
    if (in_writable(t, roots)) g.mounts.push_back({t, Kind::read_only});
  }
  // The view shows all there is below the home, read-only.
  if (g.home_dir) {
    std::erase_if(g.mounts, [&](const Mount& m) {
      return m.kind != Kind::view && paths::lexically_within(m.path, *g.home_dir, paths::Within::strictly_below);
    });
  }
  std::stable_sort(g.mounts.begin(), g.mounts.end(), [](const Mount& a, const Mount& b) {
    const std::size_t da = depth(a.path), db = depth(b.path);
    return da != db ? da < db : a.kind < b.kind;
  });
}

// The writable roots, to ask of a path whether it lies below one of them in
// time bound by its depth (every nested repository adds roots), and the
// files their protected git configurations include.
class RootSet {
 public:
  explicit RootSet(const std::vector<WritableRoot>& roots) {
    for (const auto& r : roots) {
      roots_.insert(r.root.lexically_normal().string());
      for (const auto& included : r.included_configs) included_configs_.insert(included.string());
    }
  }

  // Whether `path` is a file a protected git configuration includes.
  bool included_config(const fs::path& path) const { return included_configs_.contains(path.string()); }

  bool strictly_below_one(const fs::path& p) const {
    const fs::path normal = p.lexically_normal();
    for (fs::path at = normal.parent_path(); at.has_relative_path(); at = at.parent_path()) {
      if (roots_.contains(at.string())) return true;
    }
    return normal.has_relative_path() && roots_.contains(normal.root_path().string());
  }

 private:
  std::unordered_set<std::string> roots_;
  std::unordered_set<std::string> included_configs_;
};

void add_mount(MountPlan& plan, const Mount& m, const RootSet& roots, const std::optional<fs::path>& absent_home) {
  auto& a = plan.mounts;
  const std::string path = m.path.string();
  switch (m.kind) {
    case Kind::writable:
      a.insert(a.end(), {"--bind", path, path});
      // Swapped for a link before bwrap binds it, it would have bwrap bind
      // what the link leads to; the launcher must watch it.
      if (roots.strictly_below_one(m.path)) plan.watches.push_back(m.path);
      break;
    case Kind::read_only:
      if (nothing_real_at(m.path)) {
        plan.holds.push_back({m.path, m.path == absent_home            ? PlaceholderKind::directory
                                      : roots.included_config(m.path) ? PlaceholderKind::file
                                                                       : placeholder_kind(m.path)});
      }
      a.insert(a.end(), {"--ro-bind", path, path});
      plan.watches.push_back(m.path);
      break;
    case Kind::view:
      append_view(a, *m.view);
      break;
  }
}

// The most mounts bwrap is given: its set-up time grows with the square of
// its mounts (some 30 ms at 128, 16 s at 2,900).
constexpr std::size_t kMostBwrapMounts = 128;

// Which of the ordered mounts bwrap makes; the others are left to the mount
// stage, in the same order, once bwrap's are made. bwrap makes the views,
// what lies below one, each writable bind that does not lie right inside
// another writable bind (a bind made inside the sandbox takes the flags of
// the mount it is taken from, which must be a writable one), and every mount
// that holds one of these: so no mount of the stage is above one of
// bwrap's, and both keep the order of the list.
std::vector<bool> made_by_bwrap(const std::vector<Mount>& mounts) {
  std::vector<bool> early(mounts.size(), mounts.size() <= kMostBwrapMounts);
  if (mounts.size() <= kMostBwrapMounts) return early;
  std::unordered_map<std::string, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < mounts.size(); ++i) at[mounts[i].path.string()].push_back(i);
  // The mounts at the nearest path strictly above `p`, if any.
  auto enclosing = [&](const fs::path& p) -> const std::vector<std::size_t>* {
    for (fs::path a = p.parent_path(); a.has_relative_path(); a = a.parent_path()) {
      if (auto it = at.find(a.string()); it != at.end()) return &it->second;
    }
    return nullptr;
  };
  auto below_a_view = [&](const fs::path& p) {
    for (fs::path a = p.parent_path(); a.has_relative_path(); a = a.parent_path()) {
      auto it = at.find(a.string());
      if (it == at.end()) continue;
      for (std::size_t j : it->second) {
        if (mounts[j].kind == Kind::view) return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Mount& m = mounts[i];
    if (m.kind == Kind::view || below_a_view(m.path)) {
      early[i] = true;
    } else if (m.kind == Kind::writable) {
      const auto* outer = enclosing(m.path);
      early[i] = outer == nullptr || std::any_of(outer->begin(), outer->end(),
                                                 [&](std::size_t j) { return mounts[j].kind != Kind::writable; });
    }
  }
  // A mount made by bwrap brings every mount at its path and above it.
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!early[i]) continue;
    for (fs::path a = mounts[i].path;; a = a.parent_path()) {
      if (auto it = at.find(a.string()); it != at.end()) {
        for (std::size_t j : it->second) early[j] = true;
      }
      if (!a.has_relative_path()) break;
    }
  }
  return early;
}

MountPlan write_plan(const Gathered& g, const std::vector<WritableRoot>& roots) {
  MountPlan plan;
  const RootSet root_set(roots);
  const std::vector<bool> early = made_by_bwrap(g.mounts);
  for (std::size_t i = 0; i < g.mounts.size(); ++i) {
    const std::size_t before = plan.mounts.size();
    add_mount(plan, g.mounts[i], root_set, g.absent_home);
    if (early[i]) continue;
    // A plain bind: its three words move to the stage.
    const auto from = plan.mounts.begin() + static_cast<std::ptrdiff_t>(before);
    plan.late_mounts.insert(plan.late_mounts.end(), std::make_move_iterator(from),
                            std::make_move_iterator(plan.mounts.end()));
    plan.mounts.erase(from, plan.mounts.end());
  }
  plan.watches.insert(plan.watches.end(), g.home.watches.begin(), g.home.watches.end());
  return plan;
}

}  // namespace

std::expected<MountPlan, SandboxError> plan_mounts(config_types::SandboxMode mode,
                                                   const std::vector<WritableRoot>& roots,
                                                   const std::optional<fs::path>& vesk_home, const fs::path& cwd) {
  if (auto refused = refusal(mode, roots, cwd)) return std::unexpected(std::move(*refused));
  Gathered g;
  for (const auto& r : roots) g.mounts.push_back({r.root, Kind::writable});
  for (const auto& p : seatbelt::protected_paths(roots)) g.mounts.push_back({p, Kind::read_only});
  gather_home(vesk_home, roots, g);
  if (auto kept = view_kept_dirs(roots, g)) return std::unexpected(unhidden(mode, *kept, cwd));
  order_mounts(roots, g);
  return write_plan(g, roots);
}

}  // namespace vesk::sandbox
