/*
 * Builds the JSON a hook reads on standard input with a streaming writer. Every payload starts
 * with the event name, session id and thread id, then adds tool or turn fields. Keys appear in the
 * order written, which is the byte order hooks and tests see.
 */
#include "hooks/payloads.hpp"

#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"

namespace vesk::hooks {

namespace {

// Leaves the object open; the caller must add its own fields and then call end_object.
void open_payload(support::json::Writer& w, const plugin_api::ExtensionContext& ctx, std::string_view event) {
  w.begin_object();
  w.key("hook_event_name");
  w.string(event);
  w.key("session_id");
  w.string(ctx.session_id.to_string());
  w.key("thread_id");
  w.string(ctx.thread_id.to_string());
}

}  // namespace

std::string tool_payload(const plugin_api::ExtensionContext& ctx, std::string_view event,
                         const protocol::ToolCall& call, std::optional<std::optional<std::string>> finished) {
  support::json::Writer w;
  open_payload(w, ctx, event);
  w.key("tool_call_id");
  w.string(call.id.str());
  w.key("tool_name");
  w.string(call.name);
  w.key("tool_input");
  // The arguments are written as stored, so their key order survives (z before a in the tests).
  w.value(*call.arguments);
  // An empty outer optional is PreToolUse, with no success key. An empty inner value writes
  // "success":true. Inner text "nope" writes "success":false,"error":"nope".
  if (finished) {
    w.key("success");
    w.boolean(!finished->has_value());
    if (*finished) {
      w.key("error");
      w.string(**finished);
    }
  }
  w.end_object();
  return w.take();
}

std::string turn_payload(const plugin_api::ExtensionContext& ctx, std::string_view event,
                         const protocol::TurnId& turn, const protocol::StopReason* stop) {
  support::json::Writer w;
  open_payload(w, ctx, event);
  w.key("turn_id");
  w.string(turn.to_string());
  // Only Stop passes a reason; with null, the payload ends at turn_id.
  if (stop) {
    w.key("stop_reason");
    w.string(protocol::debug_form(*stop));
  }
  w.end_object();
  return w.take();
}

}  // namespace vesk::hooks
