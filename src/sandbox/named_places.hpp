// Which writable place a word, a value or a path names, if any: the look
// behind every decision of own_programs.hpp.
//
// The rule: a path the text holds whole is seen, whatever stands before it.
// A path may hold any character, blanks, `=`, `,` and `:` among them, so a
// word is not cut into pieces where paths and options join (`--dir=a`,
// `a,b`, `-r a`, `PATH=a:b`). A stretch of it may be a path when it starts
// at the word's start, just after such a character, or at a `/` that begins
// a path, whatever stands before it (a quote, a parenthesis, an option it is
// glued to: `open('/w/x')`, `-I/w/lib`), and ends at the word's end or just
// before such a character; the whole word is one of them. A `/` that
// continues a path begins none: `/var/tmp/x` names no `/tmp/x`, and
// `a/w/x` no `/w/x`. `--root=/w/my project` names `/w/my project` whole,
// beside `/w/my`. A stretch names a place when the path it stands for (from
// where the program starts, when relative) lies in one, as written or once
// the links on its way are followed. A variable that lists paths (PATH and
// its kin) is cut only at `:`, each entry looked at as a word.
//
// What no reading of text can see is not seen: a path built from pieces
// (`'/w/' + 'x'`), or one a script reads from a file or its environment
// under a name vesk does not know.
//
// Each start is followed along its path a component at a time, so a long
// text (a script handed to `python3 -c`) costs no more than its starts times
// the depth of the directories they meet: a name longer than a file name can
// be ends the look at a component, and a path that has left every directory
// that is there and leads toward no place ends the look at its start (no
// program can open a path past a directory that is not there, even one that
// comes back with ".."). Most `/` in a script (a division, a comment) lead
// to no directory at the root, and end there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/string_hash.hpp"

namespace vesk::sandbox {

// The kind of place a confined program's code may come from.
enum class PlaceKind { this_session, earlier_session, configured, temporary };

// A place where some session's confined commands may write, with what its
// mounts keep read-only in it.
struct WritablePlace {
  std::filesystem::path root;  // real and lexically normal
  std::vector<std::filesystem::path> kept = {};
  PlaceKind kind = PlaceKind::this_session;
  std::vector<std::filesystem::path> records = {};  // an earlier session's
  std::function<bool()> counts = {};                // none: it does
};

// The characters a path may begin after, or end before, inside a word; it
// may also begin at a `/` that continues no path.
inline constexpr std::string_view kPathJoins = ":=, \t\n";

// The entries of a list of paths as PATH lists them: cut only at `:`.
std::vector<std::string_view> path_list_entries(std::string_view list);

// Looks for places from where a program starts, `cwd`; one for each decision,
// as it keeps what it read of the directories it met.
class NamedPlaces {
 public:
  struct Found {
    std::filesystem::path path;  // as the text writes it
    const WritablePlace* place = nullptr;
  };

  NamedPlaces(const std::filesystem::path& cwd, const std::vector<WritablePlace>& places);

  // The place `path` (absolute, or relative to `cwd`) lies in, as written
  // or once its links are followed: the first of `places` that holds it.
  const WritablePlace* place_of(const std::filesystem::path& path);

  // The first stretch of a word that names a place, by where it starts,
  // then shortest first.
  std::optional<Found> in_word(std::string_view word);
  // A list of paths an entry at a time; any other value as a word.
  std::optional<Found> in_value(std::string_view name, std::string_view value);

 private:
  enum class Entry : unsigned char { none, link, directory, other };
  struct Listing {
    int asked = 0;
    bool read = false;
    std::unordered_map<std::string, unsigned char, support::StringHash, std::equal_to<>> types;  // name → d_type
  };

  // A place's root and what it keeps, as normal text.
  struct Texts {
    std::string root;
    std::vector<std::string> kept;
  };
  // Where a stretch is followed to: the directory reached as the word writes
  // it, and the same with the links on the way followed while they are there.
  struct Reached {
    std::string written;
    std::string real;
    bool there = true;  // `real` is a directory one can look in
  };

  std::optional<Found> from(std::string_view word, std::size_t start);
  // The first stretch of `rest` that ends in its component [at, end).
  std::optional<Found> ending_in(std::string_view rest, std::size_t at, std::size_t end, const Reached& reached);
  void step_into(Reached& reached, std::string_view name);
  const WritablePlace* holding(const std::string& path);
  bool toward_a_place(const std::string& path) const;
  Entry entry(const std::string& dir, std::string_view name);

  std::string cwd_;       // lexically normal
  std::string real_cwd_;  // its links followed
  const std::vector<WritablePlace>& places_;
  std::vector<Texts> texts_;  // each place's
  std::vector<std::optional<bool>> counts_;  // each place's answer, once asked
  std::unordered_map<std::string, Listing> listings_;
};

}  // namespace vesk::sandbox
