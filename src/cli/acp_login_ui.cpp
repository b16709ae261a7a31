/*
 * Writes each sign-in prompt to standard error, passing every caller-supplied text through
 * oauth::terminal_safe first, and opens the browser without acting on its result.
 */
#include "cli/acp_login_ui.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "oauth/browser.hpp"
#include "oauth/form.hpp"

namespace vesk::cli {

namespace {

// Standard error is unbuffered: no flush needed.
void write_err(const std::string& text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void AcpLoginUi::open_browser(std::string_view url) {
  // The address is printed before the browser is tried, so it is on screen whatever the launch
  // does.
  write_err(fmt::format("Opening your browser to authenticate:\n  {}\n\n", oauth::terminal_safe(url)));
  (void)oauth::open_in_browser(url);  // the printed address is the fallback
}

void AcpLoginUi::show_device_code(std::string_view user_code, std::string_view verification_url) {
  write_err(fmt::format("To authenticate, visit:\n  {}\nand enter the code:\n  {}\n\n",
                        oauth::terminal_safe(verification_url), oauth::terminal_safe(user_code)));
}

// The newline is added outside terminal_safe, so it always ends the notice.
void AcpLoginUi::notice(std::string_view text) { write_err(fmt::format("{}\n", oauth::terminal_safe(text))); }

}  // namespace vesk::cli
