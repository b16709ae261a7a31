/*
 * Builds the OSC 52 clipboard sequence by putting the Base64 of the text between a fixed prefix
 * and a BEL, and sends it to a backend in a single write.
 */
#include "terminal/clipboard.hpp"

namespace vesk::terminal {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  // Going through unsigned char stops bytes of 0x80 and above from sign-extending into the shifted
  // value.
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Each full group of three bytes becomes four characters, taken six bits at a time from the top.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // A leftover of one byte gives two characters and "=="; a leftover of two gives three characters
  // and "=".
  const std::uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(kAlphabet[(n >> 18) & 63]);
  out.push_back(kAlphabet[(n >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
  out.push_back('=');
}

}  // namespace

std::string clipboard_sequence(std::string_view text) {
  std::string out = "\x1b]52;c;";
  // Reserves four characters for every started group of three bytes, plus the BEL. For example, 5
  // bytes reserve (7 / 3) * 4 = 8 characters.
  out.reserve(out.size() + (text.size() + 2) / 3 * 4 + 1);
  append_base64(text, out);
  out.push_back('\a');
  return out;
}

std::expected<void, TerminalError> copy_to_clipboard(Backend& backend, std::string_view text) {
  return backend.write(clipboard_sequence(text));
}

}  // namespace vesk::terminal
