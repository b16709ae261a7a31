#include "mcp/config_file.hpp"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "sandbox/named_places.hpp"
#include "support/directory_listing.hpp"
#include "support/string_hash.hpp"

namespace vesk::mcp {

namespace {

// The person's own document may be a link into their dotfiles, written
// through; the project's came with the repository, and a link there could
// lead to any file the person can write (their own document among them).
std::expected<void, plugin::PluginError> save(const plugin::McpDocument& document, const ConfigFile& file) {
  return document.save(file.path, file.scope != ConfigScope::project);
}

// A word that is an address holds no path to find.
bool is_address(std::string_view word) { return word.find("://") != std::string_view::npos; }

// What a relative path cannot begin with: nothing, a root, a home, a
// variable, an option, or the join it follows.
bool begins_elsewhere(std::string_view stretch) {
  return stretch.empty() || std::string_view("/~$-").find(stretch.front()) != std::string_view::npos ||
         sandbox::kPathJoins.find(stretch.front()) != std::string_view::npos;
}

bool reads_as_relative_path(std::string_view stretch) {
  return stretch == "." || stretch == ".." || stretch.starts_with("./") || stretch.starts_with("../");
}

// Where the stretches of a word may begin: its start, and just after each
// join in it.
template <typename Look>
void for_each_start(std::string_view word, Look look) {
  for (std::size_t start = 0;;) {
    look(word.substr(start));
    const std::size_t join = word.find_first_of(sandbox::kPathJoins, start);
    if (join == std::string_view::npos) return;
    start = join + 1;
  }
}

// The names in one directory, read once: a long script asks about the same
// few names thousands of times, and most of its stretches name nothing.
// The directories a walk steps into hang below it, each read when first
// asked about.
class DirectoryNames {
 public:
  enum class Entry : unsigned char { none, directory, other };

  explicit DirectoryNames(std::string path) : path_(std::move(path)) {}

  Entry entry(std::string_view name) {
    if (name.empty()) return Entry::directory;  // itself
    if (name.size() > kLongestName) return Entry::none;
    read();
    unsigned char type = DT_UNKNOWN;
    if (names_known_) {
      const auto found = names_.find(name);
      if (found == names_.end()) return Entry::none;
      type = found->second;
    }
    if (type == DT_DIR) return Entry::directory;
    if (type != DT_UNKNOWN && type != DT_LNK) return Entry::other;
    // A link counts as what it leads to; a dangling one still names an entry.
    const std::string path = path_ + '/' + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
    return ::lstat(path.c_str(), &st) == 0 ? Entry::other : Entry::none;
  }

  // Whether a name here may go on past a join after `name`: most names hold
  // none, so a stretch is seldom looked up past its first join. Where the
  // names cannot be read, none is looked for past it: a stat at every join
  // of a long script would cost seconds.
  bool goes_on(std::string_view name) {
    if (name.size() >= kLongestName) return false;
    read();
    return listed_ && cut_at_joins_.contains(name);
  }

  // The directory `name` here, if it is one; none past the longest path.
  DirectoryNames* into(std::string_view name) {
    if (name == ".") return this;
    if (entry(name) != Entry::directory || path_.size() + 1 + name.size() > PATH_MAX) return nullptr;
    auto found = below_.find(name);
    if (found == below_.end()) {
      // ".." is left to the kernel, which goes back the way a link led.
      found =
          below_.emplace(std::string(name), std::make_unique<DirectoryNames>(path_ + '/' + std::string(name))).first;
    }
    return found->second.get();
  }

 private:
  // No name in a directory is longer.
  static constexpr std::size_t kLongestName = NAME_MAX;

  // One that is there but cannot be read (searchable, not readable) has its
  // names looked up one at a time; one that is not there has none.
  void read() {
    if (read_) return;
    read_ = true;
    const support::DirectoryListing open = support::list_directory(path_.c_str());
    names_known_ = open || errno == ENOENT || errno == ENOTDIR;
    listed_ = open != nullptr;
    if (!open) return;
    while (const dirent* e = ::readdir(open.get())) {
      const std::string_view name = e->d_name;
      for (std::size_t join = name.find_first_of(sandbox::kPathJoins); join != std::string_view::npos;
           join = name.find_first_of(sandbox::kPathJoins, join + 1)) {
        cut_at_joins_.emplace(name.substr(0, join));
      }
      names_.emplace(name, e->d_type);
    }
  }

  std::string path_;
  bool read_ = false;
  bool names_known_ = false;  // none, when it is not there
  bool listed_ = false;
  std::unordered_map<std::string, unsigned char, support::StringHash, std::equal_to<>> names_;  // name → d_type
  std::unordered_set<std::string, support::StringHash, std::equal_to<>>
      cut_at_joins_;  // each name up to each join in it
  std::unordered_map<std::string, std::unique_ptr<DirectoryNames>, support::StringHash, std::equal_to<>> below_;
};

// What one start of a word finds: its shortest stretch that names an entry
// where it is looked for, else its shortest that could name one (its
// directory is there, or it reads as a relative path).
struct FoundStretch {
  std::string_view stretch;
  bool there = false;

  // The shorter of two, what is there first.
  bool better_than(const FoundStretch& other) const {
    return there != other.there ? there : stretch.size() < other.stretch.size();
  }
};

// The stretches that begin at the start of `rest`, followed from `dir` a
// component at a time while the directories they pass through are there:
// past one that is not (or a name no directory can hold), nothing exists
// and nothing can be made. A stretch with no directory part counts only when
// it is there: its directory always is.
std::optional<FoundStretch> found_from(std::string_view rest, DirectoryNames* dir) {
  std::optional<FoundStretch> could;
  std::size_t join = rest.find_first_of(sandbox::kPathJoins);
  for (std::size_t at = 0;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    // No program opens a longer path, nor a longer name: so a start of a
    // long script looks no further, and no slash far away is looked for.
    if (at > PATH_MAX) return could;
    const std::size_t slash = rest.substr(0, std::min(rest.size(), at + NAME_MAX + 1)).find('/', at);
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    // The first join from here on: a word of many components is read once,
    // not once for each.
    if (join < at) join = rest.find_first_of(sandbox::kPathJoins, at);
    // The stretches that end in this component: at each join in it, and at
    // the word's end.
    for (std::size_t cut = join;; cut = rest.find_first_of(sandbox::kPathJoins, cut + 1)) {
      const bool last = cut >= end;
      if (last && end != rest.size()) break;
      const std::size_t stop = last ? rest.size() : cut;
      const std::string_view name = rest.substr(at, stop - at);
      if (dir->entry(name) != DirectoryNames::Entry::none) return FoundStretch{rest.substr(0, stop), true};
      if (!could && at > 0 && name.size() <= NAME_MAX) could = FoundStretch{rest.substr(0, stop)};
      if (last || !dir->goes_on(name)) break;
    }
    if (end == rest.size()) return could;
    dir = dir->into(rest.substr(at, end - at));
    if (!dir) return could;
    at = end + 1;
  }
}

// The relative paths a word holds, one from each start that holds one:
// what is there in any of `dirs` before what could be.
void found_in_word(std::string_view word, std::vector<DirectoryNames>& dirs, std::unordered_set<std::string_view>& seen,
                   std::vector<std::string>& out) {
  if (is_address(word)) return;
  for_each_start(word, [&](std::string_view rest) {
    if (begins_elsewhere(rest)) return;
    // Every stretch of a start that reads as a relative path does, its
    // shortest first.
    std::optional<FoundStretch> best;
    if (const std::string_view first = rest.substr(0, rest.find_first_of(sandbox::kPathJoins));
        reads_as_relative_path(first)) {
      best = FoundStretch{first};
    }
    for (DirectoryNames& dir : dirs) {
      const auto found = found_from(rest, &dir);
      if (found && (!best || found->better_than(*best))) best = found;
    }
    if (best && seen.insert(best->stretch).second) out.emplace_back(best->stretch);
  });
}

bool named_like_a_script(std::string_view stretch) {
  static constexpr std::string_view kScripts[] = {".py", ".js", ".mjs", ".cjs", ".ts", ".sh", ".rb", ".pl", ".jar"};
  return std::ranges::any_of(
      kScripts, [&](std::string_view ending) { return stretch.ends_with(ending) && stretch.size() > ending.size(); });
}

// The loose form: a stretch holding a slash, or one named like a script.
// The earliest start that may begin a relative path holds every stretch a
// later one does, so it alone is looked at.
bool may_be_relative_path(std::string_view word) {
  if (is_address(word)) return false;
  std::optional<std::string_view> longest;
  for_each_start(word, [&](std::string_view rest) {
    if (!longest && !begins_elsewhere(rest)) longest = rest;
  });
  if (!longest) return false;
  if (longest->find('/') != std::string_view::npos) return true;
  for (std::size_t cut = longest->find_first_of(sandbox::kPathJoins);;
       cut = longest->find_first_of(sandbox::kPathJoins, cut + 1)) {
    if (named_like_a_script(longest->substr(0, cut))) return true;
    if (cut == std::string_view::npos) return false;
  }
}

}  // namespace

bool may_name_relative_paths(const plugin::McpTransport::Stdio& stdio) {
  return may_be_relative_path(stdio.command) || std::ranges::any_of(stdio.args, may_be_relative_path);
}

std::vector<std::string> relative_paths(const plugin::McpTransport::Stdio& stdio,
                                        std::span<const std::filesystem::path> dirs) {
  std::vector<std::string> out;
  // Each path once, however often a script names it.
  std::unordered_set<std::string_view> seen;
  // The program is started by its path whole, whatever it holds.
  if (!begins_elsewhere(stdio.command) && !is_address(stdio.command) && stdio.command.find('/') != std::string::npos) {
    out.push_back(stdio.command);
    seen.insert(stdio.command);
  }
  std::vector<DirectoryNames> names;
  names.reserve(dirs.size());
  for (const std::filesystem::path& dir : dirs) names.emplace_back(dir.string());
  for (const auto& arg : stdio.args) found_in_word(arg, names, seen, out);
  return out;
}

ConfigFile ConfigFile::of(ConfigScope scope, const std::filesystem::path& home, const std::filesystem::path& workspace) {
  if (scope == ConfigScope::project) return ConfigFile{scope, workspace / ".vesk" / ".mcp.json"};
  return ConfigFile{scope, home / ".mcp.json"};
}

std::expected<AddOutcome, plugin::PluginError> add_server(const ConfigFile& file, const std::string& name,
                                                          const plugin::McpTransport& transport, bool replace) {
  auto document = plugin::McpDocument::open_for_edit(file.path, true);
  if (!document) return std::unexpected(std::move(document.error()));
  const bool replacing = document->get(name) != nullptr;
  if (replacing && !replace) return AddOutcome::already_there;
  document->servers.insert_or_assign(name, plugin::McpServerEntry::from(transport));
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return replacing ? AddOutcome::replaced : AddOutcome::added;
}

std::expected<bool, plugin::PluginError> remove_server(const ConfigFile& file, const std::string& name) {
  auto document = plugin::McpDocument::open_for_edit(file.path, false);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->remove(name)) return false;
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<bool, plugin::PluginError> set_server_disabled(const ConfigFile& file, const std::string& name,
                                                             bool disabled) {
  auto document = plugin::McpDocument::open_for_edit(file.path, false);
  if (!document) return std::unexpected(std::move(document.error()));
  auto it = document->servers.find(name);
  if (it == document->servers.end()) return false;
  it->second.disabled = disabled;
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::array<ConfigFile, 2> config_files(const std::filesystem::path& home, const std::filesystem::path& workspace) {
  return {ConfigFile::of(ConfigScope::user, home, workspace), ConfigFile::of(ConfigScope::project, home, workspace)};
}

std::expected<bool, plugin::PluginError> remove_server_from(std::span<const ConfigFile> files, const std::string& name,
                                                            const std::function<void(const ConfigFile&)>& removed) {
  bool any = false;
  for (const ConfigFile& file : files) {
    auto there = remove_server(file, name);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) continue;
    if (removed) removed(file);
    any = true;
  }
  return any;
}

std::expected<std::optional<ConfigFile>, plugin::PluginError> set_disabled_in_first(std::span<const ConfigFile> files,
                                                                                   const std::string& name,
                                                                                   bool disabled) {
  for (const ConfigFile& file : files) {
    auto there = set_server_disabled(file, name, disabled);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return file;
  }
  return std::nullopt;
}

}  // namespace vesk::mcp
