// How a plugin's files are located, listed, kept inside its root and read.
// Package loading and the hooks and MCP readers go through these, so a
// project plugin (one that arrives with a workspace) cannot reach outside its
// own directory, and a FIFO or device named like a component cannot hang us.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "paths/abs_path.hpp"
#include "plugin/plugin_error.hpp"
#include "support/json_node.hpp"

namespace vesk::plugin {

// A manifest's directory entry: one path, or several (possibly none).
struct PathOrPaths {
  std::vector<std::string> paths;
  bool list = false;  // given as an array
};

// A manifest's document entry: a path relative to the root, or the document inline.
using PathOrInline = std::variant<std::string, support::json::Node>;

// With nothing given, root/default; else root joined with each given path.
std::vector<std::filesystem::path> source_dirs(const std::filesystem::path& root, const std::optional<PathOrPaths>& given,
                                               const char* default_name);

// The entries of `dir` in byte order of their names; a missing `dir` has none.
std::expected<std::vector<std::filesystem::path>, PluginError> sorted_entries(const std::filesystem::path& dir);

// The canonical path of `path`; with `enforce`, only when it lies at or below `root`.
std::expected<paths::AbsPath, PluginError> contained(const paths::AbsPath& root, const std::filesystem::path& path,
                                                     const std::string& plugin, bool enforce);

// One JSON component: the inline value, or the file's parsed content; nothing
// when the file is not an existing regular file.
std::expected<std::optional<support::json::Node>, PluginError> read_component(
    const paths::AbsPath& root, const std::optional<PathOrInline>& given, const char* default_name,
    const std::string& plugin, bool enforce);

// The whole file as UTF-8 text. Opened without blocking and refused unless it
// is a regular file, so a FIFO never makes us wait for a writer.
std::expected<std::string, PluginError> read_text_file(const std::filesystem::path& path);

// Whether `path` is a regular file, links followed.
bool regular_file_at(const std::filesystem::path& path);
bool directory_at(const std::filesystem::path& path);

// Parses `text` read from `path`; a fault is Json naming the path.
std::expected<support::json::Node, PluginError> parse_json_file(const std::filesystem::path& path,
                                                                 std::string_view text);

}  // namespace vesk::plugin
