/*
 * Turns a ModelReply into the ordered list of SSE event strings for three wire formats. Each
 * public builder walks reply.parts in order, maps each part variant to that format's events, and
 * adds finish, usage and terminal events only when reply.finished is set. Chat Completions wraps
 * every delta in a chunk made by chat_chunk. Messages opens, fills and closes one content block
 * per emitted part under a shared running index. Responses goes through ResponsesWriter, which
 * numbers every event. Stop words come from per-format switches that stop_word overrides; the
 * *_stream wrappers and stream_in hand the lists to ScriptedResponse::sse, and the error helpers
 * build single standalone frames.
 */
#include "tests/support/vendor_streams.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/overloaded.hpp"

namespace vesk::test_support {

namespace {

using Json = nlohmann::ordered_json;

// Concatenates the pieces in order, so the deltas {"Hel", "lo"} give "Hello". An empty vector
// gives an empty string. Done events and finished items use it to repeat the whole text that the
// deltas carried.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

// Returns true as soon as any part holds a RefusalPart. responses_events uses it to reject a
// refusal stop that has no refusal content to show.
bool has_refusal_part(const ModelReply& reply) {
  for (const auto& part : reply.parts) {
    if (std::holds_alternative<RefusalPart>(part)) return true;
  }
  return false;
}

// ---- Chat Completions -----------------------------------------------------

Json chat_chunk(const ModelReply& reply, Json delta, Json finish_reason = nullptr) {
  // The chunk has a single choice at index 0. finish_reason defaults to JSON null, so every
  // mid-stream chunk carries null and only the finishing chunk passes a string. The id and created
  // values are fixed, so repeated builds give identical streams.
  Json choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  Json chunk;
  chunk["id"] = "chatcmpl-test";
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = 1700000000;
  chunk["model"] = reply.model;
  chunk["choices"] = Json::array({choice});
  return chunk;
}

// stop_word wins over stop, so stop_word "STOP" with stop end_turn yields "STOP". The return after
// the switch is reached only when stop holds a value outside the listed enumerators.
std::string chat_finish_reason(const ModelReply& reply) {
  if (reply.stop_word) return *reply.stop_word;
  switch (reply.stop) {
    case ReplyStop::end_turn: return "stop";
    case ReplyStop::tool_use: return "tool_calls";
    case ReplyStop::max_tokens: return "length";
    case ReplyStop::refusal: return "content_filter";
    case ReplyStop::cancelled: return "cancelled";
  }
  return "stop";
}

// ---- Messages ---------------------------------------------------------------

std::string messages_event(const Json& event) { return sse_event(event.dump(), event["type"].get<std::string>()); }

// Uses the same stop_word override. For cancelled the switch breaks out to the throw.
// messages_events calls this before emitting anything, so a cancelled reply fails the whole build
// instead of giving a partial list.
std::string messages_stop_reason(const ModelReply& reply) {
  if (reply.stop_word) return *reply.stop_word;
  switch (reply.stop) {
    case ReplyStop::end_turn: return "end_turn";
    case ReplyStop::tool_use: return "tool_use";
    case ReplyStop::max_tokens: return "max_tokens";
    case ReplyStop::refusal: return "refusal";
    case ReplyStop::cancelled: break;
  }
  throw std::invalid_argument("the messages format has no cancelled stop reason");
}

// This is the skeleton shared by content_block_start, content_block_delta and content_block_stop,
// which are all keyed by the block index.
Json block_event(std::string_view type, std::size_t index) {
  Json event;
  event["type"] = type;
  event["index"] = index;
  return event;
}

// Wraps a delta object into a content_block_delta event for the block at index.
Json block_delta(std::size_t index, Json delta) {
  Json event = block_event("content_block_delta", index);
  event["delta"] = std::move(delta);
  return event;
}

// ---- Responses --------------------------------------------------------------

struct ResponsesWriter {
  // Held by reference and read only for the model name, so the writer must not outlive the reply
  // passed to responses_events.
  const ModelReply& reply;
  // Events are kept in emission order; responses_events returns this list.
  std::vector<std::string> events;
  // This is the next sequence_number. It starts at 0 and rises by one per emitted event, so the
  // event at position i carries i.
  std::uint64_t sequence = 0;

  // Stamps the number before serializing and names the SSE event after the type field, so the name
  // and the type always agree. Every Responses event built by this writer passes through here,
  // which keeps the numbering free of gaps.
  void emit(Json event) {
    event["sequence_number"] = sequence++;
    events.push_back(sse_event(event.dump(), event["type"].get<std::string>()));
  }

  Json event(std::string_view type) {
    Json e;
    e["type"] = type;
    return e;
  }

  // Builds a response snapshot with fixed id and created_at and an empty output array. It serves
  // both the in_progress announcements and the terminal body.
  Json response(std::string_view status) {
    Json r;
    r["id"] = "resp_test";
    r["object"] = "response";
    r["created_at"] = 1700000000;
    r["status"] = status;
    r["model"] = reply.model;
    r["output"] = Json::array();
    return r;
  }

  // Used for response.output_item.added and response.output_item.done, with the item at its
  // output_index.
  void item_event(std::string_view type, std::size_t index, Json item) {
    Json e = event(type);
    e["output_index"] = index;
    e["item"] = std::move(item);
    emit(std::move(e));
  }

  // Used for text and refusal deltas. content_index is always 0 because each message item holds a
  // single content entry.
  void content_delta(std::string_view type, std::size_t index, const std::string& item_id, const std::string& delta) {
    Json e = event(type);
    e["item_id"] = item_id;
    e["output_index"] = index;
    e["content_index"] = 0;
    e["delta"] = delta;
    emit(std::move(e));
  }

  // An assistant message item. Callers announce it as in_progress with empty content and finish it
  // as completed with the full content.
  Json message_item(const std::string& id, std::string_view status, Json content) {
    Json item;
    item["id"] = id;
    item["type"] = "message";
    item["status"] = status;
    item["role"] = "assistant";
    item["content"] = std::move(content);
    return item;
  }
};

}  // namespace

// The first chunk announces the assistant role with empty content. Then each part adds its chunks,
// and a WebSearchPart adds none. full_reply gives 1 role chunk, 2 reasoning, 2 text, 3 for the
// first call, 1 for the second call, then finish, usage and [DONE]: 12 events.
std::vector<std::string> chat_completions_events(const ModelReply& reply) {
  std::vector<std::string> events;
  // These frames get no event name, unlike the other two formats.
  auto emit = [&](const Json& chunk) { events.push_back(sse_event(chunk.dump())); };
  emit(chat_chunk(reply, Json{{"role", "assistant"}, {"content", ""}}));
  // Counts tool calls only, not parts. The second tool call therefore gets index 1 no matter how
  // many text or reasoning parts came first.
  std::size_t call_index = 0;
  for (const auto& part : reply.parts) {
    std::visit(support::Overloaded{
                   [&](const TextPart& p) {
                     for (const auto& d : p.deltas) emit(chat_chunk(reply, Json{{"content", d}}));
                   },
                   [&](const ReasoningPart& p) {
                     for (const auto& d : p.deltas) emit(chat_chunk(reply, Json{{"reasoning_content", d}}));
                   },
                   [&](const RefusalPart& p) {
                     for (const auto& d : p.deltas) emit(chat_chunk(reply, Json{{"refusal", d}}));
                   },
                   [&](const ToolCallPart& p) {
                     // The opening chunk of a call carries id, type and name, with empty
                     // arguments. Later chunks for the same call carry only the index and an
                     // arguments fragment, so they have no id.
                     Json start;
                     start["index"] = call_index;
                     start["id"] = p.id;
                     start["type"] = "function";
                     start["function"] = Json{{"name", p.name}, {"arguments", ""}};
                     emit(chat_chunk(reply, Json{{"tool_calls", Json::array({start})}}));
                     for (const auto& fragment : p.argument_fragments) {
                       Json more;
                       more["index"] = call_index;
                       more["function"] = Json{{"arguments", fragment}};
                       emit(chat_chunk(reply, Json{{"tool_calls", Json::array({more})}}));
                     }
                     ++call_index;
                   },
                   [&](const WebSearchPart&) {},
               },
               part);
  }
  // An unfinished reply ends right after the parts, with no finish chunk, usage chunk or [DONE].
  if (!reply.finished) return events;
  // The finish chunk has an empty delta and the only non-null finish_reason.
  emit(chat_chunk(reply, Json::object(), chat_finish_reason(reply)));
  // The usage chunk has an empty choices array. total_tokens is input plus output, so 10 and 5
  // give 15; cached and reasoning counts go into the detail objects.
  if (reply.usage) {
    const WireTokens& u = *reply.usage;
    Json chunk = chat_chunk(reply, Json::object());
    chunk["choices"] = Json::array();
    Json usage;
    usage["prompt_tokens"] = u.input;
    usage["completion_tokens"] = u.output;
    usage["total_tokens"] = u.input + u.output;
    usage["prompt_tokens_details"] = Json{{"cached_tokens", u.cached}};
    usage["completion_tokens_details"] = Json{{"reasoning_tokens", u.reasoning}};
    chunk["usage"] = std::move(usage);
    emit(chunk);
  }
  // The [DONE] sentinel is not JSON and is sent last, and only for a finished reply.
  events.push_back(sse_event("[DONE]"));
  return events;
}

std::vector<std::string> messages_events(const ModelReply& reply) {
  std::vector<std::string> events;
  // Computing the stop reason first makes a cancelled reply throw before any event is built. For
  // an unfinished reply it stays empty and is never sent.
  const std::string stop_reason = reply.finished ? messages_stop_reason(reply) : std::string();
  {
    Json message;
    message["id"] = "msg_test";
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = reply.model;
    message["content"] = Json::array();
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    // message_start reports output_tokens as 1. The real output count arrives later in
    // message_delta.
    if (reply.usage) {
      Json usage;
      usage["input_tokens"] = reply.usage->input;
      usage["cache_creation_input_tokens"] = reply.usage->cache_creation;
      usage["cache_read_input_tokens"] = reply.usage->cached;
      usage["output_tokens"] = 1;
      message["usage"] = std::move(usage);
    }
    events.push_back(messages_event(Json{{"type", "message_start"}, {"message", message}}));
    events.push_back(messages_event(Json{{"type", "ping"}}));
  }
  // Counts only the blocks actually opened. Refusal and web search parts open nothing and do not
  // advance it, so in full_reply the first tool call, the third part, gets index 2.
  std::size_t index = 0;
  for (const auto& part : reply.parts) {
    // Both lambdas capture index by reference. close_block post-increments it, so the start,
    // deltas and stop of one block share an index and the next block gets the following one.
    auto open_block = [&](Json block) {
      Json event = block_event("content_block_start", index);
      event["content_block"] = std::move(block);
      events.push_back(messages_event(event));
    };
    auto close_block = [&] { events.push_back(messages_event(block_event("content_block_stop", index++))); };
    std::visit(support::Overloaded{
                   [&](const TextPart& p) {
                     open_block(Json{{"type", "text"}, {"text", ""}});
                     for (const auto& d : p.deltas) {
                       events.push_back(messages_event(block_delta(index, Json{{"type", "text_delta"}, {"text", d}})));
                     }
                     close_block();
                   },
                   [&](const ReasoningPart& p) {
                     // The thinking block opens with empty thinking and signature fields. The
                     // signature is sent as its own delta after the thinking deltas, and only when
                     // it is non-empty.
                     open_block(Json{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
                     for (const auto& d : p.deltas) {
                       events.push_back(
                           messages_event(block_delta(index, Json{{"type", "thinking_delta"}, {"thinking", d}})));
                     }
                     if (!p.signature.empty()) {
                       events.push_back(messages_event(
                           block_delta(index, Json{{"type", "signature_delta"}, {"signature", p.signature}})));
                     }
                     close_block();
                   },
                   [&](const ToolCallPart& p) {
                     // The tool_use block opens with an empty input object. The arguments arrive
                     // as partial_json fragments, and a call without fragments is just start then
                     // stop.
                     open_block(Json{{"type", "tool_use"}, {"id", p.id}, {"name", p.name}, {"input", Json::object()}});
                     for (const auto& fragment : p.argument_fragments) {
                       events.push_back(messages_event(
                           block_delta(index, Json{{"type", "input_json_delta"}, {"partial_json", fragment}})));
                     }
                     close_block();
                   },
                   [&](const RefusalPart&) {},
                   [&](const WebSearchPart&) {},
               },
               part);
  }
  // An unfinished reply stops after the last content_block_stop.
  if (!reply.finished) return events;
  Json delta_event;
  delta_event["type"] = "message_delta";
  delta_event["delta"] = Json{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}};
  // The real output token count appears here, and only when usage is set.
  if (reply.usage) delta_event["usage"] = Json{{"output_tokens", reply.usage->output}};
  events.push_back(messages_event(delta_event));
  events.push_back(messages_event(Json{{"type", "message_stop"}}));
  return events;
}

// Both checks run before any event is built, so an invalid reply yields nothing but the exception.
std::vector<std::string> responses_events(const ModelReply& reply) {
  if (reply.finished && reply.stop == ReplyStop::cancelled) {
    throw std::invalid_argument("the responses format has no cancelled stop reason");
  }
  // A refusal stop is accepted only alongside a RefusalPart. Such a reply still ends with
  // response.completed, because only max_tokens marks a response incomplete.
  if (reply.finished && reply.stop == ReplyStop::refusal && !has_refusal_part(reply)) {
    throw std::invalid_argument("a responses refusal needs a RefusalPart");
  }
  ResponsesWriter w{reply, {}, 0};
  {
    // Both opening events carry an in_progress snapshot of the response.
    Json e = w.event("response.created");
    e["response"] = w.response("in_progress");
    w.emit(std::move(e));
    Json p = w.event("response.in_progress");
    p["response"] = w.response("in_progress");
    w.emit(std::move(p));
  }
  // Unlike the Messages index, this advances after every part, web search included. Item ids are
  // built from it, such as msg_1, rs_0, fc_2 and ws_4.
  std::size_t index = 0;
  for (const auto& part : reply.parts) {
    std::visit(
        support::Overloaded{
            [&](const TextPart& p) {
              // The item is announced empty, then its deltas go out, then output_text.done with
              // the joined text, then the completed item holding the same text.
              std::string id = fmt::format("msg_{}", index);
              w.item_event("response.output_item.added", index, w.message_item(id, "in_progress", Json::array()));
              for (const auto& d : p.deltas) w.content_delta("response.output_text.delta", index, id, d);
              Json done = w.event("response.output_text.done");
              done["item_id"] = id;
              done["output_index"] = index;
              done["content_index"] = 0;
              done["text"] = joined(p.deltas);
              w.emit(std::move(done));
              Json content = Json::array(
                  {Json{{"type", "output_text"}, {"text", joined(p.deltas)}, {"annotations", Json::array()}}});
              w.item_event("response.output_item.done", index, w.message_item(id, "completed", content));
            },
            [&](const RefusalPart& p) {
              std::string id = fmt::format("msg_{}", index);
              w.item_event("response.output_item.added", index, w.message_item(id, "in_progress", Json::array()));
              for (const auto& d : p.deltas) w.content_delta("response.refusal.delta", index, id, d);
              Json done = w.event("response.refusal.done");
              done["item_id"] = id;
              done["output_index"] = index;
              done["content_index"] = 0;
              done["refusal"] = joined(p.deltas);
              w.emit(std::move(done));
              Json content = Json::array({Json{{"type", "refusal"}, {"refusal", joined(p.deltas)}}});
              w.item_event("response.output_item.done", index, w.message_item(id, "completed", content));
            },
            [&](const ReasoningPart& p) {
              // Reasoning deltas become summary-text deltas with summary_index 0. The signature
              // field plays no part in this format.
              std::string id = fmt::format("rs_{}", index);
              w.item_event("response.output_item.added", index,
                           Json{{"id", id}, {"type", "reasoning"}, {"summary", Json::array()}});
              for (const auto& d : p.deltas) {
                Json e = w.event("response.reasoning_summary_text.delta");
                e["item_id"] = id;
                e["output_index"] = index;
                e["summary_index"] = 0;
                e["delta"] = d;
                w.emit(std::move(e));
              }
              Json summary = Json::array({Json{{"type", "summary_text"}, {"text", joined(p.deltas)}}});
              w.item_event("response.output_item.done", index,
                           Json{{"id", id}, {"type", "reasoning"}, {"summary", summary}});
            },
            [&](const ToolCallPart& p) {
              // The item id comes from the output index, while the part's own id goes out as
              // call_id. The item lambda builds both the added and the done item, which differ
              // only in status and arguments.
              std::string id = fmt::format("fc_{}", index);
              auto item = [&](std::string_view status, const std::string& arguments) {
                Json i;
                i["id"] = id;
                i["type"] = "function_call";
                i["status"] = status;
                i["arguments"] = arguments;
                i["call_id"] = p.id;
                i["name"] = p.name;
                return i;
              };
              w.item_event("response.output_item.added", index, item("in_progress", ""));
              // When this flag is set, both the delta events and the arguments.done event are
              // skipped. The finished item still carries the joined arguments.
              if (!p.arguments_only_in_done_item) {
                for (const auto& fragment : p.argument_fragments) {
                  Json e = w.event("response.function_call_arguments.delta");
                  e["item_id"] = id;
                  e["output_index"] = index;
                  e["delta"] = fragment;
                  w.emit(std::move(e));
                }
                Json done = w.event("response.function_call_arguments.done");
                done["item_id"] = id;
                done["output_index"] = index;
                done["arguments"] = joined(p.argument_fragments);
                w.emit(std::move(done));
              }
              w.item_event("response.output_item.done", index, item("completed", joined(p.argument_fragments)));
            },
            [&](const WebSearchPart& p) {
              // A web search has no deltas. The finished item gets an action only when a query is
              // set.
              std::string id = fmt::format("ws_{}", index);
              w.item_event("response.output_item.added", index,
                           Json{{"id", id}, {"type", "web_search_call"}, {"status", "in_progress"}});
              Json done{{"id", id}, {"type", "web_search_call"}, {"status", "completed"}};
              if (p.query) done["action"] = Json{{"type", "search"}, {"query", *p.query}};
              w.item_event("response.output_item.done", index, done);
            },
        },
        part);
    ++index;
  }
  // An unfinished reply ends with the last response.output_item.done.
  if (!reply.finished) return w.events;
  // Only max_tokens counts as incomplete. tool_use and refusal both end with response.completed.
  const bool incomplete = reply.stop == ReplyStop::max_tokens;
  Json body = w.response(incomplete ? "incomplete" : "completed");
  // The reason defaults to "max_output_tokens" unless stop_word overrides it.
  if (incomplete) body["incomplete_details"] = Json{{"reason", reply.stop_word.value_or("max_output_tokens")}};
  if (reply.usage) {
    const WireTokens& u = *reply.usage;
    Json usage;
    usage["input_tokens"] = u.input;
    usage["input_tokens_details"] = Json{{"cached_tokens", u.cached}};
    usage["output_tokens"] = u.output;
    usage["output_tokens_details"] = Json{{"reasoning_tokens", u.reasoning}};
    // total_tokens is input plus output, as in the Chat Completions usage chunk.
    usage["total_tokens"] = u.input + u.output;
    body["usage"] = std::move(usage);
  }
  Json end = w.event(incomplete ? "response.incomplete" : "response.completed");
  end["response"] = std::move(body);
  w.emit(std::move(end));
  return w.events;
}

// Each wrapper builds the full event list first, so a stop reason the format cannot express throws
// here before any response exists.
ScriptedResponse chat_completions_stream(const ModelReply& reply) {
  return ScriptedResponse::sse(chat_completions_events(reply));
}
ScriptedResponse messages_stream(const ModelReply& reply) { return ScriptedResponse::sse(messages_events(reply)); }
ScriptedResponse responses_stream(const ModelReply& reply) { return ScriptedResponse::sse(responses_events(reply)); }

// Any word other than the two checked, a misspelling included, selects the Responses format.
ScriptedResponse stream_in(std::string_view format, const ModelReply& reply) {
  if (format == "chat_completions") return chat_completions_stream(reply);
  if (format == "messages") return messages_stream(reply);
  return responses_stream(reply);
}

// Builds a single standalone frame named "error", with the error type and message nested under
// "error".
std::string messages_error_event(const std::string& type, const std::string& message) {
  Json event;
  event["type"] = "error";
  event["error"] = Json{{"type", type}, {"message", message}};
  return sse_event(event.dump(), "error");
}

// Built outside ResponsesWriter, so the frame has no sequence_number. The response inside it
// carries no model, created_at or output.
std::string responses_failed_event(const std::string& message) {
  Json response;
  response["id"] = "resp_test";
  response["object"] = "response";
  response["status"] = "failed";
  response["error"] = Json{{"code", "server_error"}, {"message", message}};
  Json event;
  event["type"] = "response.failed";
  event["response"] = std::move(response);
  return sse_event(event.dump(), "response.failed");
}

// Unlike the Messages error, code and message sit at the top level of the event rather than under
// a nested error object.
std::string responses_error_event(const std::string& message) {
  Json event;
  event["type"] = "error";
  event["code"] = "server_error";
  event["message"] = message;
  return sse_event(event.dump(), "error");
}

// The data is deliberately not valid JSON and has no event name.
std::string malformed_event() { return sse_event("{\"type\": \"oops\", not json"); }

}  // namespace vesk::test_support
