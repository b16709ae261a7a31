/*
 * Builds PluginError values through one named constructor per kind and turns them into text.
 * head() gives the sentence for the kind, and message() appends the stored cause when there is
 * one. Paths are shown through lossy UTF-8 decoding, while plugin names for InvalidName and
 * Duplicate go through JSON debug quoting.
 */
#include "plugin/plugin_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "support/descriptor_limit.hpp"
#include "support/json_node.hpp"
#include "support/utf8.hpp"

namespace vesk::plugin {

// Any value other than User reads as "project".
std::string_view scope_text(PluginScope scope) { return scope == PluginScope::User ? "user" : "project"; }

std::string os_error_text(int error_number) {
  // Puts the system's text first and the number in parentheses last, as in the header's example
  // for error number 2.
  return fmt::format("{} (os error {})", support::system_error_text(error_number), error_number);
}

namespace {
// Paths are shown as text: bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view path) { return support::utf8::decode_lossy(path); }
}  // namespace

PluginError PluginError::read(std::string path, std::string source) {
  // The aggregate fills fields in declaration order (kind, path, plugin, first, second, source);
  // the empty braces leave the unused ones empty.
  return PluginError{Kind::Read, std::move(path), {}, {}, {}, std::move(source)};
}
PluginError PluginError::read_errno(std::string path, int error_number) {
  return read(std::move(path), os_error_text(error_number));
}
PluginError PluginError::write(std::string path, std::string source) {
  return PluginError{Kind::Write, std::move(path), {}, {}, {}, std::move(source)};
}
PluginError PluginError::json(std::string path, std::string source) {
  return PluginError{Kind::Json, std::move(path), {}, {}, {}, std::move(source)};
}
PluginError PluginError::invalid_name(std::string name) {
  // The rejected name goes in path and there is no source, so message() is the same as head().
  return PluginError{Kind::InvalidName, std::move(name), {}, {}, {}, std::nullopt};
}
PluginError PluginError::escape(std::string plugin, std::string path) {
  // The parameters are plugin then path, but the aggregate stores path before plugin, so the two
  // arguments are swapped here.
  return PluginError{Kind::Escape, std::move(path), std::move(plugin), {}, {}, std::nullopt};
}
PluginError PluginError::duplicate(std::string name, std::string first, std::string second) {
  // The plugin name goes in path; first and second hold the two package roots in the order they
  // were found.
  return PluginError{Kind::Duplicate, std::move(name), {}, std::move(first), std::move(second), std::nullopt};
}

std::string PluginError::head() const {
  switch (kind) {
    case Kind::Read: return fmt::format("reading {}", shown(path));
    case Kind::Write: return fmt::format("writing {}", shown(path));
    case Kind::Json: return fmt::format("{} is not valid JSON", shown(path));
    case Kind::InvalidName:
      return fmt::format("plugin name {} must be 1-64 lowercase letters, digits or '-'", support::json::debug_quoted(path));
    case Kind::Escape: return fmt::format("plugin {}: {} escapes the package root", plugin, shown(path));
    case Kind::Duplicate:
      return fmt::format("plugin {} is installed twice in the same scope: {} and {}", support::json::debug_quoted(path),
                         shown(first), shown(second));
  }
  // Reached only when kind holds a value outside the enumeration; gives an empty head.
  return {};
}

std::string PluginError::message() const {
  // For example, a Read error with a cause renders as "reading <path>: <cause>".
  if (source) return fmt::format("{}: {}", head(), *source);
  return head();
}

}  // namespace vesk::plugin
