/*
 * Turns stored session summaries into the text `vesk resume` prints, and recorded directories into
 * text that can be compared. canonicalize_dirs passes each recorded directory through
 * canonical_text, so belongs can match a session to the current directory by plain string
 * equality. table and several_matches size their id column with core::abbreviation and pass every
 * stored prompt and time through printable before it reaches the terminal. directory_gone answers
 * from the filesystem's status alone, and a status error other than not found counts as present.
 */
#include "cli/resume_list.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "core/abbrev.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::resume_list {
namespace {

using support::printable;

// The date and time without fraction or offset; "-" when there are not 19
// bytes or the 19th ends inside a character.
std::string updated_column(std::string_view updated_at) {
  // An ISO time such as "2026-03-01T11:59:30.123+00:00" keeps its first 19 bytes,
  // "2026-03-01T11:59:30"; a bare date such as "2026-03-01" has only 10 bytes and shows "-".
  if (updated_at.size() < 19) return "-";
  // A byte of the form 10xxxxxx continues a multi-byte UTF-8 character, so cutting before it would
  // split that character.
  if (updated_at.size() > 19 && (static_cast<unsigned char>(updated_at[19]) & 0xC0) == 0x80) return "-";
  return printable(updated_at.substr(0, 19));
}

}  // namespace

std::string directory_text(const std::filesystem::path& dir) { return support::utf8::decode_lossy(dir.native()); }

std::string canonical_text(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(dir, ec);
  // absolute fails only when the current directory cannot be read; the fallback is then only
  // lexically tidied and can stay relative.
  if (ec) return directory_text(dir.lexically_normal());
  // A directory that is gone (or cannot be looked into) still compares by
  // its pieces.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  path = ec ? path.lexically_normal() : std::move(resolved);
  // A trailing "/" leaves an empty filename, so "/proj/" becomes "/proj"; the root "/" has no
  // relative path and is kept as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return directory_text(path);
}

void canonicalize_dirs(std::span<core::SessionSummary> sessions) {
  // Most sessions share a few directories; each is resolved once.
  std::map<std::string, std::string, std::less<>> resolved;
  for (auto& s : sessions) {
    if (!s.cwd) continue;
    // try_emplace inserts an empty value only on the first sight of a directory, and only then is
    // the filesystem consulted.
    auto [at, fresh] = resolved.try_emplace(*s.cwd);
    if (fresh) at->second = canonical_text(std::filesystem::path(*s.cwd));
    s.cwd = at->second;
  }
}

bool directory_gone(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::status(dir, ec).type() == std::filesystem::file_type::not_found;
}

bool belongs(const core::SessionSummary& session, std::string_view cwd) {
  // The comparison is exact text, so callers canonicalize both sides first; sessions with zero
  // turns never belong, so `--last` and `--list` pass over them.
  return session.cwd && *session.cwd == cwd && session.turns != 0;
}

std::string table(std::span<const core::SessionSummary> visible, std::string_view sessions_dir, std::string_view cwd) {
  if (visible.empty()) return fmt::format("no sessions under {} for {}\n", printable(sessions_dir), printable(cwd));
  // The width every row's id is cut to, so each id lines up under an ID header padded to the same
  // width.
  const std::size_t w = core::abbreviation(visible);
  std::string out = fmt::format("{:<{}} {:<20} {:>5}  STARTED WITH\n", "ID", w, "UPDATED", "TURNS");
  for (const auto& s : visible) {
    out += fmt::format("{:<{}} {:<20} {:>5}  {}\n", s.abbreviated(w), w, updated_column(s.updated_at), s.turns,
                       printable(s.summary));
  }
  out += "\nresume one with `vesk resume <id>`, or the last one here with `vesk resume --last`\n";
  return out;
}

std::string several_matches(std::string_view typed, std::span<const core::SessionSummary> matches) {
  const std::size_t w = core::abbreviation(matches);
  std::string lines;
  for (const auto& s : matches) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("  {}  {}", s.abbreviated(w), printable(s.summary));
  }
  // The typed text is escaped too, since it is echoed back in an error message.
  return fmt::format("`{}` matches {} sessions:\n{}", printable(typed), matches.size(), lines);
}

}  // namespace vesk::cli::resume_list
