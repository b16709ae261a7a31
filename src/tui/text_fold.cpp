/*
 * Lower-cases UTF-8 text and classifies code points with utf8proc, decoding through support::utf8;
 * lower_case keeps a byte that fails to decode as it is and retries from the next byte.
 */
#include "tui/text_fold.hpp"

#include <utf8proc.h>

#include "support/utf8.hpp"

namespace vesk::tui {

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = support::utf8::decode_at(text, pos);
    if (!d) {
      out += text[pos++];
      continue;
    }
    support::utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d->code_point))));
    pos += d->length;
  }
  return out;
}

bool is_letter_or_digit(char32_t code_point) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    // The No category brings in digits such as superscripts and fractions too.
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace vesk::tui
