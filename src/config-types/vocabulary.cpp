/*
 * Builds the word-list error texts and the hyphenated-word and strictness mappings. The lookup
 * tables are indexed by the enum's underlying value, so their order must follow the member order
 * of the enum declarations.
 */
#include "config-types/vocabulary.hpp"

#include <fmt/format.h>

namespace vesk::config_types {

std::string expected_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  // Three or more names give a comma list with no "or" before the last, e.g. four names give "one
  // of `a`, `b`, `c`, `d`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> words) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_list(words));
}

std::string_view hyphenated_word(ApprovalPolicy policy) {
  static constexpr std::array<std::string_view, 5> words = {"on-request", "accept-edits", "auto",
                                                            "on-failure", "never"};
  return words[static_cast<std::size_t>(policy)];
}

std::string_view hyphenated_word(SandboxMode mode) {
  static constexpr std::array<std::string_view, 3> words = {"workspace-write", "read-only",
                                                            "danger-full-access"};
  return words[static_cast<std::size_t>(mode)];
}

int strictness(SandboxMode mode) {
  switch (mode) {
    case SandboxMode::read_only:
      return 0;
    case SandboxMode::workspace_write:
      return 1;
    case SandboxMode::danger_full_access:
      return 2;
  }
  // The switch names every member, so this return is reached only for a value outside the enum,
  // and it treats that value as the least strict, 2.
  return 2;
}

}  // namespace vesk::config_types
