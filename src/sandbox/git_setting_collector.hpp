// The collector of a git configuration file's settings for the
// protected-content record, which looks among them for those that make git
// run a program (program_settings.hpp): each setting a hostile file holds,
// however it is dressed up, read by git/'s reader of git's configuration
// syntax (which goes on past a line git would refuse: what one version of git
// refuses, another may read further), under the key git reads. A key or value is kept whole up to a
// bound far past any real one; past it, only its start is kept and it is
// marked cut. The digest always covers the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sandbox/line_digest.hpp"

namespace vesk::sandbox {

struct GitSetting {
  // Past this the section header or the name is cut (and `key_cut` set).
  static constexpr std::size_t kMostKeyBytes = 1024 * 1024;
  // Past this the value is cut (and `value_cut` set).
  static constexpr std::size_t kMostValueBytes = 1024 * 1024;

  std::string section;  // lower case
  bool has_subsection = false;
  std::string subsection;  // as quoted; lower case in the dotted form
  std::string name;        // lower case; as written when a NUL cut the key in the subsection
  bool key_cut = false;
  bool has_value = false;  // none: the name alone, which git reads as true
  std::string value;       // as git reads it (quotes and escapes undone), or its start
  bool value_cut = false;
  std::uint64_t value_size = 0;  // of the whole value
  std::size_t line = 0;  // where the name stands, from 1
  LineDigest digest{};   // of the whole key and value

  // "section.subsection.name" (without the subsection when there is none).
  std::string key() const;
};

// Calls `each` with every setting of the text that `more` hands out piece by
// piece (an empty piece ends it), in the order they stand.
void for_each_git_setting(const std::function<std::string_view()>& more,
                          const std::function<void(const GitSetting&)>& each);

}  // namespace vesk::sandbox
