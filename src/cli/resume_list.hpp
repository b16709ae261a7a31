// What `vesk resume` shows and chooses from: which stored sessions belong to
// a directory, the `--list` table, and the answer to an id a person typed.
// Pure text work over session summaries, kept apart from the command so it
// can be checked byte for byte.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_list.hpp"

namespace vesk::cli::resume_list {

// The directory as text, bytes that are not UTF-8 replaced.
std::string directory_text(const std::filesystem::path& dir);

// The directory `dir` names, as text that is the same however it was
// written: absolute (a relative one taken from the process's current
// directory), symbolic links resolved as far as it exists, no "." or ".."
// pieces and no trailing "/".
std::string canonical_text(const std::filesystem::path& dir);

// Each session's recorded directory as canonical_text gives it, so that
// belongs() compares directories rather than the ways they were written.
void canonicalize_dirs(std::span<core::SessionSummary> sessions);

// Nothing is at the directory a session recorded any more: its project was
// moved or deleted. One that is there but cannot be entered is not gone;
// opening it reports why.
bool directory_gone(const std::string& dir);

// A session of `cwd` byte for byte that has at least one turn.
bool belongs(const core::SessionSummary& session, std::string_view cwd);

// The `--list` output for the visible sessions (newest first). Stored
// prompts and times have their control characters escaped.
std::string table(std::span<const core::SessionSummary> visible, std::string_view sessions_dir, std::string_view cwd);

// Said under an empty `--list` while other directories have sessions.
inline constexpr std::string_view kOtherDirectories = "`vesk resume --list --all` lists the sessions of every directory\n";

// The error text for a typed id that matches several sessions.
std::string several_matches(std::string_view typed, std::span<const core::SessionSummary> matches);

}  // namespace vesk::cli::resume_list
