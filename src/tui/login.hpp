// Sign-in progress and the MCP servers' starts as the terminal interface
// shows them. A sign-in flow (a vendor's or an MCP server's) and the servers'
// start watcher send `Notice`s over a channel that the event loop reads; `McpLoginUi` is the sign-in display handed to an MCP server's
// sign-in started from the interface, reporting through that channel.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "auth-api/login_ui.hpp"
#include "support/channel.hpp"
#include "tui/mcp.hpp"

namespace vesk::tui {

struct Notice {
  struct OpenBrowser {
    std::string url;
    friend bool operator==(const OpenBrowser&, const OpenBrowser&) = default;
  };
  struct DeviceCode {
    std::string code;
    std::string url;
    friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
  };
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct SignedIn {
    std::string server;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  struct Progress {
    std::string server;
    std::string text;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  std::variant<OpenBrowser, DeviceCode, Message, SignedIn, Progress, McpStart> value;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// "sign in at {}", "enter code {} at {}", the text, "signed in to `{}`", "`{}`: {}",
// and for a server's start "MCP server `{}` is starting", "… is ready ({} tools)"
// or the failure, which names the server.
std::string display_text(const Notice& notice);

// Opens a URL in the person's browser (a failure is the opener's to
// swallow); without one the system's browser is started.
using BrowserOpener = std::function<void(std::string_view url)>;

class McpLoginUi final : public auth_api::LoginUi {
 public:
  McpLoginUi(std::string server, support::Sender<Notice> notices, BrowserOpener open = {})
      : server_(std::move(server)), notices_(std::move(notices)), open_(std::move(open)) {}

  void open_browser(std::string_view url) override;
  void show_device_code(std::string_view user_code, std::string_view verification_url) override;
  void notice(std::string_view text) override;

 private:
  void progress(std::string text);

  std::string server_;
  support::Sender<Notice> notices_;
  BrowserOpener open_;
};

}  // namespace vesk::tui
