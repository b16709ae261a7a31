// The search behind the grep tool: walks a directory (or takes one file)
// with the shared ignore-aware walk and tests every line of every text file
// against an RE2 expression, up to 200 hits. The walk's threads search files
// side by side; the cancellation check is asked before every entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths/abs_path.hpp"
#include "tool/error.hpp"

namespace re2 {
class RE2;
}

namespace vesk::tools::grep {

inline constexpr std::size_t kHitLimit = 200;
inline constexpr std::size_t kHitTextCap = 400;
// A file whose size is over this is skipped; no file is read past it.
inline constexpr std::uint64_t kFileSizeLimit = 2097152;
inline constexpr std::size_t kReadBuffer = 8192;

// The compiled expression. Besides the expression as given (tested against
// one line at a time, so ^ and $ anchor at the line's ends) it may hold a
// multi-line copy that runs over a whole buffer of lines to find the few
// lines worth testing; where that copy could miss a line (\A, \z, a flag
// group turning multi-line mode off) it is left out.
class Matcher {
 public:
  // Fails with RE2's error text.
  static std::expected<Matcher, std::string> compile(std::string_view pattern);

  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  bool matches_line(std::string_view line) const;
  const re2::RE2* block() const { return block_.get(); }

 private:
  Matcher() = default;
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> block_;
};

struct SearchResult {
  std::vector<std::string> hits;  // "path:line:text"
  bool truncated = false;
};

// Searches `search_path` (absolute; a directory walked to any depth, or one
// file). Hits name files in the display form against `root`; they come
// grouped by file, files in byte order of that form, lines in order. With
// more than 200 matching lines it keeps 200 and sets `truncated`. Fails with
// "bad_glob" when `glob` does not compile, or Cancelled once
// `cancellation_check` answers true. `threads` as in WalkOptions (0: one per
// core).
std::expected<SearchResult, tool::ToolError> search(const paths::AbsPath& root, const paths::AbsPath& search_path,
                                                    const Matcher& matcher, const std::optional<std::string>& glob,
                                                    const std::function<bool()>& cancellation_check,
                                                    unsigned threads = 0);

// The hit text of one line: trailing Unicode white space removed, then cut
// to at most 400 bytes at a character boundary with "…" appended.
std::string hit_text(std::string_view line);

}  // namespace vesk::tools::grep
