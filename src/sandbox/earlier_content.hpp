// What a changed protected file held when its run began, as far as the
// record knows it: its text, the digests of its lines, a descriptor still
// open on it as it was, or nothing. The record (protected_content.hpp) says
// which; what tells the person what changed (changed_lines.hpp,
// new_program_settings.hpp) compares with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sandbox/line_digest.hpp"

namespace vesk::sandbox {

// A file up to this size read at once is kept whole, so that lines taken
// away can be shown too.
inline constexpr std::size_t kMostKeptBytes = 64 * 1024;
// Past this many lines the lines of a file's earlier content are not
// compared (their digests would cost the watcher more memory than a run may
// take); its settings that run a program still are.
inline constexpr std::size_t kMostDigestedLines = 1 << 20;

// How often each digest occurs.
using DigestCounts = std::unordered_map<LineDigest, std::size_t, LineDigestHash>;

// What is kept of a file read at once that is too large to keep whole.
struct DigestedContent {
  std::vector<LineDigest> lines;                 // each line's, in order
  bool too_many_lines = false;                   // past kMostDigestedLines
  std::optional<DigestCounts> program_settings;  // none when too many
};

struct Earlier {
  enum class Is { nothing, text, digests, held, unknown };
  Is is = Is::nothing;
  std::string_view text;                     // text: the recorded text
  const DigestedContent* digests = nullptr;  // digests: the recorded digests
  int fd = -1;                               // held: open on the file as it was
  off_t size = 0;                            // held: its size
};

}  // namespace vesk::sandbox
