/*
 * Decodes a Responses event stream into StreamChunk items pushed to a decode::Sink. on_frame
 * parses each frame into a ResponseEvent and dispatches on its type. Function calls live in
 * open_calls_, keyed by output index, from their added item through argument deltas to a close
 * that checks the collected arguments as JSON. A completed or incomplete event closes the
 * remaining calls, reports usage, and finishes with a stop reason chosen from refusal_, the
 * incomplete details and saw_call_. Failed and error events abort, and so does a stream that ends
 * without completion.
 */
#include "wire/responses_decoder.hpp"

#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/utf8.hpp"
#include "wire/frame_json.hpp"

namespace vesk::wire::responses {

namespace json = support::json;
using frame_json::read_struct;
using provider_api::ProviderError;
using provider_api::StreamChunk;

// The frame records, named as the reader's messages name them.
namespace frames {

struct WebSearchAction {
  std::optional<std::string> query;
};

// Serves both function_call and web_search_call items; only type is required, so items of other
// kinds still decode.
struct OutputItem {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<WebSearchAction> action;
  std::optional<std::string> arguments;
};

struct IncompleteDetails {
  std::optional<std::string> reason;
};

struct WireError {
  std::optional<std::string> message;
};

struct InputTokenDetails {
  std::uint64_t cached_tokens = 0;
};

struct OutputTokenDetails {
  std::uint64_t reasoning_tokens = 0;
};

// Missing counts read as 0 through json::defaulted; the decoder test shows that a null count fails
// the whole frame instead.
struct WireUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<InputTokenDetails> input_tokens_details;
  std::optional<OutputTokenDetails> output_tokens_details;
};

// The tests' completed event carries an "id", which is not listed here, and still decodes, so
// members that are not listed are passed over.
struct ResponseBody {
  std::optional<IncompleteDetails> incomplete_details;
  std::optional<WireUsage> usage;
  std::optional<WireError> error;
};

json::Read<void> read_json(const json::Node& node, WebSearchAction& out) {
  return read_struct(node, "struct WebSearchAction", {json::optional("query", out.query)});
}

json::Read<void> read_json(const json::Node& node, OutputItem& out) {
  return read_struct(node, "struct OutputItem",
                     {json::required("type", out.type), json::optional("id", out.id),
                      json::optional("call_id", out.call_id), json::optional("name", out.name),
                      json::optional("action", out.action), json::optional("arguments", out.arguments)});
}

json::Read<void> read_json(const json::Node& node, IncompleteDetails& out) {
  return read_struct(node, "struct IncompleteDetails", {json::optional("reason", out.reason)});
}

json::Read<void> read_json(const json::Node& node, WireError& out) {
  return read_struct(node, "struct WireError", {json::optional("message", out.message)});
}

json::Read<void> read_json(const json::Node& node, InputTokenDetails& out) {
  return read_struct(node, "struct InputTokenDetails", {json::defaulted("cached_tokens", out.cached_tokens)});
}

json::Read<void> read_json(const json::Node& node, OutputTokenDetails& out) {
  return read_struct(node, "struct OutputTokenDetails", {json::defaulted("reasoning_tokens", out.reasoning_tokens)});
}

json::Read<void> read_json(const json::Node& node, WireUsage& out) {
  return read_struct(node, "struct WireUsage",
                     {json::defaulted("input_tokens", out.input_tokens),
                      json::defaulted("output_tokens", out.output_tokens),
                      json::optional("input_tokens_details", out.input_tokens_details),
                      json::optional("output_tokens_details", out.output_tokens_details)});
}

json::Read<void> read_json(const json::Node& node, ResponseBody& out) {
  return read_struct(node, "struct ResponseBody",
                     {json::optional("incomplete_details", out.incomplete_details), json::optional("usage", out.usage),
                      json::optional("error", out.error)});
}

}  // namespace frames

struct ResponseEvent {
  std::string type;
  std::optional<std::uint64_t> output_index;
  std::optional<std::string> delta;
  std::optional<frames::OutputItem> item;
  std::optional<frames::ResponseBody> response;
  std::optional<std::string> message;
  // The full argument text of a "response.function_call_arguments.done" event;
  // read beside the record, not as one of its fields.
  std::optional<std::string> arguments;

  // A missing output_index reads as 0, so an event without one addresses the call at index 0.
  std::uint64_t index() const { return output_index.value_or(0); }
};

json::Read<void> read_json(const json::Node& node, ResponseEvent& out) {
  return read_struct(node, "struct ResponseEvent",
                     {json::required("type", out.type), json::optional("output_index", out.output_index),
                      json::optional("delta", out.delta), json::optional("item", out.item),
                      json::optional("response", out.response), json::optional("message", out.message)});
}

namespace {

// Parses the text, then reads the record. A record error is located within the text so its message
// gains a line and column. "arguments" is taken only for the arguments-done event and only when it
// is a string; any other type is ignored rather than failing the frame.
json::Read<ResponseEvent> read_event(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  ResponseEvent event;
  if (auto r = read_json(*node, event); !r) return std::unexpected(std::move(r.error().locate(text)));
  // The is_object check guards find against a node that is not an object.
  if (event.type == "response.function_call_arguments.done" && node->is_object()) {
    if (const json::Node* args = node->find("arguments"); args && args->is_string()) {
      event.arguments = args->as_string();
    }
  }
  return event;
}

}  // namespace

void Decoder::on_frame(std::string_view data, decode::Sink& sink) {
  // Frames are trimmed first; an empty frame or "[DONE]" yields nothing.
  const std::string_view text = support::utf8::trim_white_space(data);
  if (text.empty() || text == "[DONE]") return;
  auto event = read_event(text);
  if (!event) {
    // An undecodable frame aborts with a protocol error, and nothing else from it is used.
    sink.abort(ProviderError::protocol(fmt::format("undecodable responses frame: {}", event.error().to_string())));
    return;
  }
  const std::string& type = event->type;
  if (type == "response.output_text.delta") {
    // An empty or missing delta pushes nothing.
    if (event->delta && !event->delta->empty()) sink.push(StreamChunk::TextDelta{std::move(*event->delta)});
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    // Deltas of both the full reasoning text and the reasoning summary become thinking.
    if (event->delta && !event->delta->empty()) sink.push(StreamChunk::ThinkingDelta{std::move(*event->delta)});
  } else if (type == "response.refusal.delta") {
    // Refusal text is buffered and never pushed as text. A refusal event with no delta still
    // starts the buffer, so the reply ends as a refusal with an empty message.
    if (!refusal_) refusal_.emplace();
    if (event->delta) *refusal_ += *event->delta;
  } else if (type == "response.output_item.added") {
    on_item_added(*event, sink);
  } else if (type == "response.function_call_arguments.delta") {
    on_arguments_delta(*event, sink);
  } else if (type == "response.function_call_arguments.done") {
    // Closing here means the output_item.done that follows finds the call already closed, so each
    // call gets a single end.
    if (event->arguments) {
      auto open = open_calls_.find(event->index());
      if (open != open_calls_.end()) open->second.final_arguments = std::move(event->arguments);
    }
    close_call(event->index(), sink);
  } else if (type == "response.output_item.done") {
    on_item_done(*event, sink);
  } else if (type == "response.completed") {
    complete(*event, false, sink);
  } else if (type == "response.incomplete") {
    complete(*event, true, sink);
  } else if (type == "response.failed" || type == "error") {
    fail(*event, sink);
  } else {
    // Every other type, response.created included, is only traced.
    support::logging::logger("vesk_wire::responses")->trace("unhandled responses event event={}", type);
  }
}

void Decoder::on_item_added(ResponseEvent& event, decode::Sink& sink) {
  // Only function_call items open calls; web searches are reported when their item is done.
  if (!event.item || event.item->type != "function_call") return;
  frames::OutputItem& item = *event.item;
  // call_id is preferred over id. An empty call_id is present, so it is used as is; the test shows
  // an id of "".
  std::optional<std::string> id = item.call_id ? std::move(item.call_id) : std::move(item.id);
  if (!id) {
    sink.abort(ProviderError::protocol("a responses function_call item arrived without a call id"));
    return;
  }
  // Set as soon as a call starts, so the stop becomes ToolUse even for a call that never got
  // arguments.
  saw_call_ = true;
  sink.push(StreamChunk::ToolCallStart{protocol::ToolCallId(*id), item.name.value_or("")});
  // A call already at this index is replaced and never gets its end.
  open_calls_.insert_or_assign(event.index(), OpenCall{std::move(*id), {}, false, std::move(item.arguments)});
}

void Decoder::on_arguments_delta(ResponseEvent& event, decode::Sink& sink) {
  // Empty deltas are dropped before the lookup, so an empty delta for an unknown index is not an
  // error.
  if (!event.delta || event.delta->empty()) return;
  auto open = open_calls_.find(event.index());
  if (open == open_calls_.end()) {
    sink.abort(ProviderError::protocol(
        fmt::format("responses sent argument deltas for output index {} before its item", event.index())));
    return;
  }
  // The call's arguments were checked and handed on when it ended; a later
  // fragment cannot belong to them.
  if (open->second.closed) {
    sink.abort(ProviderError::protocol(
        fmt::format("responses sent argument deltas for output index {} after its call ended", event.index())));
    return;
  }
  // Each fragment is both accumulated for the check at close and forwarded at once.
  open->second.arguments += *event.delta;
  sink.push(StreamChunk::ToolCallArgsDelta{protocol::ToolCallId(open->second.id), std::move(*event.delta)});
}

void Decoder::on_item_done(ResponseEvent& event, decode::Sink& sink) {
  if (event.item && event.item->type == "web_search_call") {
    on_web_search_call(event, sink);
    return;
  }
  // Only a function_call item's arguments are kept as the fallback. close_call then returns at
  // once when no open call sits at the index or it is already closed, so a second done event
  // changes nothing.
  if (event.item && event.item->type == "function_call" && event.item->arguments) {
    auto open = open_calls_.find(event.index());
    if (open != open_calls_.end()) open->second.final_arguments = std::move(event.item->arguments);
  }
  close_call(event.index(), sink);
}

void Decoder::close_call(std::uint64_t index, decode::Sink& sink) {
  auto open = open_calls_.find(index);
  // The closed flag is what lets both the arguments-done event and the item-done event call this
  // while the call gets one end.
  if (open == open_calls_.end() || open->second.closed) return;
  OpenCall& call = open->second;
  // Some servers send a call's arguments only whole, in its finished item or
  // its done event; without this the call would run with no arguments.
  if (call.arguments.empty() && call.final_arguments && !call.final_arguments->empty()) {
    // The fallback is used only when the deltas brought nothing. Example: deltas "{\"a\":" and
    // "1}" already fill the arguments, so a final "{\"a\":1}" is ignored and no extra delta is
    // pushed.
    call.arguments = *call.final_arguments;
    sink.push(StreamChunk::ToolCallArgsDelta{protocol::ToolCallId(call.id), call.arguments});
  }
  // Empty or white-space-only arguments pass unchecked; anything else must be one JSON value. On
  // failure the sink is aborted and the call is never marked closed.
  const std::string_view args = support::utf8::trim_white_space(call.arguments);
  if (!args.empty()) {
    if (auto error = frame_json::json_value_error(args)) {
      sink.abort(ProviderError::protocol(fmt::format("unparseable arguments for tool call {}: {}", call.id, *error)));
      return;
    }
  }
  call.closed = true;
  sink.push(StreamChunk::ToolCallEnd{protocol::ToolCallId(call.id)});
}

// A search is reported once its item is done, with no query when the item has no action or the
// action has no query. Setting saw_call_ makes a reply of searches alone end with ToolUse.
void Decoder::on_web_search_call(ResponseEvent& event, decode::Sink& sink) {
  saw_call_ = true;
  std::optional<std::string> query;
  if (event.item && event.item->action) query = std::move(event.item->action->query);
  sink.push(StreamChunk::HostedToolUse{"web_search", std::move(query)});
}

void Decoder::complete(ResponseEvent& event, bool incomplete, decode::Sink& sink) {
  // std::map keeps its keys sorted, so calls close in ascending index order: calls added at 3 then
  // 1 end at 1 first.
  std::vector<std::uint64_t> indexes;
  for (const auto& [index, call] : open_calls_) indexes.push_back(index);
  for (std::uint64_t index : indexes) {
    close_call(index, sink);
    // After a failed close the sink is terminated, so no usage or stop follows.
    if (sink.terminated()) return;
  }
  const frames::ResponseBody* body = event.response ? &*event.response : nullptr;
  if (body && body->usage) {
    const frames::WireUsage& u = *body->usage;
    protocol::Usage usage{
        .input_tokens = u.input_tokens,
        .output_tokens = u.output_tokens,
        .cached_input_tokens = u.input_tokens_details ? u.input_tokens_details->cached_tokens : 0,
        .reasoning_tokens = u.output_tokens_details ? u.output_tokens_details->reasoning_tokens : 0,
    };
    sink.push(StreamChunk::Usage{usage});
  }
  // Priority: a refusal, then a max_output_tokens reason, then any incomplete event whatever its
  // reason, then any call or search, else end of turn.
  protocol::StopReason stop;
  if (refusal_) {
    stop = protocol::StopReason::refusal(std::move(*refusal_));
    refusal_.reset();
  } else if (body && body->incomplete_details && body->incomplete_details->reason == "max_output_tokens") {
    stop = protocol::StopReason::MaxTokens;
  } else if (incomplete) {
    stop = protocol::StopReason::MaxTokens;
  } else if (saw_call_) {
    stop = protocol::StopReason::ToolUse;
  } else {
    stop = protocol::StopReason::EndTurn;
  }
  sink.finish(std::move(stop));
}

void Decoder::fail(ResponseEvent& event, decode::Sink& sink) {
  std::string message;
  if (event.response && event.response->error && event.response->error->message) {
    message = std::move(*event.response->error->message);
  } else if (event.message) {
    message = std::move(*event.message);
  } else {
    message = "the provider failed the response";
  }
  // Failed and error events both abort as transient. The response's error message wins over the
  // top-level message, with a fixed text when neither is present.
  sink.abort(ProviderError::transient(std::move(message)));
}

// Aborts unconditionally. In the tests a stream already finished shows no second item, so this
// error appears only when no completed, incomplete, failed or error event came.
void Decoder::on_end(decode::Sink& sink) {
  sink.abort(ProviderError::transient("the responses stream ended without response.completed"));
}

}  // namespace vesk::wire::responses
