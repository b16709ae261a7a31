// The resolved choices that the merged configuration hands to composition:
// which provider and model serve the conversation, how the guardian reviewer
// is set up, and how shell commands are confined.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "paths/abs_path.hpp"
#include "protocol/reasoning.hpp"

namespace vesk::config_types {

// A provider route and a model; an empty (or blank) model means none chosen.
struct ModelSelection {
  std::string provider;
  std::string model;
  bool operator==(const ModelSelection&) const = default;
};

struct GuardianReviewConfig {
  // Present exactly when the `guardian` table names both a provider and a model.
  std::optional<ModelSelection> selection;
  bool enabled = false;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
  bool operator==(const GuardianReviewConfig&) const = default;
};

struct SandboxPolicy {
  SandboxMode mode = SandboxMode::workspace_write;
  std::vector<paths::AbsPath> writable_roots;  // every layer's, lower layers first
  bool auto_approve_bash = true;
  bool network_access = false;
  bool operator==(const SandboxPolicy&) const = default;
};

}  // namespace vesk::config_types
