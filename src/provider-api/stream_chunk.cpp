/*
 * Renders stream chunks and stream items as compact debug texts: a visitor gives one form per
 * chunk kind, and an item wraps that form in Ok(…) or shows its error in Err(…).
 */
#include "provider-api/stream_chunk.hpp"

#include <fmt/format.h>

#include "support/json_node.hpp"

namespace vesk::provider_api {

namespace {

using support::json::debug_quoted;

// std::visit needs an overload for every alternative of StreamChunk::Variant, so a new chunk kind
// does not compile until it gets one here.
struct Debug {
  std::string operator()(const StreamChunk::TextDelta& c) const {
    return fmt::format("TextDelta({})", debug_quoted(c.text));
  }
  std::string operator()(const StreamChunk::ThinkingDelta& c) const {
    return fmt::format("ThinkingDelta({})", debug_quoted(c.text));
  }
  std::string operator()(const StreamChunk::ThinkingSignature& c) const {
    return fmt::format("ThinkingSignature({})", debug_quoted(c.signature));
  }
  std::string operator()(const StreamChunk::ToolCallStart& c) const {
    // Doubled braces are fmt's escape for literal braces.
    return fmt::format("ToolCallStart {{ id: {}, name: {} }}", debug_quoted(c.id.str()), debug_quoted(c.name));
  }
  std::string operator()(const StreamChunk::ToolCallArgsDelta& c) const {
    return fmt::format("ToolCallArgsDelta {{ id: {}, delta: {} }}", debug_quoted(c.id.str()),
                       debug_quoted(c.delta));
  }
  std::string operator()(const StreamChunk::ToolCallEnd& c) const {
    return fmt::format("ToolCallEnd {{ id: {} }}", debug_quoted(c.id.str()));
  }
  std::string operator()(const StreamChunk::HostedToolUse& c) const {
    return fmt::format("HostedToolUse {{ name: {}, query: {} }}", debug_quoted(c.name),
                       c.query ? fmt::format("Some({})", debug_quoted(*c.query)) : std::string("None"));
  }
  std::string operator()(const StreamChunk::Usage& c) const {
    return fmt::format("Usage {{ input_tokens: {}, output_tokens: {}, cached_input_tokens: {}, reasoning_tokens: {} }}",
                       c.usage.input_tokens, c.usage.output_tokens, c.usage.cached_input_tokens,
                       c.usage.reasoning_tokens);
  }
  std::string operator()(const StreamChunk::Done& c) const {
    return fmt::format("Done({})", protocol::debug_form(c.stop_reason));
  }
};

}  // namespace

std::string debug_form(const StreamChunk& chunk) { return std::visit(Debug{}, chunk.value); }

std::string debug_form(const StreamItem& item) {
  if (item) return fmt::format("Ok({})", debug_form(*item));
  const ProviderError& e = item.error();
  // RateLimited and Cancelled are handled apart because their text is empty; RateLimited shows its
  // wait in milliseconds or None.
  if (e.kind == ProviderError::RateLimited) {
    return e.retry_after_millis ? fmt::format("Err(RateLimited({}))", *e.retry_after_millis)
                                : std::string("Err(RateLimited(None))");
  }
  if (e.kind == ProviderError::Cancelled) return "Err(Cancelled)";
  // Every other kind prints its name and quoted text, e.g. transient("x") gives
  // Err(Transient("x")).
  return fmt::format("Err({}({}))", e.kind_name(), debug_quoted(e.text));
}

}  // namespace vesk::provider_api
