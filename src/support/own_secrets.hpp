// Secret files that lie in known places: the command sandbox hides them from
// shell commands; the readers that run inside the process (grep, read_file,
// the "@" file finder) ask this instead, since no mount stands in their way.
// Which places and names these are is the caller's (vesk's own are in
// home-layout/home_layout.hpp).
//
//   const auto secrets = OwnSecrets::find({{home, is_secret_name}});
//   if (secrets.covers_open(fd)) refuse;
//
// A finding is made by the file's canonical place and by its identity, so a
// symbolic link (or a hard link) to a secret is one too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::support {

// A directory whose files of certain names hold secrets.
struct SecretPlace {
  std::string dir;
  bool (*holds)(std::string_view name) = nullptr;
};

class OwnSecrets {
 public:
  // The secret files in `places` as they are now: where they may lie and
  // which files they are. A place that is not a directory covers nothing.
  static OwnSecrets find(const std::vector<SecretPlace>& places);

  // Whether `path` (which may pass through links) leads to a secret: its
  // canonical form lies where a secret may, or it is one of the files found.
  // A path that does not exist covers nothing.
  bool covers_path(const std::string& path) const;

  // The same for a file already open, judged by what was opened, so a link
  // swapped in between a look and the open changes nothing. A file on a
  // secret's device whose place cannot be read is covered.
  bool covers_open(int fd) const;

  // Whether a name could be a secret's in any of the places: a cheap test
  // before the full one, for callers that know the name is the canonical one.
  bool may_be_secret_name(std::string_view name) const;

 private:
  struct Place {
    std::string dir;  // canonical
    dev_t dev = 0;
    bool (*holds)(std::string_view name) = nullptr;
  };

  bool at_place(std::string_view canonical) const;
  bool is_found(dev_t dev, ino_t ino) const;

  std::vector<bool (*)(std::string_view)> names_;
  std::vector<Place> places_;
  std::vector<std::pair<dev_t, ino_t>> files_;
};

}  // namespace vesk::support
