/*
 * Turns a ConversationError into the text a front end shows: unreachable errors get a prefix, and
 * a turn in progress ignores the stored text.
 */
#include "conversation/conversation.hpp"

namespace vesk::conversation {

std::string ConversationError::message() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "the agent is no longer reachable: " + text_;
    case Kind::TurnInProgress:
      return "a turn is already in progress";
    case Kind::Failed:
      break;
  }
  return text_;
}

}  // namespace vesk::conversation
