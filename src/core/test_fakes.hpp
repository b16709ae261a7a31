// Test doubles for the core's tests: a scripted model provider, an in-memory
// transcript, a configurable tool and reviewer, and a session built on them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session.hpp"
#include "support/log_capture.hpp"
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

inline Script fails(ProviderError e) { return Script{std::move(e), {}, {}}; }
inline Script reply(std::vector<StreamItem> items) { return Script{std::nullopt, std::move(items), {}}; }
inline Script text_reply(std::string text) {
  return reply({StreamChunk{StreamChunk::TextDelta{std::move(text)}},
                StreamChunk{StreamChunk::Done{protocol::StopReason::EndTurn}}});
}
inline Script tool_reply(std::vector<std::pair<std::string, std::string>> calls) {  // (name, args json)
  std::vector<StreamItem> items;
  int n = 0;
  for (auto& [name, args] : calls) {
    protocol::ToolCallId id("c" + std::to_string(++n));
    items.push_back(StreamChunk{StreamChunk::ToolCallStart{id, name}});
    items.push_back(StreamChunk{StreamChunk::ToolCallArgsDelta{id, args}});
    items.push_back(StreamChunk{StreamChunk::ToolCallEnd{id}});
  }
  items.push_back(StreamChunk{StreamChunk::Done{protocol::StopReason::ToolUse}});
  return reply(std::move(items));
}

class ScriptedProvider : public provider_api::ModelProvider {
 public:
  const provider_api::ProviderInfo& info() const override { return info_; }

  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest request,
                                                                    support::CancelToken) override {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(request));
    if (scripts.empty()) {
      if (!repeat) return std::unexpected(ProviderError::invalid_request("script exhausted"));
      scripts.push_back(*repeat);
    }
    Script s = std::move(scripts.front());
    scripts.pop_front();
    if (s.open_error) return std::unexpected(*s.open_error);
    return std::make_unique<Stream>(std::move(s));
  }
  std::expected<std::vector<provider_api::ModelInfo>, ProviderError> list_models(support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }

  std::deque<Script> scripts;
  std::optional<Script> repeat;  // answered once the scripts run out
  std::vector<provider_api::ModelRequest> requests;

 private:
  struct Stream : provider_api::ChunkStream {
    explicit Stream(Script s) : script(std::move(s)) {}
    std::optional<StreamItem> next() override {
      if (at >= script.items.size()) return std::nullopt;
      if (script.before) script.before(at);
      return script.items[at++];
    }
    Script script;
    std::size_t at = 0;
  };
  std::mutex mutex_;
  provider_api::ProviderInfo info_{"fake", "Fake", "", {}, {}, {}, provider_api::WireFormat::ChatCompletions};
};

class MemoryTranscript : public TranscriptSink {
 public:
  std::expected<void, RolloutError> append(protocol::SessionEvent event) override {
    const std::string kind(protocol::kind_word(event));
    if (fail_kinds.contains(kind)) {
      return std::unexpected(RolloutError::io("/sessions/rollout.jsonl", "no room for " + kind,
                                              std::make_error_code(std::errc::no_space_on_device)));
    }
    events.push_back(std::move(event));
    return {};
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(protocol::kind_word(e));
    return out;
  }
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
};

class FakeTool : public tool::ToolDyn {
 public:
  FakeTool(std::string id, tool::ToolKind kind, tool::ApprovalRequirement approval = tool::ApprovalRequirement::ByPolicy)
      : id_(std::move(id)) {
    caps_.kind = kind;
    caps_.approval = approval;
  }
  tool::ToolId id() const override { return id_; }
  std::string description(const tool::ListToolsContext&) const override { return "fake " + id_; }
  tool::ToolCapabilities capabilities() const override { return caps_; }
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const support::JsonValue&) const override {
    return caps_.approval;
  }
  bool should_list(const tool::ListToolsContext&) const override { return true; }
  support::JsonValue input_schema() const override { return nlohmann::ordered_json::object(); }
  std::expected<tool::TypedToolOutput, tool::ToolError> call(tool::ToolCallContext ctx,
                                                             support::JsonValue) const override {
    ++*runs;
    if (body) return body(ctx);
    return tool::TypedToolOutput{id_, tool::text_content("ran " + id_), nlohmann::ordered_json{{"ran", id_}}};
  }

  tool::ToolCapabilities caps_;
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  std::function<std::expected<tool::TypedToolOutput, tool::ToolError>(const tool::ToolCallContext&)> body;

 private:
  std::string id_;
};

class Tools : public plugin_api::ToolContributor {
 public:
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override { return list; }
  std::vector<std::shared_ptr<tool::ToolDyn>> list;
};

class Reviewer : public plugin_api::ApprovalReviewContributor {
 public:
  bool automatic() const override { return automatic_; }
  bool on_request() const override { return on_request_; }
  std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionContext&,
                                                     const plugin_api::ApprovalRequest& request) override {
    asked.push_back(request);
    if (decide) return decide(request);
    return plugin_api::ApprovalDecision::allow();
  }
  bool automatic_ = false;
  bool on_request_ = true;
  std::vector<plugin_api::ApprovalRequest> asked;
  std::function<std::optional<plugin_api::ApprovalDecision>(const plugin_api::ApprovalRequest&)> decide;
};

using CapturedLog = support::logging::LogCapture;

inline paths::AbsPath tmp_root() { return *paths::AbsPath::from_bytes("/tmp"); }

inline SessionConfig test_config() {
  return SessionConfig{"fake", "m1", tmp_root(), tmp_root(), std::nullopt, 4, 128000, 80, {}, false, 1000,
                       ApprovalPolicy::on_request, std::nullopt, std::nullopt};
}

struct Rig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<MemoryTranscript> transcript = std::make_shared<MemoryTranscript>();
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  plugin_api::ExtensionRegistryBuilder extensions;
  SessionConfig config = test_config();
  CheckpointOpener open_checkpoints;

  std::unique_ptr<Session> build(std::shared_ptr<auth_api::AuthProvider> auth = nullptr) {
    SessionBuilder b;
    b.config = config;
    b.provider = provider;
    b.auth = std::move(auth);
    b.transcript = transcript;
    b.clock = clock;
    b.open_checkpoints = open_checkpoints;
    b.extensions = std::move(extensions).build();
    b.prompt_sources.instructions = [](const paths::AbsPath&, const paths::AbsPath&) {
      return std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>{};
    };
    b.prompt_sources.environment = [](const paths::AbsPath&, const paths::AbsPath&) {
      return std::string("Environment:");
    };
    auto s = std::move(b).build();
    return s ? std::move(*s) : nullptr;
  }
};

inline protocol::Message user(std::string text) { return protocol::Message::of_text(protocol::Role::user, std::move(text)); }

}  // namespace vesk::core::testing
