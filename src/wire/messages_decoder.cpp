/*
 * Turns the server-sent frames of one Messages reply into stream chunks pushed to a decode::Sink.
 * on_frame parses each frame into a MessageEvent and dispatches on its type. message_start and
 * message_delta fold counts into usage_ and record a pending stop reason. Block starts open tool
 * calls in open_calls_, keyed by block index, and deltas push thinking, signature, text and
 * argument fragments. Block stops check the gathered arguments and close the call, message_stop
 * pushes the usage and then finishes, and an error event aborts. on_end reports a transient
 * failure.
 */
#include "wire/messages_decoder.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/utf8.hpp"
#include "wire/frame_json.hpp"

namespace vesk::wire::messages {

namespace json = support::json;
using frame_json::read_struct;
using provider_api::ProviderError;
using provider_api::StreamChunk;

// The frame records, named as the reader's messages name them.
namespace frames {

struct WireUsage {
  // Null counts as absent as well: some servers send null for counts they lack.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

struct MessageStart {
  std::optional<WireUsage> usage;
};

struct BlockStart {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

struct Delta {
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> partial_json;
  std::optional<std::string> signature;
  std::optional<std::string> stop_reason;
};

struct WireError {
  std::optional<std::string> type;
  std::optional<std::string> message;
};

json::Read<void> read_json(const json::Node& node, WireUsage& out) {
  // The record name is part of decode error messages; the MessageEvent test expects it in an
  // invalid-length error.
  return read_struct(node, "struct WireUsage",
                     {json::optional("input_tokens", out.input_tokens),
                      json::optional("output_tokens", out.output_tokens),
                      json::optional("cache_read_input_tokens", out.cache_read_input_tokens),
                      json::optional("cache_creation_input_tokens", out.cache_creation_input_tokens)});
}

json::Read<void> read_json(const json::Node& node, MessageStart& out) {
  return read_struct(node, "struct MessageStart", {json::optional("usage", out.usage)});
}

json::Read<void> read_json(const json::Node& node, BlockStart& out) {
  return read_struct(node, "struct BlockStart",
                     {json::optional("type", out.type), json::optional("id", out.id), json::optional("name", out.name)});
}

json::Read<void> read_json(const json::Node& node, Delta& out) {
  return read_struct(node, "struct Delta",
                     {json::optional("text", out.text), json::optional("thinking", out.thinking),
                      json::optional("partial_json", out.partial_json), json::optional("signature", out.signature),
                      json::optional("stop_reason", out.stop_reason)});
}

json::Read<void> read_json(const json::Node& node, WireError& out) {
  return read_struct(node, "struct WireError", {json::optional("type", out.type), json::optional("message", out.message)});
}

}  // namespace frames

namespace {

using frames::BlockStart;
using frames::Delta;
using frames::WireError;
using frames::WireUsage;

// Input tokens are the sum of plain, cache-read and cache-creation counts, so 10 + 100 + 5 gives
// 115, while the cache-read count alone also becomes cached_input_tokens. Each field is written
// only when the new value is nonzero. Values therefore come from the latest frame that reported
// them, and an output count of 7 in message_delta replaces the 1 from message_start.
void fold(protocol::Usage& usage, const WireUsage& u) {
  const std::uint64_t cache_read = u.cache_read_input_tokens.value_or(0);
  // Saturating: vendor counts are not trusted to stay small.
  std::uint64_t input = u.input_tokens.value_or(0);
  for (std::uint64_t part : {cache_read, u.cache_creation_input_tokens.value_or(0)}) {
    // The test against UINT64_MAX - part catches the overflow before adding, and clamps the sum to
    // UINT64_MAX instead of wrapping.
    input = input > UINT64_MAX - part ? UINT64_MAX : input + part;
  }
  if (input != 0) usage.input_tokens = input;
  if (u.output_tokens.value_or(0) != 0) usage.output_tokens = *u.output_tokens;
  if (cache_read != 0) usage.cached_input_tokens = cache_read;
}

ProviderError event_error(const std::optional<WireError>& error) {
  // Missing error details fall back to a generic message and an empty type, which ends in the
  // transient case.
  std::string message = error && error->message ? *error->message : std::string("the provider failed the message");
  const std::string type = error && error->type ? *error->type : std::string();
  if (type == "authentication_error" || type == "permission_error") return ProviderError::unauthorized(std::move(message));
  // Rate-limit errors drop the vendor message and carry no retry delay.
  if (type == "rate_limit_error") return ProviderError::rate_limited(std::nullopt);
  if (type == "invalid_request_error") return ProviderError::invalid_request(std::move(message));
  if (type == "not_found_error") return ProviderError::unknown_model(std::move(message));
  return ProviderError::transient(std::move(message));
}

}  // namespace

// One record serves every event type, and only type is required. Which optional fields are present
// depends on the type, and every handler checks them before use.
struct MessageEvent {
  std::string type;
  std::optional<frames::MessageStart> message;
  std::optional<std::uint64_t> index;
  std::optional<BlockStart> content_block;
  std::optional<Delta> delta;
  std::optional<WireUsage> usage;
  std::optional<WireError> error;
};

json::Read<void> read_json(const json::Node& node, MessageEvent& out) {
  return read_struct(node, "struct MessageEvent",
                     {json::required("type", out.type), json::optional("message", out.message),
                      json::optional("index", out.index), json::optional("content_block", out.content_block),
                      json::optional("delta", out.delta), json::optional("usage", out.usage),
                      json::optional("error", out.error)});
}

protocol::StopReason stop_reason(std::string_view text) {
  using protocol::StopReason;
  if (text == "end_turn" || text == "stop_sequence") return StopReason::EndTurn;
  // pause_turn is reported as ToolUse, the same as tool_use.
  if (text == "tool_use" || text == "pause_turn") return StopReason::ToolUse;
  if (text == "max_tokens") return StopReason::MaxTokens;
  if (text == "refusal") return StopReason::refusal("the provider refused to continue the reply");
  // Unrecognized reasons are logged at debug level and end the turn rather than failing the
  // stream.
  support::logging::logger("vesk_wire::messages")->debug("unrecognized stop_reason stop_reason={}", text);
  return StopReason::EndTurn;
}

void Decoder::on_block_start(Decoder& decoder, MessageEvent& event, decode::Sink& sink) {
  // Only tool_use blocks are tracked. Text and thinking starts push nothing, because their content
  // arrives in deltas.
  if (!event.content_block || event.content_block->type.value_or("") != "tool_use") return;
  BlockStart& block = *event.content_block;
  if (!block.id) {
    sink.abort(ProviderError::protocol("a tool_use block arrived without an id"));
    return;
  }
  // The id is copied for the pushed chunk because the next line moves it into the open call.
  sink.push(StreamChunk::ToolCallStart{protocol::ToolCallId(*block.id), block.name.value_or("")});
  // A missing index means block 0. insert_or_assign replaces any call still open at that index,
  // and no end chunk is pushed for it.
  decoder.open_calls_.insert_or_assign(event.index.value_or(0), OpenCall{protocol::ToolCallId(std::move(*block.id)), {}});
}

void Decoder::on_block_delta(std::map<std::uint64_t, OpenCall>& open_calls, MessageEvent& event,
                             decode::Sink& sink) {
  if (!event.delta) return;
  Delta& delta = *event.delta;
  // In one delta, thinking goes out first, then the signature, then text, then argument fragments.
  // Empty strings push nothing.
  if (delta.thinking && !delta.thinking->empty()) sink.push(StreamChunk::ThinkingDelta{std::move(*delta.thinking)});
  if (delta.signature && !delta.signature->empty()) {
    sink.push(StreamChunk::ThinkingSignature{std::move(*delta.signature)});
  }
  if (delta.text && !delta.text->empty()) sink.push(StreamChunk::TextDelta{std::move(*delta.text)});
  if (delta.partial_json && !delta.partial_json->empty()) {
    const std::uint64_t index = event.index.value_or(0);
    auto open = open_calls.find(index);
    // A fragment needs an open tool call at its index, otherwise the stream aborts with a protocol
    // error.
    if (open == open_calls.end()) {
      sink.abort(ProviderError::protocol(
          fmt::format("an input_json_delta arrived for block {} before its tool_use block", index)));
      return;
    }
    // The fragment is appended before it is moved into the chunk. The copy kept in arguments is
    // what the stop event validates.
    open->second.arguments += *delta.partial_json;
    sink.push(StreamChunk::ToolCallArgsDelta{open->second.id, std::move(*delta.partial_json)});
  }
}

void Decoder::on_frame(std::string_view data, decode::Sink& sink) {
  const std::string_view text = support::utf8::trim_white_space(data);
  // Blank or whitespace-only frames are skipped without error.
  if (text.empty()) return;
  auto event = json::read_text<MessageEvent>(text);
  if (!event) {
    sink.abort(ProviderError::protocol(fmt::format("undecodable messages frame: {}", event.error().to_string())));
    return;
  }
  const std::string& type = event->type;
  if (type == "message_start") {
    if (event->message && event->message->usage) fold(usage_, *event->message->usage);
  } else if (type == "content_block_start") {
    on_block_start(*this, *event, sink);
  } else if (type == "content_block_delta") {
    on_block_delta(open_calls_, *event, sink);
  } else if (type == "content_block_stop") {
    // Stops for blocks that opened no tool call, such as text or thinking, find nothing and push
    // nothing.
    auto open = open_calls_.find(event->index.value_or(0));
    if (open == open_calls_.end()) return;
    // The call is taken out of the map before validation, so it is closed even when the arguments
    // then fail.
    OpenCall call = std::move(open->second);
    open_calls_.erase(open);
    const std::string_view args = support::utf8::trim_white_space(call.arguments);
    // Arguments that are empty after trimming close the call without a check. Anything else must
    // parse as one complete JSON value.
    if (!args.empty()) {
      if (auto error = frame_json::json_value_error(args)) {
        sink.abort(ProviderError::protocol(fmt::format("unparseable arguments for tool call {}: {}", call.id, *error)));
        return;
      }
    }
    sink.push(StreamChunk::ToolCallEnd{std::move(call.id)});
  } else if (type == "message_delta") {
    if (event->usage) fold(usage_, *event->usage);
    // Each stop reason replaces the earlier one, so the last message_delta decides.
    if (event->delta && event->delta->stop_reason) pending_stop_ = stop_reason(*event->delta->stop_reason);
  } else if (type == "message_stop") {
    // Usage is pushed before the finish on every message_stop, even when no counts arrived.
    sink.push(StreamChunk::Usage{usage_});
    auto stop = std::move(pending_stop_);
    // Moving from an optional leaves it engaged, so it is reset explicitly.
    pending_stop_.reset();
    // With no stop reason seen, the turn ends as EndTurn.
    sink.finish(stop ? std::move(*stop) : protocol::StopReason(protocol::StopReason::EndTurn));
  } else if (type == "error") {
    sink.abort(event_error(event->error));
  } else {
    // Other types, such as ping, are logged at trace level and ignored.
    support::logging::logger("vesk_wire::messages")->trace("unhandled messages event event={}", type);
  }
}

void Decoder::on_end(decode::Sink& sink) {
  // Always a transient error. The test of frames after message_stop shows that nothing more is
  // delivered once the sink has finished.
  sink.abort(ProviderError::transient("the messages stream ended without message_stop"));
}

}  // namespace vesk::wire::messages
