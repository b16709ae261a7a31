// The guidance the built-in tools add to the system prompt: a guide to the
// apply_patch format, contributed on every turn whatever tools are offered.
#pragma once

#include <string_view>
#include <vector>

#include "plugin-api/contributors.hpp"

namespace vesk::tools::prompt {

inline constexpr std::string_view kGuideName = "tools/apply-patch-format";
inline constexpr int kGuideOrder = 100;

// The guide's text.
std::string_view apply_patch_guide();

class BuiltinToolGuidance final : public plugin_api::ContextContributor {
 public:
  std::vector<plugin_api::ContextFragment> contribute_turn_context(const plugin_api::ExtensionContext& ctx) override;
};

}  // namespace vesk::tools::prompt
