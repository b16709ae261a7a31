/*
 * Starts an MCP server's sign-in on its own thread after four checks, taken in order: the name
 * matches a row exactly, the row is trusted, the server is remote, and the App has both a sign-in
 * handle and a notice channel. Any refusal returns its message and starts nothing. On success the
 * thread goes into sign_in_threads_ and the server's activity reads "authorizing...". The outcome
 * comes back later only as a notice. mcp_activity reads a server's latest step.
 */
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "tui/app.hpp"
#include "tui/pickers.hpp"

namespace vesk::tui {

std::expected<void, std::string> App::mcp_login(const std::string& server) {
  const auto row = std::ranges::find_if(mcp_servers, [&](const McpServerStatus& s) { return s.name == server; });
  if (row == mcp_servers.end()) return std::unexpected(fmt::format("no MCP server named `{}` — /mcp lists them", server));
  if (!row->trusted) {
    // The trust command names the row's plugin, not the server.
    return std::unexpected(fmt::format("`{}` is held back until trusted — `vesk plugin trust {}`", server, row->plugin));
  }
  if (!row->remote) {
    return std::unexpected(fmt::format("`{}` is a program on this machine; there is nothing to sign in to", server));
  }
  if (!mcp_sign_in || !notices) {
    return std::unexpected(fmt::format("this interface cannot sign in — run `vesk mcp login {}` in a terminal", server));
  }

  // The thread touches nothing of the App: it reports only through notices.
  auto body = [server, sender = *notices, sign_in = mcp_sign_in, open = browser](std::stop_token stop) mutable {
    auto ui = std::make_shared<McpLoginUi>(server, sender, std::move(open));
    // The thread's stop token becomes the cancel token, so a stop request on the thread reaches a
    // sign-in that is still waiting.
    auto done = sign_in->sign_in(server, ui, support::CancelToken(std::move(stop)));
    // Nobody may be listening any more; then the news goes nowhere.
    if (done) {
      (void)sender.send(Notice{Notice::SignedIn{server}});
    } else {
      (void)sender.send(Notice{Notice::Progress{server, fmt::format("could not sign in: {}", done.error())}});
    }
  };
  auto thread = support::start_stoppable_thread("vesk-mcp-login", std::move(body));
  if (!thread) {
    support::logging::logger("vesk_tui::app")->warn("could not start a sign-in thread error={}", thread.error());
    return std::unexpected(fmt::format("could not start the sign-in: {}", thread.error()));
  }
  sign_in_threads_.push_back(std::move(*thread));
  mcp_activity[server] = "authorizing...";
  return {};
}

std::optional<std::string_view> mcp_activity(const App& app, std::string_view server) {
  const auto found = app.mcp_activity.find(std::string(server));
  if (found == app.mcp_activity.end()) return std::nullopt;
  // The view points into the map's string and holds only until that entry changes.
  return std::string_view(found->second);
}

}  // namespace vesk::tui
