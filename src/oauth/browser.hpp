// Opening an address in the person's browser, for the sign-ins and for the
// terminal interface (links on click).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk::oauth {

// Starts the person's browser on `url` without waiting for it: `$BROWSER`
// when set, else `xdg-open`, with the address as its only argument and never
// through a shell. Only http and https addresses are opened. The error says
// why nothing was started; callers that printed the address may ignore it.
std::expected<void, std::string> open_in_browser(std::string_view url);

}  // namespace vesk::oauth
