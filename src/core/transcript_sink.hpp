// Where a session writes its transcript records. The session store's rollout
// writer is the program's sink; tests use an in-memory one. Append order is
// record order; a failure becomes the turn's CoreError::Rollout. Records are
// handed over, not lent: one may hold a whole conversation.
#pragma once

#include <expected>

#include "core/rollout_error.hpp"
#include "protocol/session.hpp"

namespace vesk::core {

class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  virtual std::expected<void, RolloutError> append(protocol::SessionEvent event) = 0;
  // The records appended so far survive a power cut once this returns.
  virtual std::expected<void, RolloutError> sync() { return {}; }
};

}  // namespace vesk::core
