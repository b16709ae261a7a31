// Test doubles for the core's tests: a scripted model provider, an in-memory
// transcript, a configurable tool and reviewer, and a session built on them.
// The bodies live in test_fakes.cpp, compiled once into the core's test
// library, so that each test file parses only these declarations.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tool/dynamic.hpp"

namespace vesk::core::testing {

using provider_api::ProviderError;
using provider_api::StreamChunk;
using provider_api::StreamItem;

// One scripted answer to ModelProvider::stream: a refusal to open, or the
// items of a reply. `before` runs before the item of the same index is handed
// out (to cancel mid-reply).
struct Script {
  std::optional<ProviderError> open_error;
  std::vector<StreamItem> items;
  std::function<void(std::size_t)> before;
};

Script fails(ProviderError e);
Script reply(std::vector<StreamItem> items);
Script text_reply(std::string text);
Script tool_reply(std::vector<std::pair<std::string, std::string>> calls);  // (name, args json)

class ScriptedProvider : public provider_api::ModelProvider {
 public:
  const provider_api::ProviderInfo& info() const override { return info_; }

  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest request,
                                                                    support::CancelToken) override;
  std::expected<std::vector<provider_api::ModelInfo>, ProviderError> list_models(support::CancelToken) override;

  std::deque<Script> scripts;
  std::optional<Script> repeat;  // answered once the scripts run out
  std::vector<provider_api::ModelRequest> requests;

 private:
  struct Stream : provider_api::ChunkStream {
    explicit Stream(Script s) : script(std::move(s)) {}
    std::optional<StreamItem> next() override;
    Script script;
    std::size_t at = 0;
  };
  std::mutex mutex_;
  provider_api::ProviderInfo info_{"fake", "Fake", "", {}, {}, {}, provider_api::WireFormat::ChatCompletions};
};

class MemoryTranscript : public TranscriptSink {
 public:
  std::expected<void, RolloutError> append(protocol::SessionEvent event) override;
  std::expected<void, RolloutError> sync() override;
  std::vector<std::string> kinds() const;
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::vector<protocol::SessionEvent> events;
  std::set<std::string> fail_kinds;  // records of these kinds fail to write
  // Told "record <kind>" for each record written and "records synced" for each sync.
  std::function<void(std::string)> on_step;
};

class FakeTool : public tool::ToolDyn {
 public:
  FakeTool(std::string id, tool::ToolKind kind, tool::ApprovalRequirement approval = tool::ApprovalRequirement::ByPolicy);
  tool::ToolId id() const override;
  std::string description(const tool::ListToolsContext&) const override;
  tool::ToolCapabilities capabilities() const override;
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const support::JsonValue&) const override;
  bool should_list(const tool::ListToolsContext&) const override;
  support::JsonValue input_schema() const override;
  std::expected<tool::TypedToolOutput, tool::ToolError> call(tool::ToolCallContext ctx,
                                                             support::JsonValue) const override;

  tool::ToolCapabilities caps_;
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  std::function<std::expected<tool::TypedToolOutput, tool::ToolError>(const tool::ToolCallContext&)> body;

 private:
  std::string id_;
};

class Tools : public plugin_api::ToolContributor {
 public:
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override;
  std::vector<std::shared_ptr<tool::ToolDyn>> list;
};

class Reviewer : public plugin_api::ApprovalReviewContributor {
 public:
  bool automatic() const override;
  bool on_request() const override;
  std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionContext&,
                                                     const plugin_api::ApprovalRequest& request) override;
  bool automatic_ = false;
  bool on_request_ = true;
  std::vector<plugin_api::ApprovalRequest> asked;
  std::function<std::optional<plugin_api::ApprovalDecision>(const plugin_api::ApprovalRequest&)> decide;
};

using CapturedLog = support::logging::LogCapture;

paths::AbsPath tmp_root();

SessionConfig test_config();

struct Rig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<MemoryTranscript> transcript = std::make_shared<MemoryTranscript>();
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  plugin_api::ExtensionRegistryBuilder extensions;
  SessionConfig config = test_config();
  CheckpointOpener open_checkpoints;
  std::optional<Resumed> resumed;  // a stored session to continue

  // The builder of a session on these fakes (the extensions move into it).
  SessionBuilder builder(std::shared_ptr<auth_api::AuthProvider> auth = nullptr);
  std::unique_ptr<Session> build(std::shared_ptr<auth_api::AuthProvider> auth = nullptr);
};

protocol::Message user(std::string text);

// A fake tool offered to the sessions the rig builds.
std::shared_ptr<FakeTool> add_tool(Rig& rig, std::string id, tool::ToolKind kind);

}  // namespace vesk::core::testing
