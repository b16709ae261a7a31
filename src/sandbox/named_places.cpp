#include "sandbox/named_places.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "paths/containment.hpp"
#include "support/directory_listing.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// No name in a directory is longer.
constexpr std::size_t kNameMax = NAME_MAX;
// A directory is read whole once asked about this often, unless it has more
// entries than the bound.
constexpr int kAskedBeforeListing = 8;
constexpr std::size_t kMaxListed = 10000;

// `path` as written, without "." and ".." and a trailing "/".
std::string normal_text(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string real_text(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return normal_text(ec ? path : real);
}

// `dir` (normal) with one more component as a path takes it.
std::string joined(const std::string& dir, std::string_view name) {
  if (name.empty() || name == ".") return dir;
  if (name == "..") {
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
  }
  std::string out = dir;
  if (out != "/") out += '/';
  out += name;
  return out;
}

}  // namespace

std::vector<std::string_view> path_list_entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t end = list.find(':');
    out.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

NamedPlaces::NamedPlaces(const fs::path& cwd, const std::vector<WritablePlace>& places)
    : cwd_(normal_text(cwd)), real_cwd_(real_text(cwd_)), places_(places), counts_(places.size()) {
  for (const WritablePlace& place : places) {
    Texts& texts = texts_.emplace_back(Texts{normal_text(place.root), {}});
    for (const fs::path& ro : place.kept) texts.kept.push_back(normal_text(ro));
  }
}

namespace {

// Whether `path` lies in `texts`' root outside what it keeps.
bool open_in(const std::string& path, const std::vector<std::string>& kept) {
  return std::none_of(kept.begin(), kept.end(), [&](const std::string& ro) { return paths::normal_within(path, ro); });
}

}  // namespace

const WritablePlace* NamedPlaces::holding(const std::string& path) {
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const WritablePlace& place = places_[i];
    if (!paths::normal_within(path, texts_[i].root)) continue;
    if (place.counts) {
      if (!counts_[i]) counts_[i] = place.counts();
      if (!*counts_[i]) continue;
    }
    // What the mounts keep read-only in it no confined command can change.
    if (open_in(path, texts_[i].kept)) return &place;
  }
  return nullptr;
}

// Whether a path further along `path` could lie in a place: it lies in one,
// outside what the place keeps read-only, or leads to one.
bool NamedPlaces::toward_a_place(const std::string& path) const {
  return std::any_of(texts_.begin(), texts_.end(), [&](const Texts& place) {
    return paths::normal_within(place.root, path) || (paths::normal_within(path, place.root) && open_in(path, place.kept));
  });
}

const WritablePlace* NamedPlaces::place_of(const fs::path& path) {
  const std::string written = normal_text(path.is_absolute() ? path : fs::path(cwd_) / path);
  if (const WritablePlace* place = holding(written)) return place;
  return holding(real_text(written));
}

NamedPlaces::Entry NamedPlaces::entry(const std::string& dir, std::string_view name) {
  // A directory asked about often is read once; one asked a few times, or
  // too large to read, is asked a name at a time.
  Listing& listing = listings_[dir];
  if (!listing.read && ++listing.asked == kAskedBeforeListing) {
    if (const support::DirectoryListing open = support::list_directory(dir.c_str())) {
      listing.read = true;
      while (const dirent* e = ::readdir(open.get())) {
        if (listing.types.size() == kMaxListed) {
          listing.read = false;
          listing.types.clear();
          break;
        }
        listing.types.emplace(e->d_name, e->d_type);
      }
    }
  }
  unsigned char type = DT_UNKNOWN;
  if (listing.read) {
    const auto found = listing.types.find(name);
    if (found == listing.types.end()) return Entry::none;
    type = found->second;
  }
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(joined(dir, name).c_str(), &st) != 0) return Entry::none;
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  return type == DT_LNK ? Entry::link : type == DT_DIR ? Entry::directory : Entry::other;
}

namespace {

// Characters that end a path's text in a script or a command line without
// being a join: quotes, brackets and the shell's separators. A `/` after
// one begins a path (`open('/w/x')`, `$(/w/x)`).
constexpr std::string_view kPathBreaks = "'\"`()[]{}<>;&|";

bool is_join(char c) { return kPathJoins.find(c) != std::string_view::npos; }

}  // namespace

// Stretches start at the word's start, just after a join, and at every `/`
// that begins a path rather than continuing one: the first `/` since the
// last join or break, whatever stands before it (`-I/w/lib`, `'/w/x'`). A
// later one (`/var/tmp`, `a/b`, `//x`) continues the path before it, and a
// stretch from it would name a piece of that path (`/tmp`), which the text
// does not.
std::optional<NamedPlaces::Found> NamedPlaces::in_word(std::string_view word) {
  bool in_path = false;  // a `/` was met since the last join or break
  for (std::size_t at = 0; at < word.size(); ++at) {
    const char before = at == 0 ? '\0' : word[at - 1];
    const bool after_join = at == 0 || is_join(before);
    if (after_join || kPathBreaks.find(before) != std::string_view::npos) in_path = false;
    const bool slash = word[at] == '/';
    const bool begins = after_join || (slash && !in_path);
    in_path = in_path || slash;
    if (!begins) continue;
    if (auto found = from(word, at)) return found;
  }
  return std::nullopt;
}

std::optional<NamedPlaces::Found> NamedPlaces::in_value(std::string_view name, std::string_view value) {
  static constexpr std::string_view kPathLists[] = {"PATH",    "PYTHONPATH",      "NODE_PATH", "PERL5LIB",
                                                    "RUBYLIB", "LD_LIBRARY_PATH", "LD_PRELOAD"};
  if (std::find(std::begin(kPathLists), std::end(kPathLists), name) == std::end(kPathLists)) return in_word(value);
  for (std::string_view entry : path_list_entries(value)) {
    if (auto found = in_word(entry)) return found;
  }
  return std::nullopt;
}

// The stretches that start at `start`, followed along their path a
// component at a time.
std::optional<NamedPlaces::Found> NamedPlaces::from(std::string_view word, std::size_t start) {
  const std::string_view rest = word.substr(start);
  if (rest.empty()) return std::nullopt;
  const bool absolute = rest.front() == '/';
  Reached reached{absolute ? "/" : cwd_, absolute ? "/" : real_cwd_};
  for (std::size_t at = 0;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    const std::size_t end = std::min(rest.find('/', at), rest.size());
    if (auto found = ending_in(rest, at, end, reached)) return found;
    if (end == rest.size()) return std::nullopt;
    step_into(reached, rest.substr(at, end - at));
    at = end + 1;
    // Nothing further along can lie in a place: neither path leads to one,
    // and none can open past a directory that is not there (not even by
    // coming back with "..").
    if (!reached.there && !toward_a_place(reached.written) && !toward_a_place(reached.real)) return std::nullopt;
  }
}

// The stretches that end in the component: at each join in it, and at the
// word's end. Past the longest name, only what was met already counts.
std::optional<NamedPlaces::Found> NamedPlaces::ending_in(std::string_view rest, std::size_t at, std::size_t end,
                                                         const Reached& reached) {
  const bool written_toward = toward_a_place(reached.written);
  const bool real_toward = toward_a_place(reached.real);
  for (std::size_t cut = rest.find_first_of(kPathJoins, at);; cut = rest.find_first_of(kPathJoins, cut + 1)) {
    const bool last = cut >= end;
    if (last && end != rest.size()) return std::nullopt;
    const std::size_t stop = last ? rest.size() : cut;
    const std::string_view name = rest.substr(at, stop - at);
    const WritablePlace* place = written_toward ? holding(joined(reached.written, name)) : nullptr;
    if (!place && reached.there && name.size() <= kNameMax && name != "." && name != ".." &&
        entry(reached.real, name) == Entry::link) {
      place = holding(real_text(joined(reached.real, name)));
    } else if (!place && real_toward) {
      place = holding(joined(reached.real, name));
    }
    if (place) return Found{fs::path(std::string(rest.substr(0, stop))), place};
    if (last || name.size() > kNameMax) return std::nullopt;
  }
}

// On to the next component, `name`.
void NamedPlaces::step_into(Reached& reached, std::string_view name) {
  reached.written = joined(reached.written, name);
  if (!reached.there || name == "." || name == "..") {
    reached.real = joined(reached.real, name);
    return;
  }
  const Entry kind = name.size() <= kNameMax ? entry(reached.real, name) : Entry::none;
  const std::string next = joined(reached.real, name);
  reached.real = kind == Entry::link ? real_text(next) : next;
  struct stat st {};
  reached.there = kind == Entry::directory ||
                  (kind == Entry::link && ::stat(reached.real.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace vesk::sandbox
