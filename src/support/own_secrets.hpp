// vesk's own secret files: the credential store, the vendor sign-ins and the
// MCP sign-ins kept under vesk's home. The command sandbox hides them from
// shell commands; the readers that run inside the process (grep, read_file,
// the "@" file finder) ask this instead, since no mount stands in their way.
//
//   const auto secrets = OwnSecrets::find(vesk_home_dir());
//   if (secrets.covers_open(fd)) refuse;
//
// A finding is made by the file's canonical place and by its identity, so a
// symbolic link (or a hard link) to a secret is one too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/environment.hpp"

namespace vesk::support {

// VESK_HOME when it is set, valid UTF-8 and not blank after trimming (the
// value is used untrimmed); else the user's home joined with ".vesk"; none
// without a home directory.
std::optional<std::string> vesk_home_dir(const EnvLookup& env = process_env,
                                         const AccountHomeLookup& account = account_home_dir);

// Whether a file of this name holds secrets when it lies directly in vesk's
// home (`in_mcp_dir` false) or in the home's "mcp" directory.
bool is_own_secret_name(std::string_view name, bool in_mcp_dir);

class OwnSecrets {
 public:
  // The secret files under `home` as they are now: where they may lie and
  // which files they are. Nothing is covered without a home.
  static OwnSecrets find(const std::optional<std::string>& home);

  // Whether `path` (which may pass through links) leads to a secret: its
  // canonical form lies where a secret may, or it is one of the files found.
  // A path that does not exist covers nothing.
  bool covers_path(const std::string& path) const;

  // The same for a file already open, judged by what was opened, so a link
  // swapped in between a look and the open changes nothing. A file on a
  // secret's device whose place cannot be read is covered.
  bool covers_open(int fd) const;

  // Whether a name could be a secret's in either place: a cheap test before
  // the full one, for callers that know the name is the canonical one.
  static bool may_be_secret_name(std::string_view name) {
    return is_own_secret_name(name, false) || is_own_secret_name(name, true);
  }

 private:
  struct Place {
    std::string dir;  // canonical
    dev_t dev = 0;
    bool mcp = false;
  };

  bool at_place(std::string_view canonical) const;
  bool is_found(dev_t dev, ino_t ino) const;

  std::vector<Place> places_;
  std::vector<std::pair<dev_t, ino_t>> files_;
};

}  // namespace vesk::support
