// A fmt formatter base for values whose display form is their text as it is:
// format specs such as width and fill are accepted and deliberately ignored,
// so a path is never padded or cut when it lands in a message.
#pragma once

#include <fmt/core.h>

namespace vesk::paths::detail {

struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};

}  // namespace vesk::paths::detail
