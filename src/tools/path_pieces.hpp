// The pieces of a path text between its slashes, for the tools that judge a
// path by its text before, or without, looking at the disk: the lexical
// resolution of a file tool's path, the protected-directory check, the walk
// beneath the workspace root, and the credential gate; and whether one path
// lies below another, piece by piece.
//
// Empty pieces (from "//" and a trailing "/") and "." always go. What ".."
// means is the caller's to say, because the callers need different things of
// it, each for its safety (DotDot below). paths:: does not serve them: its
// AbsPath wants absolute UTF-8 text and never keeps a ".." (the gate judges
// any word a model writes, relative or not, and must not let a ".." hide a
// name), and the walk beneath the root must see each ".." to climb it one
// held directory at a time.
#pragma once

#include <string_view>
#include <vector>

namespace vesk::tools {

enum class DotDot {
  // A piece like any other: for a walk that climbs it itself, and for a
  // check of names that must not lose the names around it.
  kept,
  // Left out, the names before it kept: the credential gate judges what a
  // word names ("~/.ssh/../x" still names .ssh), not where it leads.
  dropped,
  // Takes away the piece before it; one with nothing before it is kept, and
  // a later ".." takes it away in turn ("/.." stays "/..", "/../.." is "/").
  // The file tools' lexical resolution, whose result a confinement check
  // then compares piece by piece.
  climbs,
  // Takes away the piece before it, and stops at the top as the kernel does
  // ("/.." is "/"): where the text is to name the file the system would open.
  climbs_to_top,
};

// The pieces of `text`, views into it. Whether it began with "/" is the
// caller's to keep.
std::vector<std::string_view> path_pieces(std::string_view text, DotDot rule);

// Whether `pieces` begin with all of `prefix`, piece for piece: pieces are
// compared whole ("a|bc" does not begin with "a|b").
bool pieces_start_with(const std::vector<std::string_view>& pieces, const std::vector<std::string_view>& prefix);

}  // namespace vesk::tools
