// The system prompt of a turn: identity, persona, project instructions,
// environment and the extensions' fragments, in fragment order.
#include "core/system_prompt.hpp"

#include <fmt/core.h>

#include "core/session.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

// Each fragment carries an order key: identity -100, persona -50, instruction files from 0 upward,
// environment 50, and extension fragments whatever keys they choose. sort_fragments arranges them
// before they are joined.
std::string Session::assemble_system_prompt(const plugin_api::ExtensionContext& ctx) {
  std::vector<plugin_api::ContextFragment> fragments;
  fragments.push_back({"identity", std::string(kIdentityText), -100});
  if (config_.instructions) {
    // A persona made only of white space adds no fragment.
    auto persona = support::utf8::trim_white_space(*config_.instructions);
    if (!persona.empty()) fragments.push_back({"persona", std::string(persona), -50});
  }
  {
    // An unreadable instruction file leaves all of them out for this turn.
    auto files = prompt_sources_.instructions ? prompt_sources_.instructions(root_, cwd_)
                                              : workspace::discover_instructions(root_, cwd_);
    if (files) {
      // Instruction files keep their discovery order as keys 0, 1, 2 and so on, so two files get
      // keys 0 and 1.
      std::int32_t order = 0;
      for (const auto& file : *files) {
        auto rel = file.path.strip_root(root_);
        // A file outside the root, where strip_root fails, is shown by its full path.
        std::string shown = rel ? rel->str() : file.path.str();
        fragments.push_back({fmt::format("project-instructions/{}", shown),
                             fmt::format("Instructions from {}:\n\n{}", shown, file.text), order++});
      }
    }
  }
  fragments.push_back({"environment",
                       prompt_sources_.environment ? prompt_sources_.environment(root_, cwd_)
                                                   : workspace::environment_fragment(root_, cwd_),
                       50});
  for (const auto& contributor : extensions_.context_contributors()) {
    for (auto& fragment : contributor->contribute_turn_context(ctx)) fragments.push_back(std::move(fragment));
  }
  plugin_api::sort_fragments(fragments);
  std::string prompt;
  bool first = true;
  for (const auto& fragment : fragments) {
    // Each fragment is recorded for the turn in sorted order, even though the prompt returns only
    // the joined text.
    ctx.record(protocol::events::ContextFragment{ctx.turn_id, fragment.name, fragment.text});
    // Fragments are separated by a blank line, with no separator before the first.
    if (!first) prompt += "\n\n";
    first = false;
    prompt += fragment.text;
  }
  return prompt;
}

}  // namespace vesk::core
