// What the terminal reports: keys, mouse events, bracketed pastes, focus
// changes, resizes, the answers to our own queries and the job-control and
// termination signals the event loop must answer. The input decoder and the event source produce these; the
// interface reads them. Plain values, no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vesk::terminal {

enum class KeyCode : std::uint8_t {
  character,  // KeyEvent::ch holds the character
  enter,
  tab,
  back_tab,
  backspace,
  escape,
  left,
  right,
  up,
  down,
  home,
  end,
  page_up,
  page_down,
  insert,
  del,
  function,  // KeyEvent::number holds 1 for F1 and so on
};

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool operator==(const Modifiers&) const = default;
};

enum class KeyKind : std::uint8_t { press, repeat, release };

struct KeyEvent {
  KeyCode code = KeyCode::character;
  char32_t ch = 0;
  std::uint8_t number = 0;
  Modifiers mods;
  KeyKind kind = KeyKind::press;
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : std::uint8_t { press, release, drag, moved, wheel_up, wheel_down, wheel_left, wheel_right };
enum class MouseButton : std::uint8_t { left, middle, right, none };

// Column and row count from 0 at the top left.
struct MouseEvent {
  MouseKind kind = MouseKind::press;
  MouseButton button = MouseButton::left;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  Modifiers mods;
  bool operator==(const MouseEvent&) const = default;
};

// One bracketed paste, valid UTF-8, line breaks as "\n".
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};

struct ResizeEvent {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const ResizeEvent&) const = default;
};

// The terminal's answer to the background-colour query (modes.hpp), scaled
// to 8 bits a component.
struct BackgroundColorEvent {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const BackgroundColorEvent&) const = default;
};

// The terminal's answer to the device-attributes query. Every terminal
// answers that one and answers queries in order, so once it arrives an
// earlier query without an answer will not get one.
struct DeviceAttributesEvent {
  bool operator==(const DeviceAttributesEvent&) const = default;
};

// The terminal's answer to a status query (modes.hpp): it has read and
// drawn everything written before the query.
struct StatusReportEvent {
  bool operator==(const StatusReportEvent&) const = default;
};

// A signal the event loop acts on. `interrupt`, `terminate`, `hang_up` and
// `quit` ask the loop to end as if the person had quit (a second one of them
// restores the terminal and ends the process at once); `suspend` asks it to
// give the terminal back and stop; `resumed` says the process was continued
// and the screen must be set up and painted again.
enum class SignalKind : std::uint8_t { interrupt, terminate, hang_up, quit, suspend, resumed };

struct SignalEvent {
  SignalKind kind = SignalKind::terminate;
  bool operator==(const SignalEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent, SignalEvent, BackgroundColorEvent,
                           DeviceAttributesEvent, StatusReportEvent>;

// Shorthands for tests and key tables.
inline KeyEvent key(KeyCode code, Modifiers mods = {}) { return KeyEvent{.code = code, .mods = mods}; }
inline KeyEvent char_key(char32_t ch, Modifiers mods = {}) {
  return KeyEvent{.code = KeyCode::character, .ch = ch, .mods = mods};
}
inline KeyEvent function_key(std::uint8_t number, Modifiers mods = {}) {
  return KeyEvent{.code = KeyCode::function, .number = number, .mods = mods};
}

}  // namespace vesk::terminal
