// ModelRequest: one request to a model, built by the agent core for each model
// call and handed by value to ModelProvider::stream; ToolSpec: one function tool
// offered to the model; MessageList: the conversation a request carries,
// shared with the session instead of copied. Every wire format writes its
// body from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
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

// A list of messages whose copies share one storage, so that a request (and
// every copy a provider makes of it) costs nothing per message however long
// the conversation is. Shared storage is never changed: push_back on a list
// that another copy still holds copies it first, so whoever keeps a request
// keeps the conversation as it was sent.
class MessageList {
 public:
  using List = std::vector<protocol::Message>;
  using const_iterator = List::const_iterator;

  MessageList() = default;
  MessageList(List messages);
  MessageList(std::initializer_list<protocol::Message> messages) : MessageList(List(messages)) {}

  const List& list() const;
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const protocol::Message& operator[](std::size_t i) const { return list()[i]; }
  const protocol::Message& front() const { return list().front(); }
  const protocol::Message& back() const { return list().back(); }

  void push_back(protocol::Message message);

  // Whether both are one storage, not merely equal.
  bool shares_storage_with(const MessageList& other) const { return list_ != nullptr && list_ == other.list_; }

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.list() == b.list(); }

 private:
  std::shared_ptr<List> list_;
};

struct ModelRequest {
  std::string model;
  // System text ahead of the conversation; each format places it. Set-but-empty
  // is not the same as absent for some formats.
  std::optional<std::string> instructions;
  MessageList messages;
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
