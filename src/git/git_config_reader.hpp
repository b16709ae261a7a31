// The settings of a git configuration file, read the way git reads them:
// sections (`[core]`, `[remote "origin"]`, the older `[remote.origin]`, one
// or several on a line, before a setting or not), names in any case, values
// quoted, escaped, continued on the next line and followed by comments. The
// text may be of any size: it is handed in piece by piece and what is read
// goes out byte by byte, so that the reader keeps no part of it whole. Where
// git would stop at a line it cannot read, this goes on at the next line:
// what one version of git refuses, another may read further.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vesk::git {

// How a section header ended.
enum class GitConfigHeaderEnd {
  closed,           // at its "]"
  cut_at_line_end,  // unclosed at the line's (or the text's) end, right after the name or the quoted subsection
  malformed,        // at a byte git refuses there
};

// What the reader finds, in the order it stands in the text.
class GitConfigEvents {
 public:
  virtual ~GitConfigEvents() = default;
  // A "[" starts a section header: the name's bytes as written (with any
  // dots of the older form), then, for a quoted subsection, its bytes with
  // the escapes undone.
  virtual void header_begin() = 0;
  virtual void header_name_byte(char c) = 0;
  virtual void header_subsection_begin() = 0;
  virtual void header_subsection_byte(char c) = 0;
  // git hands a key on as a C string, so a NUL in a quoted subsection ends
  // there the key of every setting under the header, the setting's own name
  // and all: `[core "fsmonitor\0"]` then `x = prog` is core.fsmonitor. What
  // follows the NUL and the names of those settings are then not told (their
  // lines are read all the same). git takes what is left as any key: the
  // section up to its first dot, the name past its last, the subsection
  // between (none when there is one dot only).
  virtual void header_key_ends() = 0;
  // The header is read; what was read of it, even of a broken one, is the
  // section of the settings that follow.
  virtual void header_end(GitConfigHeaderEnd how) = 0;
  // A setting starts on `line` (from 1); its name's bytes in lower case
  // (none under a header that ended the key),
  // then, after an "=", its value's bytes as git reads them (up to a NUL,
  // where git's value ends).
  virtual void setting_begin(std::size_t line) = 0;
  virtual void name_byte(char c) = 0;
  virtual void value_begin() = 0;
  virtual void value_byte(char c) = 0;
  // The setting ends: whole, or at a point git refuses (its line is then
  // passed over, and what was read of it is no setting git knows).
  virtual void setting_end(bool read_whole) = 0;
  // The line just read is not one git reads one way only: a header not
  // alone on its line, a line git refuses or passes over, a value continued
  // on the next line, a NUL byte, a byte order mark or a part of one.
  virtual void irregular() = 0;
};

// Reads the text that `more` hands out piece by piece (an empty piece ends
// it), telling `events` what it finds.
void read_git_config_pieces(const std::function<std::string_view()>& more, GitConfigEvents& events);

}  // namespace vesk::git
