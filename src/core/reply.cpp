// One model call of a step: the reply streamed into updates and the assistant
// message, re-read up to twice when it fails before showing anything.
#include "core/assembly.hpp"
#include "core/retry.hpp"
#include "core/session.hpp"

namespace vesk::core {

using provider_api::ProviderError;
using provider_api::StreamChunk;

// Opens the stream, feeds each chunk to a MessageAssembler and forwards text, thinking and hosted
// tool use as updates until a Done chunk supplies the stop reason. An error is retried only if no
// chunk has changed the assembler yet, is_passing accepts it, the backoff wait is within
// kMaxRetryWait and fewer than kMaxRetries retries have been made; each attempt starts a fresh
// assembler.
std::expected<Session::StepReply, CoreError> Session::stream_one_step(const protocol::TurnId& turn,
                                                                      const provider_api::ModelRequest& request) {
  Backoff backoff;
  unsigned retries = 0;
  // A cancel still yields a reply: whatever was assembled so far, marked Cancelled.
  auto cancelled_reply = [](const MessageAssembler& assembler) {
    return StepReply{assembler.finish(), assembler.usage(), protocol::StopReason(protocol::StopReason::Cancelled)};
  };
  for (;;) {
    MessageAssembler assembler;
    auto opened = stream_with_reauth(request, turn_token_);
    // A failed open during a cancel is reported as a cancelled reply, not as an error.
    if (!opened) {
      if (cancelled()) return cancelled_reply(assembler);
      return std::unexpected(opened.error());
    }
    provider_api::ChunkStreamPtr stream = std::move(*opened);
    bool output_seen = false;
    bool retry = false;
    while (!retry) {
      std::optional<provider_api::StreamItem> item = stream->next();
      // Running out of items without a Done chunk is a protocol error and is never retried.
      if (!item) {
        return std::unexpected(
            CoreError::from_provider(ProviderError::protocol("the provider stream ended without a terminal chunk")));
      }
      // Checked before the item is used, so a cancel ends the reply with what
      // was shown so far (a stream cut by the cancel ends here too).
      if (cancelled()) return cancelled_reply(assembler);
      if (!*item) {
        ProviderError error = std::move(item->error());
        if (output_seen || !is_passing(error)) return std::unexpected(CoreError::from_provider(std::move(error)));
        const auto wait = backoff.wait_for(error);
        if (wait > kMaxRetryWait) return std::unexpected(too_long_to_wait(error, wait, clock_->wall_now()));
        if (retries >= kMaxRetries) return std::unexpected(CoreError::from_provider(std::move(error)));
        ++retries;
        if (!wait_before_retry(*clock_, turn_token_, "retrying provider stream before response output", retries, wait,
                               error)) {
          // A cancel during the wait returns a reply built from a fresh, empty assembler.
          return cancelled_reply(MessageAssembler{});
        }
        // The wait grows after each retry, and setting retry leaves the inner loop so the outer
        // loop reopens the stream.
        backoff.grow();
        retry = true;
        continue;
      }
      const StreamChunk& chunk = **item;
      if (auto* done = chunk.get_if<StreamChunk::Done>()) {
        return StepReply{assembler.finish(), assembler.usage(), done->stop_reason};
      }
      // output_seen turns on once apply reports a change, and from then on any error ends the
      // step.
      if (assembler.apply(chunk)) output_seen = true;
      if (auto* text = chunk.get_if<StreamChunk::TextDelta>()) {
        emit(TurnUpdate{TurnUpdate::TextDelta{turn, text->text}});
      } else if (auto* thinking = chunk.get_if<StreamChunk::ThinkingDelta>()) {
        emit(TurnUpdate{TurnUpdate::ThinkingDelta{turn, thinking->text}});
      } else if (auto* hosted = chunk.get_if<StreamChunk::HostedToolUse>()) {
        emit(TurnUpdate{TurnUpdate::HostedToolCall{turn, hosted->name, hosted->query}});
        // A hosted tool call is also written to the log; a failed write ends the step with that
        // error.
        if (auto logged = log(protocol::events::HostedToolCall{turn, hosted->name, hosted->query}); !logged) {
          return std::unexpected(logged.error());
        }
      }
    }
  }
}

}  // namespace vesk::core
