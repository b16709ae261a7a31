/*
 * Turns sign-in and MCP start notices into one-line texts for the terminal, and implements the
 * sign-in display for one MCP server. Each McpLoginUi call formats its text and sends it as a
 * Progress notice tagged with the server's name. The event loop reads that channel and shows each
 * notice through display_text.
 */
#include "tui/login.hpp"

#include <fmt/format.h>

#include "oauth/browser.hpp"
#include "support/overloaded.hpp"

namespace vesk::tui {

std::string display_text(const Notice& notice) {
  return std::visit(
      support::Overloaded{
          [](const Notice::OpenBrowser& n) { return fmt::format("sign in at {}", n.url); },
          [](const Notice::DeviceCode& n) { return fmt::format("enter code {} at {}", n.code, n.url); },
          [](const Notice::Message& n) { return n.text; },
          [](const Notice::SignedIn& n) { return fmt::format("signed in to `{}`", n.server); },
          [](const Notice::Progress& n) { return fmt::format("`{}`: {}", n.server, n.text); },
          [](const McpStart& n) {
            switch (n.state) {
              case McpStart::State::starting: return fmt::format("MCP server `{}` is starting", n.server);
              case McpStart::State::ready: return fmt::format("MCP server `{}` is ready ({} tools)", n.server, n.tools.size());
              // A failed start shows its failure text as it stands, with no server name added
              // here.
              case McpStart::State::failed: break;
            }
            return n.failure;
          },
      },
      notice.value);
}

void McpLoginUi::open_browser(std::string_view url) {
  // The address is sent to the screen before any attempt to open it, so a failing or custom opener
  // never hides it. With server `docs`, it reads "`docs`: sign in at U".
  progress(fmt::format("sign in at {}", url));
  if (open_) {
    open_(url);
  } else {
    // The address is on screen already; a browser that cannot start leaves it there.
    (void)oauth::open_in_browser(url);
  }
}

void McpLoginUi::show_device_code(std::string_view user_code, std::string_view verification_url) {
  progress(fmt::format("enter code {} at {}", user_code, verification_url));
}

void McpLoginUi::notice(std::string_view text) { progress(std::string(text)); }

void McpLoginUi::progress(std::string text) {
  // The interface may have ended already; its notices then go nowhere.
  (void)notices_.send(Notice{Notice::Progress{server_, std::move(text)}});
}

}  // namespace vesk::tui
