// The patch text that apply_patch takes from the model: one envelope
// ("*** Begin Patch" … "*** End Patch") around sections that add, delete or
// update (and rename) files. parse turns it into sections without touching the
// disk; it forgives line endings and trailing blanks but not structure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::tools::apply_patch {

// Why a patch could not be parsed or applied: a snake_case kind word
// ("bad_patch", "no_match", …) and the message the model reads.
struct PatchError {
  std::string kind;
  std::string message;

  bool operator==(const PatchError&) const = default;
};

enum class HunkLineKind : std::uint8_t { Context, Removed, Added };

struct HunkLine {
  HunkLineKind kind;
  std::string text;  // after the one-character prefix, trailing "\r"s removed

  bool operator==(const HunkLine&) const = default;
};

struct Hunk {
  std::vector<HunkLine> lines;        // never empty
  std::optional<std::string> header;  // the text after "@@", trimmed; absent when empty
  bool end_of_file = false;           // closed by "*** End of File"

  // The lines the hunk expects in the file: its context and removed lines.
  std::vector<std::string_view> old_lines() const;

  bool operator==(const Hunk&) const = default;
};

struct Section {
  struct Add {
    std::string path;
    std::string contents;  // every "+" line followed by "\n"
    bool operator==(const Add&) const = default;
  };
  struct Delete {
    std::string path;
    bool operator==(const Delete&) const = default;
  };
  struct Update {
    std::string path;
    std::optional<std::string> move_to;
    std::vector<Hunk> hunks;  // never empty
    bool operator==(const Update&) const = default;
  };

  std::variant<Add, Delete, Update> value;

  // The path of the section's header, as written (trimmed).
  const std::string& path() const;

  bool operator==(const Section&) const = default;
};

inline constexpr std::string_view kBeginPatch = "*** Begin Patch";
inline constexpr std::string_view kEndPatch = "*** End Patch";
inline constexpr std::string_view kAddFile = "*** Add File: ";
inline constexpr std::string_view kDeleteFile = "*** Delete File: ";
inline constexpr std::string_view kUpdateFile = "*** Update File: ";
inline constexpr std::string_view kMoveTo = "*** Move to: ";
inline constexpr std::string_view kEndOfFile = "*** End of File";

// The sections in patch order, or the first "bad_patch" error. Text after
// "*** End Patch" is ignored.
std::expected<std::vector<Section>, PatchError> parse(std::string_view patch);

}  // namespace vesk::tools::apply_patch
