// Requests and helpers shared by the wire tests: a request that exercises
// every part of the three body builders, a way to run a decoder over a list
// of frames, and the golden bodies of testdata/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider-api/request.hpp"
#include "wire/decode.hpp"

namespace vesk::wire::testing {

// A golden file of testdata/, without its trailing line feeds.
inline std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline protocol::ContentBlock text(std::string t) { return protocol::ContentBlock::text(std::move(t)); }

inline protocol::ContentBlock call(std::string id, std::string name, nlohmann::ordered_json args) {
  return protocol::ToolCall{protocol::ToolCallId(std::move(id)), std::move(name), std::move(args)};
}

inline protocol::ContentBlock result(std::string id, protocol::ToolStatus status, std::vector<protocol::ContentBlock> content) {
  return protocol::ToolResult{protocol::ToolCallId(std::move(id)), status, std::move(content), std::nullopt};
}

// System prompt, a system message, user text and image, assistant thinking
// with a signature, text and two tool calls (one id needing a wire name, one
// with string arguments), tool results ok and failed, tools with schemas, and
// every optional request field.
inline provider_api::ModelRequest rich_request() {
  using protocol::Role;
  provider_api::ModelRequest r;
  r.model = "test-model";
  r.instructions = "You are terse.";
  r.messages.push_back({Role::system, {text("Project rules apply.")}});
  r.messages.push_back({Role::user, {text("What is in this picture?"), protocol::ImageBlock{"iVBORw0KGgo=", "image/png"}}});
  r.messages.push_back({Role::assistant,
                        {protocol::ContentBlock::Thinking{"Look at the file first.", "sig-1"}, text("Let me check."),
                         call("call_1", "read_file", {{"path", "src/main.cpp"}}),
                         call("call_2", "mcp:fs:stat", R"({"path":"README.md"})")}});
  r.messages.push_back({Role::tool,
                        {result("call_1", protocol::ToolStatus::Ok, {text("int main() {}")}),
                         result("call_2", protocol::ToolStatus::Error, {text("no such file")})}});
  r.messages.push_back({Role::user, {text("Thanks; summarise.")}});
  nlohmann::ordered_json path_schema = {{"type", "object"},
                                        {"properties", {{"path", {{"type", "string"}}}}},
                                        {"required", {"path"}}};
  r.tools.push_back({"read_file", "Read a file.", path_schema});
  r.tools.push_back({"mcp:fs:stat", "Stat a path.", path_schema});
  r.extra_tools.push_back(nlohmann::ordered_json{{"type", "web_search"}});
  r.vendor_params = nlohmann::ordered_json{{"user", "vesk-test"}};
  r.max_output_tokens = 8192;
  r.temperature = 0.2f;
  r.session_id = protocol::SessionId::parse("0190f0e2-7c1a-7b3c-9d4e-5f6a7b8c9d0e");
  r.service_tier = provider_api::ServiceTier::fast;
  r.reasoning_effort = protocol::ReasoningEffort::high;
  return r;
}

// Frames handed out in order, then the end of the body (or `failure`).
class ListFrames final : public decode::FrameSource {
 public:
  explicit ListFrames(std::vector<std::string> frames, std::optional<provider_api::ProviderError> failure = {})
      : frames_(std::move(frames)), failure_(std::move(failure)) {}
  std::expected<std::optional<std::string_view>, provider_api::ProviderError> next_frame() override {
    ++reads;
    if (at_ < frames_.size()) return std::optional<std::string_view>(frames_[at_++]);
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string_view>();
  }
  int reads = 0;

 private:
  std::vector<std::string> frames_;
  std::size_t at_ = 0;
  std::optional<provider_api::ProviderError> failure_;
};

// The debug forms of every item a decoder gives for the frames.
template <decode::WireDecoder D>
std::vector<std::string> decode_all(std::vector<std::string> frames,
                                    std::optional<provider_api::ProviderError> failure = {}) {
  decode::Driver<D> driver(std::make_unique<ListFrames>(std::move(frames), std::move(failure)));
  std::vector<std::string> out;
  while (auto item = driver.next()) out.push_back(provider_api::debug_form(*item));
  return out;
}

}  // namespace vesk::wire::testing
