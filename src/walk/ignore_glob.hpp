// Globs in git's wildmatch dialect with slashes significant: the patterns of
// ignore files and of the walk's glob overrides. `*`, `?` and classes never
// cross a '/', `**` between slashes spans directories; like git, matching
// goes byte by byte. Matching simulates the
// pattern as an automaton, so time is at most text length × pattern length
// whatever the pattern: a hostile ignore file cannot stall a walk.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::walk {

struct GlobSyntax {
  // `{a,b}` alternatives. Ignore files have none (git reads braces as
  // themselves); the glob overrides that a model or a user writes do.
  bool braces = false;
};

class IgnoreGlob {
 public:
  // The error texts are short and lower-case: "unclosed character class".
  static std::expected<IgnoreGlob, std::string> compile(std::string_view pattern, GlobSyntax syntax = {});

  // Whether the whole of `path` (a relative path with '/' separators, or a
  // bare file name) matches.
  bool matches(std::string_view path) const;

  IgnoreGlob();
  IgnoreGlob(const IgnoreGlob&);
  IgnoreGlob(IgnoreGlob&&) noexcept;
  IgnoreGlob& operator=(const IgnoreGlob&);
  IgnoreGlob& operator=(IgnoreGlob&&) noexcept;
  ~IgnoreGlob();

 private:
  struct Program;
  // One per brace alternative; a glob without braces has one.
  std::vector<Program> alternatives_;
};

}  // namespace vesk::walk
