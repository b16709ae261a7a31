#include "tui/rewind_flow.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"

namespace vesk::tui {
namespace {

using terminal::KeyCode;
using U = conversation::Update;

// The most keys kept for a rewind list still being made.
constexpr std::size_t kTypedAheadKeys = 32;

// Waits for `answer` off the event loop and posts what `to_update` makes of
// it on the App's own channel. An answer that is already there is posted at
// once. A post that finds the App gone is dropped.
template <class T, class ToUpdate>
void post_when_answered(App& app, const char* name, conversation::Answer<T> answer, ToUpdate to_update) {
  auto sender = app.own_updates;
  if (auto ready = answer.poll()) {
    if (auto update = to_update(*ready)) (void)sender.send(std::move(*update));
    return;
  }
  auto held = std::make_shared<conversation::Answer<T>>(std::move(answer));
  auto waiter = support::start_thread(name, [held, sender, to_update]() mutable {
    auto result = held->wait();
    if (auto update = to_update(result)) (void)sender.send(std::move(*update));
  });
  if (waiter) {
    // Detached: the interface may close before the conversation answers,
    // and must not wait for it then. The thread owns all it touches (the
    // answer and a sender whose posts a closed App drops).
    waiter->detach();
  } else {
    support::logging::logger("vesk_tui::rewind")->warn("could not wait for the conversation error={}", waiter.error());
  }
}

// Shows the choice between putting the files back and keeping them, armed
// only after kSettleArmDelay.
void show_settle_choice(App& app, const std::string& why) {
  app.rewind.emplace(rewind::Rewind{{}, rewind::Settle{why, 0}});
  app.settle_shown_at = app.clock->now();
}

// Whether an Enter now is a choice: the choice has been on screen, and
// nothing was typed, for kSettleArmDelay.
bool settle_armed(const App& app) {
  if (!app.settle_shown_at) return true;
  const auto now = app.clock->now();
  return now >= *app.settle_shown_at && now - *app.settle_shown_at >= kSettleArmDelay;
}

void open_rewind(App& app) {
  post_when_answered(app, "vesk-rewind-points", app.conversation->rewind_points(),
                     [](auto& result) -> std::optional<Update> {
                       if (!result) return Update{U::Error{result.error().message()}};
                       return Update{U::RewindPoints{std::move(*result)}};
                     });
}

void advance_rewind(App& app, std::uint64_t turn) {
  // A store that cannot be used is not one with nothing changed: the
  // decide stage says so and offers no file choice.
  post_when_answered(app, "vesk-rewind-files", app.conversation->changed_since(turn),
                     [turn](auto& result) -> std::optional<Update> {
                       if (!result) return Update{U::ChangedFiles{{}, turn, result.error().message()}};
                       return Update{U::ChangedFiles{std::move(*result), turn}};
                     });
}

void confirm_rewind(App& app, std::uint64_t turn, protocol::RewindScope scope) {
  post_when_answered(app, "vesk-rewind", app.conversation->rewind(turn, scope),
                     [](auto& result) -> std::optional<Update> {
                       if (!result) return Update{U::RewindFailed{result.error().message()}};
                       if (!*result) return Update{U::RewindFailed{"that message is no longer in the conversation"}};
                       return Update{U::Rewound{std::move(**result)}};
                     });
}

// Cuts the transcript just before the user prompt numbered `index` and puts
// the prompt back into the input box.
void wind_back_transcript(App& app, const rewind::Decision& decision) {
  const auto prompts = app.transcript.user_prompts();
  if (decision.index < prompts.size()) {
    const std::size_t cut = prompts[decision.index].first;
    auto& cells = app.transcript.cells;
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(cut), cells.end());
    // Open tool runs are remembered by cell index; the cut cells' indexes
    // will name new cells.
    app.expanded.erase(app.expanded.lower_bound(cut), app.expanded.end());
  }
  app.input.set_text(decision.prompt);
  const auto& lines = app.input.lines;
  app.input.column = app.input.row < lines.size() ? support::utf8::count_chars(lines[app.input.row]) : 0;
  app.scroll.reset();
  app.rewound_at = app.clock->now();
}

void confirm(App& app) {
  const auto decision = app.rewind->decision();
  if (!decision) return;
  app.rewind.reset();
  using protocol::RewindScope;
  app.set_flash(decision->scope == RewindScope::files          ? "putting the files back…"
                : decision->scope == RewindScope::conversation ? "going back…"
                                                               : "going back — putting the files back…");
  app.rewinding = decision;
  confirm_rewind(app, decision->index, decision->scope);
}

// The person's choice for files in neither state. The session answers with
// an UnfinishedRewind update, which says how it went.
void settle(App& app, bool put_back) {
  app.rewind.reset();
  app.settling = put_back;
  app.set_flash(put_back ? "putting the files back…" : "keeping the files as they are…");
  // A refusal comes back as an UnfinishedRewind update too; only a session
  // that is gone has nothing else to say.
  post_when_answered(app, "vesk-settle-rewind", app.conversation->settle_rewind(put_back),
                     [](auto& result) -> std::optional<Update> {
                       if (result || result.error().kind() != conversation::ConversationError::Kind::Unreachable) {
                         return std::nullopt;
                       }
                       return Update{U::Error{result.error().message()}};
                     });
}

void enter(App& app) {
  auto& overlay = *app.rewind;
  if (const auto* settling = std::get_if<rewind::Settle>(&overlay.stage)) {
    settle(app, settling->choice == 0);
    return;
  }
  if (std::holds_alternative<rewind::Turns>(overlay.stage)) {
    if (overlay.decide_selected()) advance_rewind(app, overlay.turns[std::get<rewind::Decide>(overlay.stage).turn].turn);
    return;
  }
  if (std::holds_alternative<rewind::Decide>(overlay.stage)) confirm(app);
}

}  // namespace

void tap_escape(App& app) {
  if (app.rewinding) {
    app.set_flash("still going back…");
    return;
  }
  const auto earlier = std::exchange(app.last_escape, std::nullopt);
  const auto now = app.clock->now();
  // A clock that went backwards counts as a quick second press.
  if (earlier && (now < *earlier || now - *earlier < kDoubleEscape)) {
    if (app.unsettled_rewind) {
      show_settle_choice(app, *app.unsettled_rewind);
      return;
    }
    app.rewind.emplace();
    open_rewind(app);
    return;
  }
  if (app.unsettled_rewind) {
    app.last_escape = now;
    app.set_flash("press esc again to choose what happens to the files");
    return;
  }
  if (app.transcript.user_prompts().empty()) return;
  app.last_escape = now;
  app.set_flash("press esc again to go back to an earlier message");
}

bool hold_back_enter(App& app) {
  if (app.rewinding) return true;
  // The session would refuse it: the choice comes first, and the prompt
  // stays in the input for after.
  if (app.unsettled_rewind) {
    show_settle_choice(app, *app.unsettled_rewind);
    app.set_flash("choose what happens to the files first");
    return true;
  }
  if (app.rewound_at) {
    const auto now = app.clock->now();
    if (now < *app.rewound_at || now - *app.rewound_at < kRewoundGrace) return true;
  }
  app.rewound_at.reset();
  return false;
}

namespace {

// "a, b and 3 more": the first few of `paths`.
std::string first_paths(const std::vector<std::string>& paths) {
  std::string listed;
  for (std::size_t i = 0; i < paths.size() && i < 5; ++i) listed += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() > 5) listed += fmt::format(" and {} more", paths.size() - 5);
  return listed;
}

}  // namespace

void offer_rewind_points(App& app, std::vector<conversation::RewindPoint> points) {
  // Points that come after the overlay was closed or moved on (to the files
  // choice) have nobody to show them.
  auto* loading = app.rewind ? std::get_if<rewind::Loading>(&app.rewind->stage) : nullptr;
  if (!loading) return;
  const auto typed = std::move(loading->typed);
  if (!app.rewind->offer(std::move(points))) {
    app.rewind.reset();
    app.set_flash("nothing to go back to yet");
    return;
  }
  for (const auto& key : typed) {
    if (!app.rewind) break;
    if (key.code == KeyCode::enter && !std::holds_alternative<rewind::Turns>(app.rewind->stage)) continue;
    handle_rewind_key(app, key);
  }
}

void finish_rewind(App& app, const conversation::Rewound& rewound) {
  const auto decision = std::exchange(app.rewinding, std::nullopt);
  const auto left_as_they_are = [&](const std::vector<std::string>& kept, std::string_view why) {
    if (kept.empty()) return;
    app.transcript.push(
        Cell::info(fmt::format("left {} file{} as {} — {}: {}", kept.size(), kept.size() == 1 ? "" : "s",
                               kept.size() == 1 ? "it is" : "they are", why, first_paths(kept))));
  };
  left_as_they_are(rewound.left_alone, "changed while going back");
  left_as_they_are(rewound.ignored_in_the_way, "an ignored file is in the way");
  if (const auto& missed = rewound.not_put_back; !missed.empty()) {
    app.transcript.push(Cell::error(fmt::format("could not put back {} file{}, still as {} before the rewind: {}",
                                                missed.size(), missed.size() == 1 ? "" : "s",
                                                missed.size() == 1 ? "it was" : "they were", first_paths(missed))));
  }
  const auto count = rewound.restored_files.size();
  const std::string put_back = count == 0 ? "" : fmt::format("put back {} file{}", count, count == 1 ? "" : "s");
  if (!decision || decision->scope == protocol::RewindScope::files) {
    if (!put_back.empty()) app.set_flash(put_back);
    return;
  }
  wind_back_transcript(app, *decision);
  app.set_flash(put_back.empty() ? "wound back — edit it and press enter to ask again"
                                 : put_back + " — edit the prompt and press enter to ask again");
}

void fail_rewind(App& app, const std::string& message) {
  app.rewinding.reset();
  app.transcript.push(Cell::error(fmt::format("could not go back: {}", message)));
  app.set_flash("could not go back — the turn is kept");
}

void note_unfinished_rewind(App& app, const conversation::Update::UnfinishedRewind& unfinished) {
  const auto chose = std::exchange(app.settling, std::nullopt);
  if (!unfinished.left_alone.empty()) {
    const auto& paths = unfinished.left_alone;
    app.transcript.push(Cell::info(fmt::format(
        "put back the files of a rewind that did not finish, but left {} file{} as {} — changed since it began: {}",
        paths.size(), paths.size() == 1 ? "" : "s", paths.size() == 1 ? "it is" : "they are", first_paths(paths))));
  }
  if (!unfinished.unsettled) {
    if (app.unsettled_rewind && chose) {
      app.set_flash(*chose ? "put the files back as they were" : "kept the files as they are");
    }
    app.unsettled_rewind.reset();
    return;
  }
  // The same word again (a choice that could not be carried out) is not a
  // new error: the transcript says it once.
  if (app.unsettled_rewind != unfinished.unsettled) {
    app.transcript.push(Cell::error(fmt::format(
        "the files are neither as before a rewind nor as after it: {}. Nothing is sent until you choose to put them "
        "back as they were or to keep them as they are (esc twice shows the choice again; if you quit first, the "
        "next opening of this session puts them back).",
        *unfinished.unsettled)));
  }
  app.unsettled_rewind = *unfinished.unsettled;
  show_settle_choice(app, *unfinished.unsettled);
}

bool handle_rewind_key(App& app, const terminal::KeyEvent& key) {
  if (!app.rewind) return false;
  auto& overlay = *app.rewind;
  const bool ch = key.code == KeyCode::character;
  const bool settling = std::holds_alternative<rewind::Settle>(overlay.stage);
  // The files choice may open while the person types a prompt: what they
  // type stays theirs, and holds the choice's Enter back a moment longer.
  if (settling && (ch || key.code == KeyCode::backspace)) {
    app.settle_shown_at = app.clock->now();
    return false;
  }
  // A held key moves once, not as long as the terminal repeats it.
  if (key.kind != terminal::KeyKind::press) return true;
  // The list may take long to make (which turns changed files is asked of
  // the snapshot store): what is typed meanwhile waits for it, up to a bound.
  if (auto* loading = std::get_if<rewind::Loading>(&overlay.stage); loading && key.code != KeyCode::escape) {
    if (loading->typed.size() < kTypedAheadKeys) loading->typed.push_back(key);
    return true;
  }
  if (key.code == KeyCode::up || (ch && key.ch == U'k')) {
    overlay.move_selection(-1);
  } else if (key.code == KeyCode::down || key.code == KeyCode::tab || (ch && key.ch == U'j')) {
    overlay.move_selection(1);
  } else if (key.code == KeyCode::escape) {
    if (!overlay.back_to_turns()) app.rewind.reset();
  } else if (key.code == KeyCode::enter) {
    if (settling && !settle_armed(app)) return true;
    enter(app);
  }
  return true;
}

}  // namespace vesk::tui
