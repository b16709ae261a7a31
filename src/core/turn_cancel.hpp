// Cancelling turns from another thread. A front end reserves a ticket when it
// hands the session a prompt and may cancel at any moment after: a cancel
// reaches the running turn and every turn already reserved, so a cancel that
// lands between sending a prompt and its turn starting is not lost, while a
// cancel with nothing reserved or running is forgotten.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "support/cancel_token.hpp"

namespace vesk::core {

class TurnCancel {
 public:
  // A ticket for a prompt about to be run.
  std::uint64_t reserve();
  // Cancels the running turn (waking its waits) and every reserved turn.
  void cancel();

  // Starts the turn of `ticket` (or of a fresh ticket) and returns its token,
  // already cancelled when a cancel came after the ticket was reserved.
  support::CancelToken begin(std::optional<std::uint64_t> ticket);
  // Whether the current turn was cancelled.
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t reserved_ = 0;         // highest ticket handed out
  std::uint64_t cancelled_through_ = 0;  // tickets up to this one are cancelled
  std::uint64_t running_ = 0;          // ticket of the current turn
  support::CancelSource source_;
};

}  // namespace vesk::core
