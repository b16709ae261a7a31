// Reviewing a plan the agent proposes when it asks to leave plan mode: the
// plan is saved under <home>/plans, shown as a plan cell, and a panel offers
// to carry it out under one of three approval policies or to send it back
// with a note. The person can also open the saved file in the editor, or
// leave the review, which refuses the plan, ends plan mode and stops the turn.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/abs_path.hpp"
#include "support/json_value.hpp"
#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui::plan_review {

inline constexpr std::array<std::string_view, 4> kChoices{"Yes, and use auto mode", "Yes, and accept edits",
                                                          "Yes, manually approve edits", "Tell Vesk what to change"};
inline constexpr std::uint8_t kChangeChoice = 3;
inline constexpr std::uint8_t kFirstChoice = 2;

// The plan in a call's input: a string as it is, else the first string among
// the members plan, plan_text, content and text; else empty.
std::string plan_of(const support::JsonValue& input);

// The first line that holds something once its leading "#" are gone.
std::string title_of(std::string_view plan);
// Letters and digits in lower case, every other run of characters one "-",
// at most 60 bytes (a wide last character may go a little over).
std::string slug_of(std::string_view title);
// "<slug>.md", or "plan-<local date and time>.md" when the slug is empty.
std::string file_name(std::string_view plan, WallTime now);

// Saves a plan with something in it under <home>/plans (replacing a file of
// the same name); the path, or none when there was nothing to save or saving
// failed (logged).
std::optional<std::filesystem::path> write_plan(const paths::AbsPath& home, std::string_view plan, WallTime now);

}  // namespace vesk::tui::plan_review

namespace vesk::tui {

// Sends the plan back with the input box's text as the note; plan mode stays.
void request_plan_changes(App& app);
// Opens the newest saved plan in the external editor, or says there is none.
void edit_plan(App& app);
// Refuses the plan, leaves plan mode and stops the running turn.
void quit_plan(App& app);
// The review's keys (Control chords go to the main input instead).
void handle_plan_review_key(App& app, const terminal::KeyEvent& key);

}  // namespace vesk::tui
