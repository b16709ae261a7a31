// Opening a model stream: one credential refresh after a refusal, two
// retries after passing failures.
#include "core/retry.hpp"
#include "core/session.hpp"

namespace vesk::core {

using provider_api::ProviderError;

std::expected<provider_api::ChunkStreamPtr, CoreError> Session::stream_with_reauth(
    const provider_api::ModelRequest& request, const support::CancelToken& cancel) {
  Backoff backoff;
  unsigned retries = 0;
  for (;;) {
    auto opened = provider_->stream(request, cancel);
    if (opened) return std::move(*opened);
    ProviderError error = std::move(opened.error());
    if (error.kind == ProviderError::Unauthorized) {
      if (!auth_ || !auth_->refresh_after_unauthorized(cancel)) return std::unexpected(CoreError::from_provider(error));
      // One resend after a refresh, and whatever it gives is the answer.
      auto resent = provider_->stream(request, cancel);
      if (resent) return std::move(*resent);
      return std::unexpected(CoreError::from_provider(std::move(resent.error())));
    }
    if (!is_passing(error)) return std::unexpected(CoreError::from_provider(error));
    const auto wait = backoff.wait_for(error);
    if (wait > kMaxRetryWait) return std::unexpected(too_long_to_wait(error, wait, clock_->wall_now()));
    if (retries >= kMaxRetries) return std::unexpected(CoreError::from_provider(error));
    ++retries;
    if (!wait_before_retry(*clock_, cancel, "retrying initial provider request", retries, wait, error)) {
      return std::unexpected(CoreError::from_provider(ProviderError::cancelled()));
    }
    backoff.grow();
  }
}

}  // namespace vesk::core
