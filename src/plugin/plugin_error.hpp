// The scope of a plugin and the one error of all plugin file work. Package
// loading, the hooks and MCP readers and catalogs report through
// PluginError; discovery and the changes to installed plugins carry it on
// under their own context in a ChangeError (change_error.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::plugin {

// Project outranks User when two plugins share a name.
enum class PluginScope : std::uint8_t { User, Project };

std::string_view scope_text(PluginScope scope);  // "user", "project"

struct PluginError {
  enum class Kind : std::uint8_t { Read, Write, Json, InvalidName, Escape, Duplicate };
  Kind kind;
  std::string path;    // Read, Write, Json; the name for InvalidName and Duplicate
  std::string plugin;  // Escape
  std::string first;   // Duplicate
  std::string second;  // Duplicate
  // Read, Write: the system error text; Json: the reader's message (with its place).
  std::optional<std::string> source;

  static PluginError read(std::string path, std::string source);
  static PluginError read_errno(std::string path, int error_number);
  static PluginError write(std::string path, std::string source);
  static PluginError json(std::string path, std::string source);
  static PluginError invalid_name(std::string name);
  static PluginError escape(std::string plugin, std::string path);
  static PluginError duplicate(std::string name, std::string first, std::string second);

  // The full text, cause included ("reading /p/x: No such file or directory (os error 2)").
  std::string message() const;
  // The text without the cause, for a chained report; equal to message()
  // for the kinds that have none.
  std::string head() const;
};

// The operating system's description of an error number, followed by the
// number, as every I/O error text shows it.
std::string os_error_text(int error_number);

}  // namespace vesk::plugin
