#include "cli/terminal_login_ui.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "oauth/browser.hpp"
#include "oauth/form.hpp"

namespace vesk::cli {

void TerminalLoginUi::open_browser(std::string_view url) {
  fmt::print(stdout, "Opening your browser to authenticate:\n  {}\n\n", oauth::terminal_safe(url));
  // Standard output is fully buffered when it is not a terminal; the address
  // must be out before the sign-in starts waiting for the browser.
  std::fflush(stdout);
  // The printed address is the fallback when no browser can be started.
  (void)oauth::open_in_browser(url);
}

void TerminalLoginUi::show_device_code(std::string_view user_code, std::string_view verification_url) {
  // Both come from the vendor: no control characters reach the terminal.
  fmt::print(stdout, "To authenticate, visit:\n  {}\nand enter the code:\n  {}\n\n", oauth::terminal_safe(verification_url),
             oauth::terminal_safe(user_code));
  std::fflush(stdout);
}

void TerminalLoginUi::notice(std::string_view text) {
  fmt::print(stdout, "{}\n", oauth::terminal_safe(text));
  std::fflush(stdout);
}

}  // namespace vesk::cli
