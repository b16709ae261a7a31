// Routes: how an interactive conversation starts a new session on another
// provider route. Each recipe starts again from the configuration the session
// opened with, with only the route and the model changed, and goes through
// the same session set-up as the first session.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/composed.hpp"
#include "config/config.hpp"
#include "conversation/conversation.hpp"

namespace vesk::cli {

class Routes final : public conversation::RouteRecipes {
 public:
  Routes(config::Config config, std::filesystem::path cwd, std::shared_ptr<const Composed> composed)
      : config_(std::move(config)), cwd_(std::move(cwd)), composed_(std::move(composed)) {}

  // No model leaves the choice to the set-up (remembered, default or listed).
  // A failure comes back as one line: the message and its causes.
  std::expected<core::SessionBuilder, std::string> recipe(const std::string& route,
                                                          const std::optional<std::string>& model) override;

 private:
  const config::Config config_;
  const std::filesystem::path cwd_;
  std::shared_ptr<const Composed> composed_;
};

}  // namespace vesk::cli
