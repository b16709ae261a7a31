#include "terminal/input_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "support/hex.hpp"
#include "support/utf8.hpp"

namespace vesk::terminal {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A control sequence longer than this is junk, not something still arriving.
constexpr std::size_t kMaxSequence = 64;
// A reply string (colour, title) longer than this is dropped unread.
constexpr std::size_t kMaxString = 4096;

// The bytes after ESC that open a string sequence, which runs to BEL or
// ESC '\': OSC, DCS, APC, PM and SOS.
constexpr std::string_view kStringStarters = "]P_^X";
bool opens_string(char c) { return kStringStarters.find(c) != std::string_view::npos; }

// Keypad keys as the progressive keyboard protocol numbers them (in the
// private-use area): the digits 0 to 9, then the decimal point, the four
// operators and Enter. Only the digits and Enter are read; the rest are
// dropped with the other private-use codes.
constexpr std::uint32_t kKeypadZero = 57399;
constexpr std::uint32_t kKeypadNine = 57408;
constexpr std::uint32_t kKeypadEnter = 57414;

// drop_control and drop_string: the sequence is longer than is ever held;
// `length` bytes of it are consumed and the rest is dropped as it arrives.
enum class Step { event, skip, incomplete, paste_start, drop_control, drop_string };

struct Parsed {
  Step step = Step::skip;
  std::size_t length = 0;
  std::optional<Event> event;
  // For drop_control: the first parameter byte, and whether intermediate
  // bytes have begun.
  char lead = '\0';
  bool intermediates = false;
};

Parsed event_of(std::size_t length, Event e) { return {Step::event, length, std::move(e)}; }
Parsed skip(std::size_t length) { return {Step::skip, length, std::nullopt}; }
Parsed incomplete() { return {Step::incomplete, 0, std::nullopt}; }
Parsed drop_string(std::size_t length) { return {Step::drop_string, length, std::nullopt}; }
Parsed drop_control(std::size_t length, char lead, bool intermediates) {
  return {Step::drop_control, length, std::nullopt, lead, intermediates};
}

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Parameters of a control sequence: ';' separates fields, ':' sub-fields. A
// missing number reads as `absent`; numbers saturate instead of overflowing.
constexpr std::uint32_t kAbsent = UINT32_MAX;
using Params = std::vector<std::vector<std::uint32_t>>;

Params parse_params(std::string_view text) {
  Params params(1, std::vector<std::uint32_t>(1, kAbsent));
  for (char c : text) {
    if (c == ';') {
      params.emplace_back(1, kAbsent);
    } else if (c == ':') {
      params.back().push_back(kAbsent);
    } else if (c >= '0' && c <= '9') {
      auto& v = params.back().back();
      const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
      v = v == kAbsent ? digit : std::min<std::uint64_t>(std::uint64_t{v} * 10 + digit, kAbsent - 1);
    }
  }
  return params;
}

std::uint32_t param(const Params& p, std::size_t field, std::size_t sub, std::uint32_t fallback) {
  if (field >= p.size() || sub >= p[field].size() || p[field][sub] == kAbsent) return fallback;
  return p[field][sub];
}

// The xterm modifier parameter: 1 + a bit set of shift (1), alt (2), control
// (4) and meta (32, read as alt).
Modifiers modifiers_of(std::uint32_t value) {
  const std::uint32_t bits = value == 0 ? 0 : value - 1;
  return Modifiers{.shift = (bits & 1) != 0, .control = (bits & 4) != 0, .alt = (bits & (2 | 32)) != 0};
}

KeyKind kind_of(std::uint32_t value) {
  switch (value) {
    case 2:
      return KeyKind::repeat;
    case 3:
      return KeyKind::release;
    default:
      return KeyKind::press;
  }
}

// Keys that carry the modifier parameter in their second field and the event
// kind in its sub-field (xterm and the progressive keyboard protocol alike).
KeyEvent with_modifiers(KeyEvent key, const Params& p) {
  const Modifiers m = modifiers_of(param(p, 1, 0, 1));
  key.mods.shift = key.mods.shift || m.shift;
  key.mods.control = key.mods.control || m.control;
  key.mods.alt = key.mods.alt || m.alt;
  key.kind = kind_of(param(p, 1, 1, 1));
  return key;
}

std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A':
      return key(KeyCode::up);
    case 'B':
      return key(KeyCode::down);
    case 'C':
      return key(KeyCode::right);
    case 'D':
      return key(KeyCode::left);
    case 'H':
      return key(KeyCode::home);
    case 'F':
      return key(KeyCode::end);
    case 'P':
      return function_key(1);
    case 'Q':
      return function_key(2);
    case 'R':
      return function_key(3);
    case 'S':
      return function_key(4);
    case 'Z':
      return key(KeyCode::back_tab, {.shift = true});
    default:
      return std::nullopt;
  }
}

std::optional<KeyEvent> tilde_key(std::uint32_t number) {
  switch (number) {
    case 1:
    case 7:
      return key(KeyCode::home);
    case 2:
      return key(KeyCode::insert);
    case 3:
      return key(KeyCode::del);
    case 4:
    case 8:
      return key(KeyCode::end);
    case 5:
      return key(KeyCode::page_up);
    case 6:
      return key(KeyCode::page_down);
    default:
      break;
  }
  // F1-F20 as the numbers run, with the gaps xterm leaves.
  static constexpr std::uint32_t kFunctionNumbers[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                                                       23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  for (std::size_t i = 0; i < std::size(kFunctionNumbers); ++i) {
    if (kFunctionNumbers[i] == number) return function_key(static_cast<std::uint8_t>(i + 1));
  }
  return std::nullopt;
}

// A key named by its code point, as the progressive keyboard protocol and
// modifyOtherKeys report it. `shifted` is the code point with Shift applied
// when the terminal says so.
std::optional<KeyEvent> code_point_key(std::uint32_t code, std::uint32_t shifted, Modifiers mods) {
  switch (code) {
    case 13:
      return key(KeyCode::enter, mods);
    case 9:
      return key(mods.shift ? KeyCode::back_tab : KeyCode::tab, mods);
    case 27:
      return key(KeyCode::escape, mods);
    case 8:
    case 127:
      return key(KeyCode::backspace, mods);
    case kKeypadEnter:
      return key(KeyCode::enter, mods);
    default:
      break;
  }
  if (code >= kKeypadZero && code <= kKeypadNine) return char_key(U'0' + (code - kKeypadZero), mods);
  // Other private-use codes name modifier and media keys, which nothing binds.
  if (code < 32 || code == 127 || (code >= 0xE000 && code <= 0xF8FF) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  char32_t ch = code;
  if (mods.shift) {
    if (shifted != kAbsent && shifted >= 32 && shifted <= 0x10FFFF) {
      ch = shifted;
    } else if (ch >= U'a' && ch <= U'z') {
      ch = ch - U'a' + U'A';
    }
  }
  return char_key(ch, mods);
}

// The xterm mouse button byte, shared by the SGR, decimal and legacy forms.
std::optional<MouseEvent> mouse_of(std::uint32_t cb, std::uint32_t column, std::uint32_t row, bool release) {
  if ((cb & 128) != 0) return std::nullopt;  // the extra buttons 8 to 11: nothing uses them
  MouseEvent m;
  m.mods = Modifiers{.shift = (cb & 4) != 0, .control = (cb & 16) != 0, .alt = (cb & 8) != 0};
  m.column = static_cast<std::uint16_t>(std::min<std::uint32_t>(column == 0 ? 0 : column - 1, UINT16_MAX));
  m.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(row == 0 ? 0 : row - 1, UINT16_MAX));
  const std::uint32_t button = cb & 3;
  static constexpr MouseButton kButtons[] = {MouseButton::left, MouseButton::middle, MouseButton::right,
                                             MouseButton::none};
  m.button = kButtons[button];
  if ((cb & 64) != 0) {
    static constexpr MouseKind kWheels[] = {MouseKind::wheel_up, MouseKind::wheel_down, MouseKind::wheel_left,
                                            MouseKind::wheel_right};
    m.kind = kWheels[button];
    m.button = MouseButton::none;
  } else if ((cb & 32) != 0) {
    m.kind = button == 3 ? MouseKind::moved : MouseKind::drag;
  } else if (release) {
    m.kind = MouseKind::release;
  } else if (button == 3) {
    // The older encodings report every release as "button 3" without saying
    // which button went up; the left one is the one that matters.
    m.kind = MouseKind::release;
    m.button = MouseButton::left;
  } else {
    m.kind = MouseKind::press;
  }
  return m;
}

Parsed from_optional_key(std::size_t length, std::optional<KeyEvent> k) {
  if (!k) return skip(length);
  return event_of(length, *k);
}

bool is_parameter(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

// A control sequence too long to hold leaves nothing but a device-attributes
// reply, which is known by its lead and final bytes however many attributes
// it lists.
Parsed too_long(std::size_t length, char lead, bool intermediates, unsigned char final) {
  if (lead == '?' && !intermediates && final == 'c') return event_of(length, DeviceAttributesEvent{});
  return skip(length);
}

// ESC '[' parameters intermediates final.
Parsed parse_csi(std::string_view s) {
  if (s.size() < 3) return incomplete();
  if (s[2] == 'M') {  // the legacy mouse form: three raw bytes follow
    if (s.size() < 6) return incomplete();
    const auto at = [&](std::size_t i) { return byte_at(s, i) < 32 ? 0u : byte_at(s, i) - 32u; };
    auto m = mouse_of(at(3), at(4), at(5), false);
    if (!m) return skip(6);
    return event_of(6, *m);
  }
  std::size_t i = 2;
  while (i < s.size() && is_parameter(byte_at(s, i))) ++i;
  const std::string_view params_text = s.substr(2, i - 2);
  while (i < s.size() && is_intermediate(byte_at(s, i))) ++i;
  const char lead = params_text.empty() ? '\0' : params_text.front();
  const bool intermediates = i > 2 + params_text.size();
  // Past kMaxSequence bytes before the final one a sequence is dropped whole,
  // both when it came in one read and when its rest is still to come.
  if (i >= s.size()) {
    if (s.size() <= kMaxSequence) return incomplete();
    return drop_control(s.size(), lead, intermediates);
  }
  const unsigned char final = byte_at(s, i);
  const std::size_t length = i + 1;
  // Anything else inside a sequence breaks it off; the stray byte is read anew.
  if (!is_final(final)) return skip(i);
  if (i > kMaxSequence) return too_long(length, lead, intermediates, final);
  if (intermediates) return skip(length);

  const Params p = parse_params(params_text);

  if (lead == '<' && (final == 'M' || final == 'm')) {
    auto m = mouse_of(param(p, 0, 0, 0), param(p, 1, 0, 1), param(p, 2, 0, 1), final == 'm');
    if (!m) return skip(length);
    return event_of(length, *m);
  }
  if (lead == '?' && final == 'c') return event_of(length, DeviceAttributesEvent{});
  // A status report: "ready" (0) or "malfunction" (3); either way the
  // terminal has read what came before the query.
  if (final == 'n' && (params_text == "0" || params_text == "3")) return event_of(length, StatusReportEvent{});
  // Other replies to queries (secondary attributes, keyboard flags, mode reports).
  if (lead == '?' || lead == '>' || lead == '=' || lead == '<') return skip(length);

  switch (final) {
    case '~': {
      const std::uint32_t number = param(p, 0, 0, 0);
      if (number == 200) return {Step::paste_start, length, std::nullopt};
      if (number == 27) {  // modifyOtherKeys: 27 ; modifiers ; code point
        const Modifiers mods = modifiers_of(param(p, 1, 0, 1));
        return from_optional_key(length, code_point_key(param(p, 2, 0, 0), kAbsent, mods));
      }
      auto k = tilde_key(number);
      if (!k) return skip(length);
      return event_of(length, with_modifiers(*k, p));
    }
    case 'u': {
      const Modifiers mods = modifiers_of(param(p, 1, 0, 1));
      auto k = code_point_key(param(p, 0, 0, 0), param(p, 0, 1, kAbsent), mods);
      if (!k) return skip(length);
      k->kind = kind_of(param(p, 1, 1, 1));
      return event_of(length, *k);
    }
    case 'I':
    case 'O':
      if (!params_text.empty()) return skip(length);
      return event_of(length, FocusEvent{.gained = final == 'I'});
    case 'M':  // the decimal mouse form: button + 32 ; column ; row
      if (p.size() != 3) return skip(length);
      {
        const std::uint32_t cb = param(p, 0, 0, 32);
        auto m = mouse_of(cb < 32 ? 0 : cb - 32, param(p, 1, 0, 1), param(p, 2, 0, 1), false);
        if (!m) return skip(length);
        return event_of(length, *m);
      }
    default:
      break;
  }
  auto k = letter_key(static_cast<char>(final));
  // Only "1;mods" (or nothing) precedes a key letter; other numbers are reports.
  if (!k || param(p, 0, 0, 1) != 1) return skip(length);
  return event_of(length, with_modifiers(*k, p));
}

// ESC 'O' key, or ESC 'O' modifier key on some terminals.
Parsed parse_ss3(std::string_view s) {
  if (s.size() < 3) return incomplete();
  std::size_t i = 2;
  Modifiers mods;
  if (s[i] >= '1' && s[i] <= '9') {
    if (s.size() < 4) return incomplete();
    mods = modifiers_of(static_cast<std::uint32_t>(s[i] - '0'));
    ++i;
  }
  const char final = s[i];
  if (final == 'M') return event_of(i + 1, key(KeyCode::enter, mods));
  auto k = letter_key(final);
  if (!k || final == 'Z') return skip(i + 1);
  k->mods = mods;
  return event_of(i + 1, *k);
}

// One colour component of an X11 colour (rgb:RRRR/GGGG/BBBB): one to four hex
// digits, scaled from their own range to 8 bits.
std::optional<std::uint8_t> color_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = support::hex::digit_value(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  const std::uint32_t max = (1u << (4 * digits.size())) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// The answer to the background-colour query: "11;rgb:R/G/B" (or "rgba:"
// with an alpha component, which is ignored).
std::optional<BackgroundColorEvent> background_reply(std::string_view payload) {
  if (!payload.starts_with("11;")) return std::nullopt;
  payload.remove_prefix(3);
  std::size_t wanted = 3;
  if (payload.starts_with("rgb:")) {
    payload.remove_prefix(4);
  } else if (payload.starts_with("rgba:")) {
    payload.remove_prefix(5);
    wanted = 4;
  } else {
    return std::nullopt;
  }
  std::uint8_t parts[4] = {};
  std::size_t count = 0;
  for (;;) {
    const std::size_t slash = payload.find('/');
    if (count == wanted) return std::nullopt;
    auto part = color_component(payload.substr(0, slash));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (slash == std::string_view::npos) break;
    payload.remove_prefix(slash + 1);
  }
  if (count != wanted) return std::nullopt;
  return BackgroundColorEvent{parts[0], parts[1], parts[2]};
}

// A finished string sequence: the background colour answer becomes an
// event, anything else is dropped.
Parsed string_done(std::string_view s, std::size_t payload_end, std::size_t length) {
  if (s[1] == ']') {
    if (auto colour = background_reply(s.substr(2, payload_end - 2))) return event_of(length, *colour);
  }
  return skip(length);
}

// A string sequence (OSC, DCS, APC, PM, SOS) ended by BEL or ESC '\'. These
// only ever arrive as replies, so they are consumed whole; one whose end is
// not within kMaxString bytes is dropped whole as the rest arrives.
Parsed parse_string(std::string_view s) {
  std::size_t i = 2;
  for (; i < s.size() && i < kMaxString; ++i) {
    if (s[i] == '\a') return string_done(s, i, i + 1);
    if (s[i] == kEsc) {
      if (i + 1 >= s.size()) return incomplete();
      if (s[i + 1] == '\\') return string_done(s, i, i + 2);
    }
  }
  if (i < kMaxString) return incomplete();
  return drop_string(i);
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// One key that is not a control sequence: a character or a control chord.
Parsed parse_plain(std::string_view s) {
  const unsigned char c = byte_at(s, 0);
  switch (c) {
    case '\r':
      return event_of(1, key(KeyCode::enter));
    case '\t':
      return event_of(1, key(KeyCode::tab));
    case 0x7f:
    case 0x08:
      return event_of(1, key(KeyCode::backspace));
    case 0x00:
      return event_of(1, char_key(U' ', {.control = true}));
    default:
      break;
  }
  // With the line discipline off, Ctrl+J arrives as a bare line feed.
  if (c < 0x1b) return event_of(1, char_key(U'a' + (c - 1), {.control = true}));
  if (c < 0x20) return event_of(1, char_key(U'\\' + (c - 0x1c), {.control = true}));  // \ ] ^ _
  if (c < 0x80) return event_of(1, char_key(c));
  if (auto d = support::utf8::decode_at(s, 0)) {
    if (d->code_point >= 0x80 && d->code_point < 0xA0) return skip(d->length);  // C1 controls are junk here
    return event_of(d->length, char_key(d->code_point));
  }
  const std::size_t run = support::utf8::invalid_run_length(s, 0);
  if (run == s.size() && run < utf8_length(c)) return incomplete();
  return skip(run);
}

Parsed parse_at(std::string_view s) {
  if (s[0] != kEsc) return parse_plain(s);
  if (s.size() < 2) return incomplete();
  if (opens_string(s[1])) return parse_string(s);
  switch (s[1]) {
    case '[':
      return parse_csi(s);
    case 'O':
      return parse_ss3(s);
    case kEsc:
      return event_of(1, key(KeyCode::escape));
    default:
      break;
  }
  Parsed inner = parse_plain(s.substr(1));
  if (inner.step == Step::incomplete) return inner;
  if (inner.step != Step::event) return event_of(1, key(KeyCode::escape));
  auto k = std::get<KeyEvent>(*inner.event);
  k.mods.alt = true;
  return event_of(inner.length + 1, k);
}

// Pastes come from other programs: line breaks in any convention become "\n"
// and bytes that are not UTF-8 become replacement characters.
std::string clean_paste(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  return support::utf8::decode_lossy(text);
}

}  // namespace

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Event> out;
  decode(out);
  return out;
}

// Moves paste text out of the buffer; true when the paste ended.
bool InputDecoder::take_paste(std::vector<Event>& out) {
  const std::size_t end = buffer_.find(kPasteEnd);
  if (end != std::string::npos) {
    paste_.append(buffer_, 0, end);
    buffer_.erase(0, end + kPasteEnd.size());
    out.emplace_back(PasteEvent{clean_paste(paste_)});
    paste_.clear();
    in_paste_ = false;
    return true;
  }
  // Keep a tail that may be the start of the end marker.
  std::size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
  while (keep > 0 && !kPasteEnd.starts_with(std::string_view(buffer_).substr(buffer_.size() - keep))) --keep;
  paste_.append(buffer_, 0, buffer_.size() - keep);
  buffer_.erase(0, buffer_.size() - keep);
  return false;
}

// Follows the rest of a sequence that is being dropped, as parse_csi and
// parse_string would read it whole; gives how many bytes it took. The drop
// ends at the sequence's end, or before a byte that breaks a control
// sequence off (that byte is read anew).
std::size_t InputDecoder::drop(std::string_view bytes, std::vector<Event>& out) {
  std::size_t i = 0;
  for (; i < bytes.size() && dropping_ != Dropping::none; ++i) {
    const unsigned char b = byte_at(bytes, i);
    switch (dropping_) {
      case Dropping::parameters:
        if (is_parameter(b)) break;
        dropping_ = Dropping::intermediates;
        [[fallthrough]];
      case Dropping::intermediates:
        if (is_intermediate(b)) {
          dropping_intermediates_ = true;
          break;
        }
        dropping_ = Dropping::none;
        if (!is_final(b)) return i;
        if (auto e = too_long(0, dropping_lead_, dropping_intermediates_, b).event) out.push_back(*e);
        break;
      case Dropping::string_escape:
        dropping_ = Dropping::string;
        if (b == '\\') {
          dropping_ = Dropping::none;
          break;
        }
        [[fallthrough]];
      case Dropping::string:
        if (b == '\a') dropping_ = Dropping::none;
        if (b == kEsc) dropping_ = Dropping::string_escape;
        break;
      case Dropping::none:
        break;
    }
  }
  return i;
}

void InputDecoder::decode(std::vector<Event>& out) {
  std::size_t pos = 0;
  for (;;) {
    if (in_paste_) {
      buffer_.erase(0, pos);
      pos = 0;
      if (!take_paste(out)) return;
    }
    if (pos >= buffer_.size()) break;
    if (dropping_ != Dropping::none) {
      pos += drop(std::string_view(buffer_).substr(pos), out);
      continue;
    }
    const Parsed parsed = parse_at(std::string_view(buffer_).substr(pos));
    if (parsed.step == Step::incomplete) break;
    if (parsed.event) out.push_back(*parsed.event);
    if (parsed.step == Step::paste_start) in_paste_ = true;
    if (parsed.step == Step::drop_control) {
      dropping_ = parsed.intermediates ? Dropping::intermediates : Dropping::parameters;
      dropping_lead_ = parsed.lead;
      dropping_intermediates_ = parsed.intermediates;
    }
    if (parsed.step == Step::drop_string) dropping_ = Dropping::string;
    pos += parsed.length;
  }
  buffer_.erase(0, pos);
}

std::optional<std::chrono::milliseconds> InputDecoder::wait() const {
  if (!pending()) return std::nullopt;
  const bool parameters_begun = buffer_.size() > 2 && buffer_.starts_with("\x1b[") && is_parameter(byte_at(buffer_, 2));
  return parameters_begun ? kSequenceWait : kEscapeWait;
}

std::vector<Event> InputDecoder::timeout() {
  std::vector<Event> out;
  if (!pending()) return out;
  if (is_dropping_control()) {  // a control sequence whose end never came
    dropping_ = Dropping::none;
    return out;
  }
  const std::string_view held = buffer_;
  if (held.size() == 1 && held[0] == kEsc) {
    out.emplace_back(key(KeyCode::escape));
  } else if (held.size() == 2 && held[0] == kEsc && byte_at(held, 1) >= 0x20 && byte_at(held, 1) < 0x7f) {
    out.emplace_back(char_key(static_cast<char32_t>(held[1]), {.alt = true}));
  } else if (held.size() > 2 && held[0] == kEsc && opens_string(held[1])) {
    return out;  // a string still arriving
  }
  buffer_.clear();
  return out;
}

}  // namespace vesk::terminal
