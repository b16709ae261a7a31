// Going back to an earlier prompt from the interface: a double Esc on an
// idle input opens the rewind overlay, its keys pick a turn and what to put
// back, and three small tasks ask the conversation for the points, the files
// changed since a turn and the rewind itself. The tasks touch no App state:
// they post their answers on the App's own update channel, and App::apply
// folds them in on the event loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// Two Esc presses closer than this open the overlay.
inline constexpr std::chrono::seconds kDoubleEscape{1};
// An Enter this soon after a rewind put the prompt back is taken as the
// tail of the confirming one, not as a request to send it.
inline constexpr std::chrono::milliseconds kRewoundGrace{400};
// The files choice takes an Enter only this long after it was shown and
// after the last character typed: until then the Enter ends what the person
// was typing, not a choice about their files.
inline constexpr std::chrono::milliseconds kSettleArmDelay{500};

// An Esc on the main input that nothing else took.
void tap_escape(App& app);
// Holds back an Enter on the main input, true when it did: while a rewind
// is going on, for kRewoundGrace after it put the prompt back, and while the
// files of one are in neither state, when it shows the choice again.
bool hold_back_enter(App& app);
// The conversation's points for the overlay still loading them: the list,
// then the keys typed while it was being made, in order. Such an Enter may
// pick a turn but never confirms a rewind: that takes an Enter typed once
// the choices are on screen.
void offer_rewind_points(App& app, std::vector<conversation::RewindPoint> points);
// The conversation's answer to the confirmed rewind: cuts the transcript and
// puts the prompt back when the conversation went back too.
void finish_rewind(App& app, const conversation::Rewound& rewound);
// A rewind that changed nothing: the turns stay on screen, and why is shown.
void fail_rewind(App& app, const std::string& message);
// The session's word on a rewind that did not finish: files it left alone
// are named; files in neither state are shown with the choice to make.
void note_unfinished_rewind(App& app, const conversation::Update::UnfinishedRewind& unfinished);
// Every key while the overlay is open and Control is not held; false for
// a key that is not the overlay's (text typed while the files choice is
// open), which belongs to the input.
bool handle_rewind_key(App& app, const terminal::KeyEvent& key);

}  // namespace vesk::tui
