/*
 * Turns a plugin's hooks JSON into ResolvedHook values. The last top-level "hooks" member must be
 * an object that maps event names to arrays of groups, and each group is an object with an
 * optional string matcher and an array of command objects. Any shape error anywhere makes
 * hooks_from_document return nothing for the whole document. Commands that are well shaped but not
 * runnable are only skipped. HookEvent converts between names and Kind by index into kEventNames.
 * matches compares a tool name against each '|'-separated piece of the matcher.
 */
#include "plugin/hook_definitions.hpp"

#include <array>
#include <map>

#include "support/utf8.hpp"

namespace vesk::plugin {

namespace {

using support::json::Node;

// The order must match the first five enumerators of HookEvent::Kind, because parse and text()
// convert by index.
constexpr std::array<std::string_view, 5> kEventNames = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                         "PostToolUse", "Stop"};

struct Command {
  std::string type;
  std::string command;
  std::optional<std::uint64_t> timeout;
};

struct Group {
  std::string matcher;
  std::vector<Command> commands;
};

// Reads a string member that may be missing; anything else is a shape error.
bool read_string(const Node& object, std::string_view key, std::string& out) {
  const Node* value = object.find(key);
  if (!value) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

// The last member of a key, as a reader that keeps the last of repeated keys would see it.
const Node* last_member(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (std::size_t i = 0; i < object.size(); ++i) {
    // The scan does not stop at the first match, so the last of several members with this key
    // wins.
    if (object.key(i) == key) found = &object[i];
  }
  return found;
}

bool read_command(const Node& node, Command& out) {
  if (!node.is_object()) return false;
  if (!read_string(node, "type", out.type) || !read_string(node, "command", out.command)) return false;
  if (const Node* timeout = node.find("timeout"); timeout && !timeout->is_null()) {
    // Only an unsigned JSON number is accepted, so -1, 5.0 and "5" are shape errors; null counts
    // as missing.
    if (timeout->kind() != Node::Kind::number_unsigned) return false;
    out.timeout = timeout->as_unsigned();
  }
  return true;
}

bool read_group(const Node& node, Group& out) {
  if (!node.is_object()) return false;
  if (!read_string(node, "matcher", out.matcher)) return false;
  if (const Node* hooks = node.find("hooks")) {
    if (!hooks->is_array()) return false;
    for (const Node& item : hooks->items()) {
      // The entry is added before it is read, so a failed read leaves a partial command; the
      // caller then discards the whole document.
      if (!read_command(item, out.commands.emplace_back())) return false;
    }
  }
  return true;
}

}  // namespace

HookEvent HookEvent::parse(std::string_view text) {
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    // The cast is in range because i is below the five names, each of which sits at its Kind's
    // value.
    if (kEventNames[i] == text) return of(static_cast<Kind>(i));
  }
  HookEvent event;
  event.kind_ = Kind::Unsupported;
  event.unsupported_ = std::string(text);
  return event;
}

HookEvent HookEvent::of(Kind kind) {
  HookEvent event;
  event.kind_ = kind;
  return event;
}

std::string_view HookEvent::text() const {
  if (kind_ == Kind::Unsupported) return unsupported_;
  // Reached only for the five supported kinds, whose values index kEventNames directly.
  return kEventNames[static_cast<std::size_t>(kind_)];
}

bool ResolvedHook::matches(std::string_view tool_name) const {
  std::string_view whole = support::utf8::trim_white_space(matcher);
  // Only a whole matcher of "*" is a wildcard; inside a list "*" is literal, so "*|bash" matches
  // just "*" and "bash". Pieces are compared exactly and case-sensitively.
  if (whole.empty() || whole == "*") return true;
  std::string_view rest = whole;
  while (true) {
    const std::size_t bar = rest.find('|');
    // On the last piece bar is npos and substr takes the rest; an empty piece, as in "a||b",
    // matches an empty tool name.
    if (support::utf8::trim_white_space(rest.substr(0, bar)) == tool_name) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::vector<ResolvedHook> hooks_from_document(const Node& document, const std::string& plugin,
                                              const paths::AbsPath& root) {
  if (!document.is_object()) return {};
  const Node* events = last_member(document, "hooks");
  if (!events) return {};
  if (!events->is_object()) return {};
  // Event names in byte order; a name given twice keeps its last list.
  std::map<std::string, std::vector<Group>> by_event;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const Node& groups = (*events)[i];
    // This holds for every event, unsupported names included: one non-array value drops all the
    // hooks.
    if (!groups.is_array()) return {};
    std::vector<Group> read;
    for (const Node& group : groups.items()) {
      if (!read_group(group, read.emplace_back())) return {};
    }
    by_event.insert_or_assign(events->key(i), std::move(read));
  }
  std::vector<ResolvedHook> out;
  for (const auto& [name, groups] : by_event) {
    // Unknown names still give hooks, with kind Unsupported and the name as written.
    const HookEvent event = HookEvent::parse(name);
    for (const Group& group : groups) {
      for (const Command& command : group.commands) {
        // The type must be exactly "command"; a command of only spaces is kept.
        if (command.type != "command" || command.command.empty()) continue;
        out.push_back(ResolvedHook{plugin, event, command.command, group.matcher, root, command.timeout});
      }
    }
  }
  return out;
}

}  // namespace vesk::plugin
