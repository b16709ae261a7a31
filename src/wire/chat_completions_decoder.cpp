/*
 * Decodes the server-sent events of a Chat Completions stream into chunks that it pushes to a
 * Sink. Each frame is parsed and then read into the private ChatChunk records through read_json
 * overloads built on read_struct. A frame with a non-null "error" key aborts with the vendor's
 * message instead. Decoder state lasts across frames: usage is reported once, tool calls stay open
 * in open_calls_ under their index while their argument fragments build up, and a finish_reason
 * closes every open call and stores a stop reason. Only on_end gives that stop reason out, either
 * at "[DONE]" or when the driver reports the end of the body.
 */
#include "wire/chat_completions_decoder.hpp"

#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/utf8.hpp"
#include "wire/frame_json.hpp"

namespace vesk::wire::chat_completions {

namespace {

namespace json = support::json;
using frame_json::read_struct;
using frame_json::Size;
using provider_api::ProviderError;
using provider_api::StreamChunk;

// Both fields are optional because a call's later fragments carry only a piece of the arguments.
struct FunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// The index, not the id, ties a fragment to its call. A missing index reads as the default, but a
// null index fails to decode.
struct ToolCallDelta {
  Size index;
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};

// Every field is optional, and on_frame treats an empty string the same as an absent one.
struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

// A choice without a delta reads as an empty one, but a null delta fails to decode.
struct Choice {
  Delta delta;
  std::optional<std::string> finish_reason;
};

struct PromptTokenDetails {
  std::uint64_t cached_tokens = 0;
};

struct CompletionTokenDetails {
  std::uint64_t reasoning_tokens = 0;
};

// Missing counts read as zero, and missing detail objects also count as zero in on_frame.
struct WireUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<PromptTokenDetails> prompt_tokens_details;
  std::optional<CompletionTokenDetails> completion_tokens_details;
};

// A frame may hold usage with no choices at all, in which case choices stays empty.
struct ChatChunk {
  std::vector<Choice> choices;
  std::optional<WireUsage> usage;
};

// The name passed to read_struct appears in decode errors, for example "expected struct Delta".
json::Read<void> read_json(const json::Node& node, FunctionDelta& out) {
  return read_struct(node, "struct FunctionDelta",
                     {json::optional("name", out.name), json::optional("arguments", out.arguments)});
}

json::Read<void> read_json(const json::Node& node, ToolCallDelta& out) {
  return read_struct(node, "struct ToolCallDelta",
                     {json::defaulted("index", out.index), json::optional("id", out.id),
                      json::optional("function", out.function)});
}

json::Read<void> read_json(const json::Node& node, Delta& out) {
  return read_struct(node, "struct Delta",
                     {json::optional("content", out.content),
                      json::optional("reasoning_content", out.reasoning_content),
                      json::optional("tool_calls", out.tool_calls)});
}

json::Read<void> read_json(const json::Node& node, Choice& out) {
  return read_struct(node, "struct Choice",
                     {json::defaulted("delta", out.delta), json::optional("finish_reason", out.finish_reason)});
}

json::Read<void> read_json(const json::Node& node, PromptTokenDetails& out) {
  return read_struct(node, "struct PromptTokenDetails", {json::defaulted("cached_tokens", out.cached_tokens)});
}

json::Read<void> read_json(const json::Node& node, CompletionTokenDetails& out) {
  return read_struct(node, "struct CompletionTokenDetails",
                     {json::defaulted("reasoning_tokens", out.reasoning_tokens)});
}

json::Read<void> read_json(const json::Node& node, WireUsage& out) {
  return read_struct(node, "struct WireUsage",
                     {json::defaulted("prompt_tokens", out.prompt_tokens),
                      json::defaulted("completion_tokens", out.completion_tokens),
                      json::optional("prompt_tokens_details", out.prompt_tokens_details),
                      json::optional("completion_tokens_details", out.completion_tokens_details)});
}

json::Read<void> read_json(const json::Node& node, ChatChunk& out) {
  return read_struct(node, "struct ChatChunk",
                     {json::defaulted("choices", out.choices), json::optional("usage", out.usage)});
}

// The vendor's own words when a frame reports a failure instead of a chunk:
// {"error":{"message":…}} or {"error":"…"}; nothing when it reports none.
std::optional<ProviderError> in_stream_error(const json::Node& frame) {
  // A frame that is not an object, such as an array, is not an error report; it falls through to
  // the normal read and fails there.
  if (!frame.is_object()) return std::nullopt;
  const json::Node* error = frame.find("error");
  // "error":null counts as no error, so that frame decodes as a normal chunk.
  if (error == nullptr || error->is_null()) return std::nullopt;
  // The decoder treats every error sent inside the stream as transient.
  if (error->is_string()) return ProviderError::transient(error->as_string());
  if (error->is_object()) {
    if (const json::Node* message = error->find("message"); message != nullptr && message->is_string()) {
      return ProviderError::transient(message->as_string());
    }
  }
  // An error value that is neither a string nor an object with a string message, for example
  // {"code":500}, gets this generic text.
  return ProviderError::transient("the provider failed the completion");
}

// Fails only when parsing or the struct read fails. When the frame reports an error, the function
// sets failure and returns an empty chunk without reading the struct, so an error frame never
// fails because of its shape.
json::Read<ChatChunk> read_chunk(std::string_view text, std::optional<ProviderError>& failure) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  failure = in_stream_error(*node);
  ChatChunk chunk;
  if (failure) return chunk;
  if (auto r = read_json(*node, chunk); !r) return std::unexpected(std::move(r.error().locate(text)));
  return chunk;
}

}  // namespace

// Matching is exact and case-sensitive. For example, "STOP" and "" both fall through to the debug
// log and EndTurn.
protocol::StopReason stop_reason(std::string_view finish_reason) {
  using protocol::StopReason;
  if (finish_reason == "stop") return StopReason::EndTurn;
  if (finish_reason == "length" || finish_reason == "max_tokens") return StopReason::MaxTokens;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return StopReason::ToolUse;
  if (finish_reason == "aborted" || finish_reason == "cancelled") return StopReason::Cancelled;
  if (finish_reason == "content_filter") {
    return StopReason::refusal("the provider stopped the reply for content filtering");
  }
  support::logging::logger("vesk_wire::chat_completions")
      ->debug("unrecognized finish_reason finish_reason={}", finish_reason);
  return StopReason::EndTurn;
}

void Decoder::on_frame(std::string_view data, decode::Sink& sink) {
  // Trimming lets "  [DONE]\n" still match and lets frames that are only white space be skipped.
  const std::string_view text = support::utf8::trim_white_space(data);
  if (text == "[DONE]") {
    // The sink is now terminated, so the driver stops reading, and frames after "[DONE]" are never
    // decoded.
    on_end(sink);
    return;
  }
  if (text.empty()) return;

  std::optional<ProviderError> failure;
  auto chunk = read_chunk(text, failure);
  if (!chunk) {
    sink.abort(ProviderError::protocol(fmt::format("undecodable chat_completions frame: {}", chunk.error().to_string())));
    return;
  }
  if (failure) {
    sink.abort(std::move(*failure));
    return;
  }

  // Only the first usage report reaches the sink; a later frame's usage, such as prompt_tokens 99,
  // is ignored. Usage goes out before the same frame's choices.
  if (chunk->usage && !usage_reported_) {
    usage_reported_ = true;
    const WireUsage& u = *chunk->usage;
    protocol::Usage usage{
        .input_tokens = u.prompt_tokens,
        .output_tokens = u.completion_tokens,
        .cached_input_tokens = u.prompt_tokens_details ? u.prompt_tokens_details->cached_tokens : 0,
        .reasoning_tokens = u.completion_tokens_details ? u.completion_tokens_details->reasoning_tokens : 0,
    };
    sink.push(StreamChunk::Usage{usage});
  }

  for (Choice& choice : chunk->choices) {
    Delta& delta = choice.delta;
    // Reasoning is pushed before the content of the same delta.
    if (delta.reasoning_content && !delta.reasoning_content->empty()) {
      sink.push(StreamChunk::ThinkingDelta{std::move(*delta.reasoning_content)});
    }
    if (delta.content && !delta.content->empty()) sink.push(StreamChunk::TextDelta{std::move(*delta.content)});

    if (delta.tool_calls) {
      for (ToolCallDelta& call : *delta.tool_calls) {
        const std::size_t index = call.index.value;
        // A fragment with an id opens a new call. Its name comes from the same fragment or stays
        // empty.
        if (call.id) {
          std::string name = call.function && call.function->name ? *call.function->name : std::string();
          sink.push(StreamChunk::ToolCallStart{protocol::ToolCallId(*call.id), std::move(name)});
          // A second id at the same index replaces the call; the first never gets an end.
          open_calls_.insert_or_assign(index, OpenCall{std::move(*call.id), {}});
        }
        // The lookup also runs for the fragment that opened the call, so arguments sent along with
        // the id follow ToolCallStart at once.
        auto open = open_calls_.find(index);
        if (open == open_calls_.end()) {
          // A fragment at an index with no open call aborts even when it carries no arguments.
          sink.abort(ProviderError::protocol(
              fmt::format("a tool call fragment arrived for index {} before any call id", index)));
        } else if (call.function && call.function->arguments && !call.function->arguments->empty()) {
          // Arguments are both kept whole, so close_calls can check them as JSON, and forwarded as
          // each fragment arrives.
          open->second.arguments += *call.function->arguments;
          sink.push(StreamChunk::ToolCallArgsDelta{protocol::ToolCallId(open->second.id),
                                                   std::move(*call.function->arguments)});
        }
        if (sink.terminated()) break;
      }
      // Once the sink is terminated, the finish_reason of this choice is no longer handled.
      if (sink.terminated()) continue;
    }

    // An empty-string reason still closes calls and maps to EndTurn, while a null reason leaves
    // the optional empty and the calls open. A later reason overwrites an earlier one.
    if (choice.finish_reason) {
      close_calls(sink);
      pending_stop_ = stop_reason(*choice.finish_reason);
    }
  }
}

// Calls close in ascending index order because open_calls_ is a std::map. Moving the map out first
// leaves no open calls even if an abort returns early.
void Decoder::close_calls(decode::Sink& sink) {
  auto calls = std::move(open_calls_);
  // A moved-from map is only valid with unspecified contents, so clearing it makes it empty for
  // sure.
  open_calls_.clear();
  for (auto& [index, call] : calls) {
    const std::string_view args = support::utf8::trim_white_space(call.arguments);
    // Empty or white-space-only arguments are not checked, so a call that got no arguments still
    // closes.
    if (!args.empty()) {
      if (auto error = frame_json::json_value_error(args)) {
        // After this abort the remaining calls get no ToolCallEnd.
        sink.abort(ProviderError::protocol(fmt::format("unparseable arguments for tool call {}: {}", call.id, *error)));
        return;
      }
    }
    sink.push(StreamChunk::ToolCallEnd{protocol::ToolCallId(std::move(call.id))});
  }
}

void Decoder::on_end(decode::Sink& sink) {
  // A moved-from optional still holds a value, so the reset is what clears the stored reason.
  auto stop = std::move(pending_stop_);
  pending_stop_.reset();
  if (!stop) {
    // When this runs at the end of the body, the driver's own generic error comes later and is
    // dropped, so this message is the one the consumer sees.
    sink.abort(ProviderError::transient("the chat_completions stream ended without a finish_reason"));
    return;
  }
  sink.finish(std::move(*stop));
}

}  // namespace vesk::wire::chat_completions
