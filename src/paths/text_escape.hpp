// The byte-level helpers behind the path types: strict UTF-8 checking and the
// escaped forms that error texts show. Internal to paths.
#pragma once

#include <string>
#include <string_view>

namespace vesk::paths::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes inside double quotes: valid characters with the usual escapes
// (\\ \" \t \r \n, optionally \', and \u{hex} for what cannot be shown) and
// every byte that is not part of valid UTF-8 as \xHH in upper-case hex.
std::string quote(std::string_view bytes, bool escape_single_quote);

}  // namespace vesk::paths::detail
