// Calls one built-in tool through the ToolDyn interface in a temporary
// workspace, for the tools' tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tool/dynamic.hpp"
#include "tools/test_dir.hpp"

namespace vesk::tools::testing {

struct ToolHarness {
  explicit ToolHarness(std::shared_ptr<tool::ToolDyn> tool) : tool(std::move(tool)) {}

  TestDir dir;
  std::shared_ptr<tool::ToolDyn> tool;

  std::expected<tool::TypedToolOutput, tool::ToolError> call(const nlohmann::ordered_json& args) const {
    return tool->call(tool::ToolCallContext{std::nullopt, protocol::ToolCallId("c"), dir.abs(), {}},
                      vesk::support::JsonValue(args));
  }
  // The output's JSON value; fails the test when the call fails.
  nlohmann::ordered_json value(const nlohmann::ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->value : nlohmann::ordered_json();
  }
  // The output's rendered text; fails the test when the call fails.
  std::string rendered(const nlohmann::ordered_json& args) const {
    auto out = call(args);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out || out->content.size() != 1) return {};
    return std::get<protocol::ContentBlock::Text>(out->content[0].value).text;
  }
  // The error's text; fails the test when the call succeeds.
  std::string error(const nlohmann::ordered_json& args) const {
    auto out = call(args);
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message();
  }
  tool::ApprovalRequirement approval(const nlohmann::ordered_json& args) const {
    return tool->call_approval(dir.abs(), vesk::support::JsonValue(args));
  }
};

}  // namespace vesk::tools::testing
