#include "acp/pump.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "acp/present.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"

namespace vesk::acp {

namespace {

using conversation::Update;

constexpr const char* kUpdate = "session/update";

class Pump {
 public:
  explicit Pump(PumpInputs& in) : in_(in) {}

  // False when a notification could not be sent.
  bool handle(Update& update) {
    return std::visit(
        support::Overloaded{
            [&](Update::TurnStarted&) { return v1() || state("running"); },
            [&](Update::MessageChunk& c) { return send(chunk("agent_message_chunk", c.text, "agent")); },
            [&](Update::ThoughtChunk& c) { return send(chunk("agent_thought_chunk", c.text, "thought")); },
            [&](Update::ToolCallStarted& s) { return send(started(s.call)); },
            [&](Update::ToolCallFinished& f) { return send(finished(f.result)); },
            [&](Update::HostedToolCall& h) { return send(hosted(h)); },
            [&](Update::PermissionRequested& p) {
              ask(p);
              return true;
            },
            [&](Update::TurnFinished& f) {
              if (!v1() && !state("idle", f.stop_reason)) return false;
              (void)in_.turn_ends.send(std::move(f.stop_reason));
              return true;
            },
            [&](Update::Failed& f) {
              // The prompt that ran this turn is answered with the failure
              // itself, so no stop reason is handed on: it would be taken by
              // the session's next prompt instead.
              if (!send(chunk("agent_message_chunk", "error: " + f.message, "agent"))) return false;
              return v1() || state("idle", protocol::StopReason::refusal(f.message));
            },
            [&](Update::Notice& n) { return tell(n.text); },
            [&](Update::UnfinishedRewind& u) {
              // The interface's choice for files in neither state is the
              // prompt's error here; what a putting back left is said once.
              if (u.left_alone.empty()) return true;
              return tell(left_alone_text(u.left_alone));
            },
            [&](Update::SessionModeChanged& m) {
              auto options = note_mode(*in_.entry, m.mode);
              return send({{"sessionUpdate", "config_option_update"},
                           {"configOptions", rendered(in_.version, options)}});
            },
            [](auto&) { return true; },
        },
        update.value);
  }

 private:
  bool v1() const { return in_.version == Version::v1; }

  static std::string left_alone_text(const std::vector<std::string>& paths) {
    std::string listed;
    for (const auto& path : paths) listed += (listed.empty() ? "" : ", ") + path;
    return fmt::format(
        "put back the files of a rewind that did not finish, but left {} file{} as {} — changed since it "
        "began: {}",
        paths.size(), paths.size() == 1 ? "" : "s", paths.size() == 1 ? "it is" : "they are", listed);
  }

  bool send(Json update) {
    return in_.connection->notify(kUpdate, session_update(in_.session_id, std::move(update)));
  }

  bool state(const char* state, const std::optional<protocol::StopReason>& reason = std::nullopt) {
    Json update = {{"sessionUpdate", "state_update"}, {"state", state}};
    if (reason) update["stopReason"] = stop_reason_word(*reason);
    return send(std::move(update));
  }

  Json chunk(const char* kind, const std::string& text, std::string_view id_kind) {
    Json update = {{"sessionUpdate", kind}, {"content", text_block(text)}};
    if (!v1() || !in_.notices) update["messageId"] = message_id(turn_, id_kind);
    return update;
  }

  // What vesk itself tells the person, apart from the agent's words: the
  // protocol's notice where the editor presents them, else an agent message
  // of its own that says it is vesk's.
  bool tell(std::string_view text) {
    while (text.starts_with('\n')) text.remove_prefix(1);
    while (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return true;  // nothing to say, and a notice needs a title
    if (!in_.notices) {
      return send(chunk("agent_message_chunk", fmt::format("vesk: {}\n", text), fmt::format("notice-{}", ++notices_)));
    }
    const auto line_end = text.find('\n');
    Json update = {{"sessionUpdate", "notice"}, {"severity", "warning"}, {"title", text.substr(0, line_end)}};
    // The first line stands alone as the title; the rest (a server's last
    // words, say) is the detail.
    if (line_end != std::string_view::npos) update["description"] = text.substr(line_end + 1);
    return send(std::move(update));
  }

  // The fields that name a call: id, title, kind, raw input.
  Json named(const protocol::ToolCall& call, const Presented& shown, std::string title) {
    return {{"toolCallId", call.id.str()}, {"title", std::move(title)}, {"kind", kind_word(shown.kind)},
            {"rawInput", *call.arguments}};
  }

  Json started(const protocol::ToolCall& call) {
    const Presented shown = describe(call, in_.entry->cwd);
    Json update = {{"sessionUpdate", v1() ? "tool_call" : "tool_call_update"}};
    update.update(named(call, shown, shown.title));
    update["status"] = "in_progress";
    Json locations = Json::array();
    for (const auto& path : shown.paths) locations.push_back({{"path", path}});
    update["locations"] = std::move(locations);
    return update;
  }

  Json finished(const protocol::ToolResult& result) {
    Json content = Json::array();
    for (const auto& block : result.content) {
      if (const auto* text = block.get_if<protocol::ContentBlock::Text>()) {
        content.push_back({{"type", "content"}, {"content", text_block(text->text)}});
      }
    }
    return {{"sessionUpdate", "tool_call_update"},
            {"toolCallId", result.id.str()},
            {"status", result.status == protocol::ToolStatus::Ok ? "completed" : "failed"},
            {"content", std::move(content)}};
  }

  Json hosted(const Update::HostedToolCall& call) {
    Json update = {{"sessionUpdate", v1() ? "tool_call" : "tool_call_update"},
                   {"toolCallId", "hosted:" + call.name},
                   {"title", call.query ? fmt::format("{}: {}", call.name, *call.query) : call.name}};
    if (v1()) update["kind"] = "other";
    update["status"] = "completed";
    return update;
  }

  // Waits for the client's choice; anything but a clear allow is a denial.
  void ask(const Update::PermissionRequested& request) {
    const Presented shown = describe(request.call, in_.entry->cwd);
    const std::string titled = fmt::format("{}: {}", shown.title, request.reason);
    Json params = {{"sessionId", in_.session_id}};
    if (v1()) {
      params["toolCall"] = named(request.call, shown, titled);
    } else {
      params["title"] = titled;
      Json subject = {{"type", "tool_call"}};
      subject.update(named(request.call, shown, shown.title));
      params["subject"] = std::move(subject);
    }
    params["options"] = permission_options();
    auto reply = in_.connection->request("session/request_permission", params).recv();
    conversation::PermissionAnswer answer = conversation::PermissionAnswer::Deny;
    if (reply && *reply) {
      const Json& result = **reply;
      const Json* outcome = result.is_object() && result.contains("outcome") ? &result["outcome"] : nullptr;
      if (outcome != nullptr && outcome->is_object() && outcome->value("outcome", "") == "selected") {
        const std::string option = outcome->value("optionId", "");
        if (option == "allow") answer = conversation::PermissionAnswer::AllowOnce;
        if (option == "allow-always") answer = conversation::PermissionAnswer::AllowAlways;
      }
    }
    in_.entry->conversation->respond_to_permission(request.id, answer, std::nullopt);
  }

  PumpInputs& in_;
  std::uint64_t notices_ = 0;  // each notice sent as a message is one of its own

 public:
  std::uint64_t turn_ = 0;
};

}  // namespace

namespace {

// One worker runs the passes, one at a time, so the state needs no lock.
class Pumping {
 public:
  explicit Pumping(PumpInputs in) : in_(std::move(in)) {}

  void pass() {
    if (over_) return;
    for (auto& text : std::exchange(in_.told_first, {})) {
      Update told{Update::Notice{std::move(text)}};
      if (!pump_.handle(told)) return end();
    }
    for (;;) {
      // The stop wins over queued updates, as it did over a blocked receive.
      if (in_.stop.cancelled()) return end();
      auto update = in_.updates.try_recv();
      if (!update) {
        if (update.error() == support::RecvError::closed) end();
        return;
      }
      if (std::holds_alternative<Update::TurnStarted>(update->value)) ++pump_.turn_;
      if (!pump_.handle(*update)) {
        support::logging::logger("vesk_acp")->debug("the update pump of session {} stopped: the client is gone",
                                                    in_.session_id);
        return end();
      }
    }
  }

  // The updates hold the worker, and through it the pump, until it ends; the
  // stop only wakes it, so that an idle pump ends too.
  void listen(const std::shared_ptr<support::OnDemandWorker>& worker) {
    in_.updates.on_ready([worker] { (void)worker->wake(); });
    on_stop_ = in_.stop.on_cancel([weak = std::weak_ptr(worker)] {
      if (auto worker = weak.lock()) (void)worker->wake();
    });
  }

 private:
  // Lets go of the session (its entry and the turn ends a prompt waits on).
  void end() {
    over_ = true;
    in_.updates.on_ready({});
    PumpInputs gone = std::move(in_);
  }

  PumpInputs in_;
  Pump pump_{in_};
  support::CancelCallback on_stop_;
  bool over_ = false;
};

}  // namespace

bool start_pump(PumpInputs inputs, support::OnDemandWorker::Starter starter) {
  auto pumping = std::make_shared<Pumping>(std::move(inputs));
  auto worker = support::OnDemandWorker::make("acp pump", [pumping] { pumping->pass(); }, std::move(starter));
  pumping->listen(worker);
  return worker->wake();
}

bool replay(Connection& connection, Version version, const std::string& session_id,
            const std::vector<protocol::Message>& history) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& message = history[i];
    const std::string text = message.text();
    if (text.empty()) continue;
    const bool user = message.role == protocol::Role::user;
    if (!user && message.role != protocol::Role::assistant) continue;
    Json update;
    if (version == Version::v1) {
      update = {{"sessionUpdate", user ? "user_message_chunk" : "agent_message_chunk"}, {"content", text_block(text)}};
    } else {
      update = {{"sessionUpdate", user ? "user_message" : "agent_message"},
                {"content", Json::array({text_block(text)})},
                {"messageId", fmt::format("replay-{}", i)}};
    }
    if (!connection.notify(kUpdate, session_update(session_id, std::move(update)))) return false;
  }
  return true;
}

}  // namespace vesk::acp
