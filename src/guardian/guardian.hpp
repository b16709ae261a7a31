// The guardian: an approval reviewer backed by a language model. It sends a
// tool call that needs approval to its model with a fixed prompt and turns
// the one-line verdict into a decision; any failure denies. The composition
// root installs it; the approval flow asks it under the auto policy (and, when
// enabled, for requests that would otherwise go to a person).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config-types/model_selection.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "protocol/reasoning.hpp"
#include "provider-api/provider.hpp"
#include "provider-api/registry.hpp"

namespace vesk::guardian {

class GuardianReviewer final : public plugin_api::ApprovalReviewContributor {
 public:
  GuardianReviewer(std::string model, std::shared_ptr<provider_api::ModelProvider> provider, bool enabled,
                   std::optional<protocol::ReasoningEffort> reasoning_effort)
      : model_(std::move(model)),
        provider_(std::move(provider)),
        enabled_(enabled),
        reasoning_effort_(reasoning_effort) {}

  bool automatic() const override { return true; }
  bool on_request() const override { return enabled_; }
  // Always decides; records a guardian_review event on every path.
  std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionContext& ctx,
                                                     const plugin_api::ApprovalRequest& request) override;

  const std::string& model() const { return model_; }

 private:
  std::string model_;
  std::shared_ptr<provider_api::ModelProvider> provider_;
  bool enabled_ = false;
  std::optional<protocol::ReasoningEffort> reasoning_effort_;
};

// Adds a guardian to `builder` when its provider (the guardian table's own
// selection, else the session's) is registered. An unknown provider is an
// error only when the table named one or enabled the guardian.
std::expected<void, provider_api::RouteError> install(plugin_api::ExtensionRegistryBuilder& builder,
                                                      const config_types::GuardianReviewConfig& settings,
                                                      const provider_api::ProviderRegistry& providers,
                                                      const config_types::ModelSelection& session);

// Appends the guardian_review event of one decision to the context's pending
// events; nothing outside a turn.
void record(const plugin_api::ExtensionContext& ctx, const std::string& model,
            const plugin_api::ApprovalRequest& request, const plugin_api::ApprovalDecision& decision);

}  // namespace vesk::guardian
