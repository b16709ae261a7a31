// The rewind overlay's model: the earlier prompts the session can go back
// to (newest first), which one is picked, and what to put back for it — the
// conversation, the files, or both. Key handling moves it through its
// stages; drawing reads it and its choices. It holds no App state and talks
// to nobody: the conversation's answers are fed in by the App.
//
//   Loading --offer(points)--> Turns --Enter--> Decide --Enter--> decision()
//                                   <---Esc----
//
// Keys typed while Loading wait in it and act on the list once it is there.
//
// Settle stands alone: the files of a rewind are in neither state, and the
// person picks between putting them back and keeping them as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "conversation/conversation.hpp"
#include "protocol/session.hpp"
#include "terminal/event.hpp"

namespace vesk::tui::rewind {

struct Loading {
  // Keys for the list typed before it was there, to act on it in order.
  std::vector<terminal::KeyEvent> typed;
  bool operator==(const Loading&) const = default;
};
struct Turns {
  std::size_t selected = 0;
  bool operator==(const Turns&) const = default;
};
struct Decide {
  std::size_t turn = 0;                            // index into `turns`
  std::optional<std::vector<std::string>> files;  // none until the changed files are known
  std::size_t choice = 0;
  // Why the files cannot be compared (the snapshot store cannot be used);
  // the file choices cannot be taken then.
  std::optional<std::string> unreadable;
  bool operator==(const Decide&) const = default;
};
struct Settle {
  std::string why;  // what went wrong with the files
  std::size_t choice = 0;  // into kSettleChoices
  bool operator==(const Settle&) const = default;
};
using Stage = std::variant<Loading, Turns, Decide, Settle>;

// Settle's two choices: put the files back (0), keep them as they are (1).
inline constexpr std::array<std::string_view, 2> kSettleChoices = {"put the files back as they were before the rewind",
                                                                   "keep the files as they are"};

// One of the three things to put back; a choice with a note cannot be taken.
struct Choice {
  std::string label;
  std::optional<std::string> note;
  protocol::RewindScope scope = protocol::RewindScope::conversation;
  bool operator==(const Choice&) const = default;
};

struct Decision {
  std::string prompt;
  std::uint64_t index = 0;
  bool has_snapshot = false;
  protocol::RewindScope scope = protocol::RewindScope::conversation;
  bool operator==(const Decision&) const = default;
};

struct Rewind {
  std::vector<conversation::RewindPoint> turns;  // newest first
  Stage stage = Loading{};

  // Takes the conversation's points (oldest first); false when there are none.
  bool offer(std::vector<conversation::RewindPoint> points);
  // Conversation only, files only, both — in that order.
  std::vector<Choice> choices() const;
  // One step up (negative) or down, wrapping; choices with a note are skipped.
  void move_selection(std::int64_t delta);
  // The files that turn `index` would put back; dropped unless that turn is
  // the one being decided.
  void preview(std::uint64_t index, std::vector<std::string> files);
  // The files of turn `index` cannot be compared: the file choices close.
  void unreadable(std::uint64_t index, std::string why);
  std::optional<Decision> decision() const;
  // Enter in the turn list: the decide stage for the selected turn; false
  // when there is nothing to decide.
  bool decide_selected();
  // Esc in the decide stage: back to the list on the same turn; false in
  // the other stages (the overlay then closes).
  bool back_to_turns();
};

}  // namespace vesk::tui::rewind
