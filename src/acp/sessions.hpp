// The editor server's session registry and each session's configuration
// options: the pickers an editor shows (session mode, approval mode, sandbox,
// model, reasoning effort), built from the session's current selection and
// applied to its conversation.
//
// Locks are held for one lookup, insertion, copy or store, never across a
// call into a conversation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/session_factory.hpp"
#include "conversation/conversation.hpp"
#include "conversation/local_conversation.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"
#include "provider-api/info.hpp"
#include "support/channel.hpp"

namespace vesk::acp {

using conversation::ApprovalPolicy;
using conversation::SandboxMode;
using conversation::SessionMode;

struct Selected {
  std::string model;
  SessionMode session_mode = SessionMode::default_mode;
  std::optional<SandboxMode> sandbox_mode;
  ApprovalPolicy approval_policy = ApprovalPolicy::on_request;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
};

// One editor session.
class Entry {
 public:
  Entry(std::shared_ptr<conversation::Conversation> conversation, std::string cwd,
        std::vector<provider_api::ModelInfo> models, std::vector<SandboxMode> sandbox_modes, Selected selected,
        support::Receiver<protocol::StopReason> stop_reasons,
        std::shared_ptr<const conversation::Lifetime> lifetime,
        std::vector<conversation::PluginCommand> commands = {});

  const std::shared_ptr<conversation::Conversation> conversation;
  const std::string cwd;
  const std::vector<provider_api::ModelInfo> models;
  const std::vector<SandboxMode> sandbox_modes;
  // When the conversation's threads have ended; may be null (tests).
  const std::shared_ptr<const conversation::Lifetime> lifetime;
  // The commands announced to the editor; a prompt that starts with one runs it.
  const std::vector<conversation::PluginCommand> commands;

  Selected selected() const;
  void update(const std::function<void(Selected&)>& change);
  // The reasoning efforts of the selected model; empty when it is not listed.
  std::vector<protocol::ReasoningEffort> offered_efforts() const;

  // One prompt at a time waits here for its turn's stop reason.
  std::mutex stop_reasons_mutex;
  support::Receiver<protocol::StopReason> stop_reasons;

 private:
  mutable std::mutex selected_mutex_;
  Selected selected_;
};

// One value of an option.
struct ChoiceValue {
  std::string id;
  std::string label;
};

// One configuration option.
struct Choice {
  std::string current;
  std::vector<ChoiceValue> choices;
  std::string id;
  std::string name;
};

class Sessions {
 public:
  std::shared_ptr<Entry> get(std::string_view session_id) const;
  // A session id enrolled again replaces the earlier entry.
  void insert(const std::string& session_id, std::shared_ptr<Entry> entry);
  std::vector<std::shared_ptr<Entry>> all() const;
  // Lets go of every entry (at the end of the connection).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

std::vector<Choice> choices(const Entry& entry);
// The option list after the change, or why the value was refused.
std::expected<std::vector<Choice>, std::string> apply(Entry& entry, std::string_view option_id,
                                                      const std::optional<std::string>& value);
// Builds the session's entry from what opening it gave and stores it.
std::shared_ptr<Entry> enrol(Sessions& sessions, Opened& opened, std::string cwd,
                             support::Receiver<protocol::StopReason> stop_reasons);
std::vector<Choice> note_mode(Entry& entry, SessionMode mode);
// The `_meta` object of the initialize answer: the MCP policy.
nlohmann::ordered_json mcp_policy_meta(const SessionFactory& factory);

}  // namespace vesk::acp
