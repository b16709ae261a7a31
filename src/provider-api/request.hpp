// ModelRequest: one request to a model, built by the agent core for each model
// call and handed by value to ModelProvider::stream; ToolSpec: one function tool
// offered to the model. Every wire format writes its body from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"
#include "provider-api/settings.hpp"
#include "support/json_value.hpp"

namespace vesk::provider_api {

struct ToolSpec {
  std::string name;  // the tool id as the core knows it; the wire maps it to a safe name
  std::string description;
  support::JsonValue parameters;  // the JSON Schema of the arguments

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct ModelRequest {
  std::string model;
  // System text ahead of the conversation; each format places it. Set-but-empty
  // is not the same as absent for some formats.
  std::optional<std::string> instructions;
  std::vector<protocol::Message> messages;
  std::vector<ToolSpec> tools;
  // Tool definitions sent as they stand after the function tools (hosted tools).
  std::vector<support::JsonValue> extra_tools;
  // An object merged into the finished body key by key (null counts as empty).
  support::JsonValue vendor_params;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<float> temperature;
  std::optional<protocol::SessionId> session_id;
  std::optional<ServiceTier> service_tier;
  std::optional<protocol::ReasoningEffort> reasoning_effort;

  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};

}  // namespace vesk::provider_api
