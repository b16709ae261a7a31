// SkillSelection: the `skills.disabled` entries of all layers, which withhold
// skills from the model. The loader builds it with make(); the composition asks
// is_disabled() once for every skill a plugin contributes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::config_types {

class SkillSelection {
 public:
  SkillSelection() = default;

  // Keeps the entries exactly as written, or gives the message for the first
  // bad one: blank, or a `plugin:name` entry blank on one side of its first ":".
  static std::expected<SkillSelection, std::string> make(std::vector<std::string> entries);

  // Entries are tried in order and the first that matches decides: "name"
  // withholds that skill of every plugin, "plugin:name" that skill of that
  // plugin, "plugin:*" every skill of that plugin. White space around the
  // entry and around both sides of the colon does not count; case does.
  bool is_disabled(std::string_view plugin, std::string_view name) const;

  const std::vector<std::string>& entries() const { return entries_; }
  bool operator==(const SkillSelection&) const = default;

 private:
  explicit SkillSelection(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  std::vector<std::string> entries_;
};

}  // namespace vesk::config_types
