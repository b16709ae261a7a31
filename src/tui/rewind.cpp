/*
 * Moves the rewind overlay through its stages as keys and answers arrive. offer() turns the points
 * to newest first and opens the list, and decide_selected() and back_to_turns() switch between
 * list and decide while keeping the turn. choices() derives the file choices' note from the turn
 * in view and the decide stage's file answer. Moving, preview() and unreadable() use that note to
 * keep the cursor on an open choice, and decision() turns the cursor into the request.
 */
#include "tui/rewind.hpp"

#include <algorithm>

namespace vesk::tui::rewind {
namespace {

// Matches the three entries choices() returns.
constexpr std::size_t kChoices = 3;

std::size_t first_open(const std::vector<Choice>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Choice 0 (conversation only) never gets a note, so the fallback is itself open.
    if (!choices[i].note) return i;
  }
  return 0;
}

}  // namespace

bool Rewind::offer(std::vector<conversation::RewindPoint> points) {
  if (points.empty()) return false;
  std::reverse(points.begin(), points.end());
  turns = std::move(points);
  stage = Turns{0};
  return true;
}

std::vector<Choice> Rewind::choices() const {
  const conversation::RewindPoint* point = nullptr;
  const Decide* deciding = std::get_if<Decide>(&stage);
  if (const auto* list = std::get_if<Turns>(&stage); list && list->selected < turns.size()) {
    point = &turns[list->selected];
  }
  if (deciding && deciding->turn < turns.size()) point = &turns[deciding->turn];

  std::optional<std::string> note;
  // Precedence: no snapshot first, then an unusable store, then an empty file list. While files is
  // still unknown, the last two do not apply and the file choices stay open.
  if (point && !point->has_snapshot) {
    note = "no snapshot — this turn changed no files";
  } else if (deciding && deciding->unreadable) {
    note = "cannot be put back: the snapshot store cannot be used";
  } else if (deciding && deciding->files && deciding->files->empty()) {
    note = "nothing to put back";
  }
  using protocol::RewindScope;
  return {Choice{"conversation only", std::nullopt, RewindScope::conversation},
          Choice{"files only", note, RewindScope::files},
          Choice{"conversation and files", note, RewindScope::both}};
}

void Rewind::move_selection(std::int64_t delta) {
  const bool back = delta < 0;
  if (auto* list = std::get_if<Turns>(&stage)) {
    const std::size_t n = turns.size();
    if (n == 0) return;
    // Adds n - 1 instead of subtracting so the unsigned index wraps: with 3 turns, up from 0 gives
    // 2.
    list->selected = back ? (list->selected + n - 1) % n : (list->selected + 1) % n;
    return;
  }
  if (auto* settling = std::get_if<Settle>(&stage)) {
    // With two choices, either direction moves to the other one.
    settling->choice = (settling->choice + 1) % kSettleChoices.size();
    return;
  }
  if (auto* deciding = std::get_if<Decide>(&stage)) {
    const auto options = choices();
    // At most kChoices steps, stopping on the first choice without a note. With both file choices
    // noted, down from 0 tries 1, then 2, then lands on 0.
    std::size_t at = deciding->choice % kChoices;
    for (std::size_t step = 0; step < kChoices; ++step) {
      at = back ? (at + kChoices - 1) % kChoices : (at + 1) % kChoices;
      if (!options[at].note) break;
    }
    deciding->choice = at;
  }
}

void Rewind::preview(std::uint64_t index, std::vector<std::string> files) {
  auto* deciding = std::get_if<Decide>(&stage);
  // Drops answers for a turn no longer being decided, matched by the conversation's turn number.
  if (!deciding || deciding->turn >= turns.size() || turns[deciding->turn].turn != index) return;
  const bool empty = files.empty();
  deciding->files = std::move(files);
  // An empty list puts a note on the file choices, so a cursor on one moves to the first open
  // choice.
  if (empty && deciding->choice != 0) deciding->choice = first_open(choices());
}

void Rewind::unreadable(std::uint64_t index, std::string why) {
  auto* deciding = std::get_if<Decide>(&stage);
  if (!deciding || deciding->turn >= turns.size() || turns[deciding->turn].turn != index) return;
  deciding->unreadable = std::move(why);
  // The file choices now carry a note, so the cursor goes to the first open one.
  deciding->choice = first_open(choices());
}

std::optional<Decision> Rewind::decision() const {
  const auto* deciding = std::get_if<Decide>(&stage);
  if (!deciding || deciding->turn >= turns.size()) return std::nullopt;
  const auto options = choices();
  // No decision while the cursor rests on a choice with a note.
  if (deciding->choice >= options.size() || options[deciding->choice].note) return std::nullopt;
  const auto& point = turns[deciding->turn];
  return Decision{point.text, point.turn, point.has_snapshot, options[deciding->choice].scope};
}

bool Rewind::decide_selected() {
  const auto* list = std::get_if<Turns>(&stage);
  if (!list || list->selected >= turns.size()) return false;
  stage = Decide{list->selected, std::nullopt, 0, std::nullopt};
  // The files start unknown; choices() already reads the new stage when the cursor is placed.
  std::get<Decide>(stage).choice = first_open(choices());
  return true;
}

bool Rewind::back_to_turns() {
  const auto* deciding = std::get_if<Decide>(&stage);
  if (!deciding) return false;
  stage = Turns{deciding->turn};
  return true;
}

}  // namespace vesk::tui::rewind
