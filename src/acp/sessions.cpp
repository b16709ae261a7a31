/*
 * Keeps the registry of editor sessions and builds and applies each session's configuration
 * options. Sessions maps session ids to shared Entry objects under one mutex; enrol turns an
 * Opened result into an Entry and stores it there. choices renders an entry's current Selected
 * values as option pickers. apply checks a requested value, passes it to the conversation, records
 * it in the selection and returns the rebuilt pickers. note_mode records a mode change without
 * calling the conversation. Enum values map to wire ids by their position in the fixed tables
 * below.
 */
#include "acp/sessions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::acp {

namespace {

// The position of each id is the enum value it names. policy_id, sandbox_id, the label tables and
// apply's reverse lookup all index these arrays by static_cast, so reordering an array or its enum
// changes which value each id means.
constexpr std::array<std::string_view, 5> kPolicyIds = {"on-request", "accept-edits", "auto", "on-failure", "never"};
constexpr std::array<std::string_view, 3> kSandboxIds = {"workspace_write", "read_only", "danger_full_access"};
constexpr std::array<std::string_view, 3> kSandboxLabels = {"Workspace write", "Read only", "Full access"};
// Indexed by ReasoningEffort value in the same way, so an effort's label sits at the index of its
// enum value.
constexpr std::array<std::string_view, 6> kEffortLabels = {"Low", "Medium", "High", "Extra high", "Maximum", "Ultra"};

std::string_view policy_id(ApprovalPolicy policy) { return kPolicyIds[static_cast<std::size_t>(policy)]; }
std::string_view sandbox_id(SandboxMode mode) { return kSandboxIds[static_cast<std::size_t>(mode)]; }

// Accepts the underscore or the hyphen spelling, with exact case only; any other text gives
// nullopt, which apply reports as not offered.
std::optional<SandboxMode> sandbox_named(std::string_view text) {
  if (text == "workspace_write" || text == "workspace-write") return SandboxMode::workspace_write;
  if (text == "read_only" || text == "read-only") return SandboxMode::read_only;
  if (text == "danger_full_access" || text == "danger-full-access") return SandboxMode::danger_full_access;
  return std::nullopt;
}

// Lets every refusal in apply return a plain string as the error side of its std::expected.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

Entry::Entry(std::shared_ptr<conversation::Conversation> conversation, std::string cwd,
             std::vector<provider_api::ModelInfo> models, std::vector<SandboxMode> sandbox_modes, Selected selected,
             support::Receiver<protocol::StopReason> stop_reasons,
             std::shared_ptr<const conversation::Lifetime> lifetime,
             std::vector<conversation::PluginCommand> commands)
    : conversation(std::move(conversation)),
      cwd(std::move(cwd)),
      models(std::move(models)),
      sandbox_modes(std::move(sandbox_modes)),
      lifetime(std::move(lifetime)),
      commands(std::move(commands)),
      stop_reasons(std::move(stop_reasons)),
      selected_(std::move(selected)) {}

Selected Entry::selected() const {
  std::lock_guard guard(selected_mutex_);
  return selected_;
}

// change runs while the lock is held, so it must not call selected() or update on the same entry,
// or the non-recursive mutex deadlocks. Keep it to plain stores.
void Entry::update(const std::function<void(Selected&)>& change) {
  std::lock_guard guard(selected_mutex_);
  change(selected_);
}

// Copies the selection under the lock, then searches the const catalog without it. A model id that
// is missing from the catalog gives an empty list, the same as a listed model with no efforts.
std::vector<protocol::ReasoningEffort> Entry::offered_efforts() const {
  const std::string model = selected().model;
  auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == model; });
  if (it == models.end()) return {};
  return it->reasoning_efforts;
}

std::shared_ptr<Entry> Sessions::get(std::string_view session_id) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : it->second;
}

void Sessions::insert(const std::string& session_id, std::shared_ptr<Entry> entry) {
  std::shared_ptr<Entry> replaced;
  std::lock_guard guard(mutex_);
  // On a new id, try_emplace copies entry into the map; on an existing id entry is left untouched
  // and is moved into the slot below.
  auto [it, inserted] = entries_.try_emplace(session_id, entry);
  if (!inserted) {
    replaced = std::move(it->second);  // released outside the map, after the lock
    it->second = std::move(entry);
  }
}

// Returns copies of the shared pointers, so callers keep their entries after the lock is released,
// even across a later clear().
std::vector<std::shared_ptr<Entry>> Sessions::all() const {
  std::lock_guard guard(mutex_);
  std::vector<std::shared_ptr<Entry>> out;
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

void Sessions::clear() {
  // gone is declared before the guard, so the swapped-out entries are destroyed only after the
  // mutex is unlocked; entries_ is left empty.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> gone;
  std::lock_guard guard(mutex_);
  gone.swap(entries_);
}

// The options always come in a fixed order: session mode, approval policy, then sandbox, model and
// effort when each applies.
std::vector<Choice> choices(const Entry& entry) {
  const Selected selected = entry.selected();
  std::vector<Choice> out;
  // Only SessionMode::plan reports "plan"; every other mode reports "default".
  out.push_back({selected.session_mode == SessionMode::plan ? "plan" : "default",
                 {{"default", "Normal"}, {"plan", "Plan first"}},
                 "session_mode",
                 "Session mode"});
  // The current value can be "on-failure", which is not among the four offered values.
  out.push_back({std::string(policy_id(selected.approval_policy)),
                 {{"on-request", "Ask for approval"},
                  {"accept-edits", "Accept edits"},
                  {"auto", "Automatic review"},
                  {"never", "Skip ordinary approvals"}},
                 "approval_policy",
                 "Approval mode"});
  // The sandbox picker appears only when a sandbox mode is selected and the session offers at
  // least one; its values follow the order of entry.sandbox_modes.
  if (selected.sandbox_mode && !entry.sandbox_modes.empty()) {
    Choice sandbox{std::string(sandbox_id(*selected.sandbox_mode)), {}, "sandbox_mode", "Sandbox"};
    for (SandboxMode mode : entry.sandbox_modes) {
      sandbox.choices.push_back(
          {std::string(sandbox_id(mode)), std::string(kSandboxLabels[static_cast<std::size_t>(mode)])});
    }
    out.push_back(std::move(sandbox));
  }
  if (!entry.models.empty()) {
    Choice model{selected.model, {}, "model", "Model"};
    for (const auto& info : entry.models) model.choices.push_back({info.id, info.display_name});
    out.push_back(std::move(model));
    // The effort picker appears only when the selected model lists efforts. With no effort
    // selected, current is "default", which matches the leading "Auto" value. A model listing low
    // and xhigh gives Auto, Low, Extra high.
    if (auto efforts = entry.offered_efforts(); !efforts.empty()) {
      Choice effort{selected.reasoning_effort ? std::string(protocol::word(*selected.reasoning_effort)) : "default",
                    {{"default", "Auto"}},
                    "reasoning_effort",
                    "Reasoning effort"};
      for (auto e : efforts) {
        effort.choices.push_back({std::string(protocol::word(e)), std::string(kEffortLabels[static_cast<std::size_t>(e)])});
      }
      out.push_back(std::move(effort));
    }
  }
  return out;
}

std::expected<std::vector<Choice>, std::string> apply(Entry& entry, std::string_view option_id,
                                                      const std::optional<std::string>& value) {
  // Each branch validates before touching the conversation, then calls its setter, then records
  // the value in Selected. A refusal leaves both the conversation and the selection unchanged.
  auto& conversation = *entry.conversation;
  if (option_id == "model") {
    if (!value) return refuse("no model named");
    // Checked by exact id against the catalog; an empty catalog refuses every model.
    const bool offered = std::any_of(entry.models.begin(), entry.models.end(), [&](const auto& m) { return m.id == *value; });
    if (!offered) return refuse("not a model this session offers");
    conversation.set_model(*value);
    entry.update([&](Selected& s) { s.model = *value; });
    // An effort the new model does not know is dropped; a model that lists
    // none leaves it as it was.
    const auto efforts = entry.offered_efforts();
    // Example: with xhigh selected, switching to a model that lists low and high clears the effort
    // on the conversation and in the selection. Switching to a model that lists none keeps xhigh.
    const auto effort = entry.selected().reasoning_effort;
    if (effort && !efforts.empty() && std::find(efforts.begin(), efforts.end(), *effort) == efforts.end()) {
      conversation.set_reasoning_effort(std::nullopt);
      entry.update([](Selected& s) { s.reasoning_effort.reset(); });
    }
  } else if (option_id == "session_mode") {
    if (!value) return refuse("no session mode named");
    SessionMode mode;
    if (*value == "plan") {
      mode = SessionMode::plan;
    } else if (*value == "default") {
      mode = SessionMode::default_mode;
    } else {
      return refuse("not a session mode this session offers");
    }
    conversation.set_session_mode(mode);
    entry.update([&](Selected& s) { s.session_mode = mode; });
  } else if (option_id == "sandbox_mode") {
    if (!value) return refuse("no sandbox mode named");
    // The value must both parse and be offered by this session. "danger-full-access" parses but is
    // refused when only workspace_write and read_only are offered.
    auto mode = sandbox_named(*value);
    if (!mode || std::find(entry.sandbox_modes.begin(), entry.sandbox_modes.end(), *mode) == entry.sandbox_modes.end()) {
      return refuse("not a sandbox mode this session offers");
    }
    // The conversation's own refusal is returned verbatim, and the selection keeps the previous
    // mode.
    if (auto set = conversation.set_sandbox_mode(*mode); !set) return refuse(std::move(set.error()));
    entry.update([&](Selected& s) { s.sandbox_mode = *mode; });
  } else if (option_id == "approval_policy") {
    if (!value) return refuse("no approval mode named");
    auto it = std::find(kPolicyIds.begin(), kPolicyIds.end(), *value);
    if (it == kPolicyIds.end()) return refuse("not an approval mode this session offers");
    // The index in kPolicyIds is the enum value. "on-failure" sits at 3, so it is accepted here
    // although choices does not list it.
    const auto policy = static_cast<ApprovalPolicy>(it - kPolicyIds.begin());
    conversation.set_approval_policy(policy);
    entry.update([&](Selected& s) { s.approval_policy = policy; });
  } else if (option_id == "reasoning_effort") {
    if (!value) return refuse("no reasoning effort named");
    std::optional<protocol::ReasoningEffort> effort;
    // "default" clears the effort with no catalog check. Any other word must parse and be listed
    // by the currently selected model.
    if (*value != "default") {
      auto parsed = protocol::parse_reasoning_effort(*value);
      if (!parsed) return refuse("not a reasoning effort this session offers");
      const auto efforts = entry.offered_efforts();
      if (std::find(efforts.begin(), efforts.end(), *parsed) == efforts.end()) {
        return refuse("not a reasoning effort this model offers");
      }
      effort = *parsed;
    }
    conversation.set_reasoning_effort(effort);
    entry.update([&](Selected& s) { s.reasoning_effort = effort; });
  } else {
    // Unknown option ids are echoed in backticks, for example "no config option `colour`".
    return refuse(fmt::format("no config option `{}`", option_id));
  }
  return choices(entry);
}

std::shared_ptr<Entry> enrol(Sessions& sessions, Opened& opened, std::string cwd,
                             support::Receiver<protocol::StopReason> stop_reasons) {
  // Opened carries small integers. A value within range of its id table becomes the enum. A value
  // out of range leaves the Selected default: no sandbox, on_request, no effort. A session_mode of
  // 1 means plan, and any other value means default.
  Selected selected;
  selected.model = opened.model;
  selected.session_mode = opened.session_mode == 1 ? SessionMode::plan : SessionMode::default_mode;
  if (opened.sandbox_mode <= 2) selected.sandbox_mode = static_cast<SandboxMode>(opened.sandbox_mode);
  if (opened.approval_policy <= 4) selected.approval_policy = static_cast<ApprovalPolicy>(opened.approval_policy);
  if (opened.reasoning_effort <= 5) {
    selected.reasoning_effort = static_cast<protocol::ReasoningEffort>(opened.reasoning_effort);
  }
  // opened's models, sandbox modes and commands are lvalues, so each is copied into the entry. The
  // conversation and lifetime pointers are copied, so ownership is shared with opened.
  auto entry = std::make_shared<Entry>(opened.conversation, std::move(cwd), opened.models, opened.sandbox_modes,
                                       std::move(selected), std::move(stop_reasons), opened.lifetime, opened.commands);
  // Replaces any entry already stored under this id.
  sessions.insert(opened.session_id, entry);
  return entry;
}

// Records the mode only in the selection, without calling the conversation's setter, and returns
// the refreshed options.
std::vector<Choice> note_mode(Entry& entry, SessionMode mode) {
  entry.update([&](Selected& s) { s.session_mode = mode; });
  return choices(entry);
}

nlohmann::ordered_json mcp_policy_meta(const SessionFactory& factory) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  // "client-only" when the factory reports client-only MCP, otherwise "merge".
  meta["vesk.dev/mcp-policy"] = factory.client_only_mcp() ? "client-only" : "merge";
  return meta;
}

}  // namespace vesk::acp
