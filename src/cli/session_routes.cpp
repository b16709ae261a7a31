/*
 * Routes::recipe copies the stored configuration, swaps in the route and the model, and runs
 * session_builder with the stored directory and composition.
 */
#include "cli/session_routes.hpp"

#include "cli/session_setup.hpp"

namespace vesk::cli {

std::expected<core::SessionBuilder, std::string> Routes::recipe(const std::string& route,
                                                                const std::optional<std::string>& model) {
  config::Config copy = config_;
  copy.selection.provider = route;
  // An absent model becomes "", which choose_model treats as unset.
  copy.selection.model = model.value_or("");
  auto builder = session_builder(cwd_, copy, *composed_, copy.approval_policy);
  if (!builder) return std::unexpected(builder.error().one_line());
  return std::move(*builder);
}

}  // namespace vesk::cli
