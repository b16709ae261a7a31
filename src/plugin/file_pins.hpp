// The content of the files a trusted program runs, pinned when the person
// trusts it and looked at again before every start: a program rewritten
// since (by a confined command, a write tool, a checkout) does not run
// outside the sandbox until the person trusts it again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugin {

// A file's path (absolute) to its state: "sha256:<64 hex digits>" of the
// content as read, or why it could not be read ("missing", "unreadable",
// "not a regular file", "too large to check"), which matches nothing.
using FilePins = std::map<std::string, std::string, std::less<>>;

std::string file_state(const std::filesystem::path& file);

// Whether two states stand for the same content: only digests can.
bool same_state(std::string_view a, std::string_view b);

// The paths on which `a` and `b` differ (one lacks it, or their states are
// not the same content), in path order.
std::vector<std::string> differing(const FilePins& a, const FilePins& b);

// The paths in `pins` whose file is no longer as pinned, read now.
std::vector<std::string> changed_files(const FilePins& pins);

}  // namespace vesk::plugin
