// The two character questions the interface's filters and parsers ask of
// any script, not only ASCII.
#pragma once

#include <string>
#include <string_view>

namespace vesk::tui {

// `text` in lower case, character by character; ill-formed bytes stay as
// they are.
std::string lower_case(std::string_view text);

// A letter or a digit of any script.
bool is_letter_or_digit(char32_t code_point);

}  // namespace vesk::tui
