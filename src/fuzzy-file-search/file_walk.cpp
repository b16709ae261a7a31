// The walk that fills the file finder: one "fuzzy-walk" thread that walks
// the root (over 8 walker threads when the process can have them) and hands
// every admitted path to the keyed matcher as soon as it is found.
#include <spdlog/spdlog.h>

#include "fuzzy-file-search/file_matcher.hpp"
#include "fuzzy-file-search/item_store.hpp"
#include "fuzzy-file-search/keyed_matcher.hpp"
#include "home-layout/home_layout.hpp"
#include "support/logging.hpp"

namespace vesk::fuzzy_file_search {
namespace {

constexpr unsigned kWalkThreads = 8;

std::shared_ptr<spdlog::logger> walk_log() { return support::logging::logger("vesk_fuzzy_file_search::walk"); }

}  // namespace

std::optional<std::pair<std::string, bool>> check_entry(const walk::WalkEntry& entry, std::string_view root) {
  if (entry.depth == 0 || entry.path == root) return std::nullopt;
  if (entry.kind != walk::EntryKind::file && entry.kind != walk::EntryKind::dir) return std::nullopt;
  std::string_view rest(entry.path);
  if (root == "/") {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  } else {
    if (!rest.starts_with(root) || rest.size() <= root.size() || rest[root.size()] != '/') return std::nullopt;
    rest.remove_prefix(root.size() + 1);
  }
  if (rest.empty()) return std::nullopt;
  return std::pair{std::string(rest), entry.kind == walk::EntryKind::dir};
}

namespace {

// Links are never offered, so an entry's own name is its canonical one and
// only the few files bearing a secret's name need the full look.
bool is_secret(const walk::WalkEntry& entry, const support::OwnSecrets& secrets) {
  return entry.kind == walk::EntryKind::file && secrets.may_be_secret_name(entry.name()) &&
         secrets.covers_path(entry.path);
}

}  // namespace

void push_match(Injector& injector, std::string_view root, const support::OwnSecrets& secrets,
                const walk::WalkItem& item) {
  if (!item || is_secret(*item, secrets)) return;
  if (auto accepted = check_entry(*item, root)) injector.push(accepted->first, accepted->second);
}

walk::WalkOptions include_hidden(walk::WalkOptions base) {
  base.skip_hidden = false;
  base.ignore.dot_ignore = false;
  base.ignore.gitignore = false;
  return base;
}

walk::WalkOptions FuzzyFileMatcher::base_walker() const {
  walk::WalkOptions options;
  options.threads = kWalkThreads;
  options.skip_hidden = true;
  options.ignore = walk::IgnoreSources{};
  options.parent_ignore_files = true;
  options.require_git = false;
  options.follow_links = false;
  // ".git" at any depth is never entered, whatever else is switched off.
  static const auto no_git = std::make_shared<const walk::GlobOverrides>(*walk::GlobOverrides::build({"!.git"}));
  options.overrides = no_git;
  options.env = options_.env;
  return options;
}

std::vector<FuzzyMatchResult> FuzzyFileMatcher::collect_top_entries(const walk::WalkOptions& walker) const {
  walk::WalkOptions options = walker;
  options.max_depth = 1;
  options.sort = true;
  options.threads = 1;
  options.cancel = {};
  std::vector<FuzzyMatchResult> entries;
  walk::walk({root_}, options, [&](walk::WalkItem& item) {
    if (item && !is_secret(*item, *secrets_)) {
      if (auto accepted = check_entry(*item, walk_root_)) {
        FuzzyMatchResult entry;
        entry.path = std::move(accepted->first);
        entry.folder = accepted->second;
        entries.push_back(std::move(entry));
      }
    }
    return walk::WalkStep::go_on;
  });
  return entries;
}

void FuzzyFileMatcher::stop_walk() {
  walk_cancel_.cancel();
  if (walk_thread_) {
    walk_thread_->join();
    walk_thread_.reset();
  }
}

void FuzzyFileMatcher::restart_walk() {
  restart_walk_inner([](walk::WalkOptions base) { return base; });
}

void FuzzyFileMatcher::restart_walk_inner(const std::function<walk::WalkOptions(walk::WalkOptions)>& prepare) {
  stop_walk();
  bool serial = true;
  if (keyed_) {
    serial = !threads_spawnable(kWalkThreads + 1, options_.start_thread);
    keyed_->restart();
  }
  // Each walk has its own token: the old walk's stays cancelled however
  // soon the new one starts.
  walk_cancel_ = support::CancelSource();
  walk::WalkOptions walker = prepare(base_walker());
  secrets_ = std::make_shared<const support::OwnSecrets>(
      home_layout::find_own_secrets(home_layout::vesk_home_dir(options_.env)));
  top_entries_ = collect_top_entries(walker);
  if (!keyed_) {
    walk_log()->debug("fuzzy walk skipped: matcher disabled");
    return;
  }
  auto injector = std::make_shared<Injector>(keyed_->injector());
  keyed_->tick(0);
  walker.cancel = walk_cancel_.token();
  walker.threads = serial ? 1 : kWalkThreads;
  auto thread = options_.start_thread(
      "fuzzy-walk", [walker = std::move(walker), root = root_, walk_root = walk_root_, secrets = secrets_, injector,
                     serial]() mutable {
        const support::CancelToken cancel = walker.cancel;
        if (serial) walk_log()->debug("fuzzy walk running serially (parallel pool unavailable)");
        walk::walk({root}, walker, [&]() -> walk::WalkVisitor {
          // Each walker thread writes through an injector of its own.
          return [writer = std::make_shared<Injector>(*injector), &walk_root, &secrets, &cancel](walk::WalkItem& item) {
            if (cancel.cancelled()) return walk::WalkStep::stop;
            push_match(*writer, walk_root, *secrets, item);
            return walk::WalkStep::go_on;
          };
        });
        // Dropping the last injector tells the matcher that the walk is over.
        injector.reset();
      });
  if (!thread) {
    walk_log()->error("fuzzy walk thread spawn failed; file search results unavailable this walk error={}",
                      thread.error());
    return;
  }
  walk_thread_ = std::move(*thread);
}

}  // namespace vesk::fuzzy_file_search
