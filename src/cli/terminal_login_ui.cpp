#include "cli/terminal_login_ui.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/process.hpp"

namespace vesk::cli {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A sign-in hands over addresses a vendor sent; anything but a web address
// (a file, a custom scheme) could make the opener run something else.
bool is_web_address(std::string_view url) {
  return starts_with_ignoring_case(url, "https://") || starts_with_ignoring_case(url, "http://");
}

std::string opener() {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') return browser;
  return "xdg-open";
}

}  // namespace

std::expected<void, std::string> open_in_browser(std::string_view url) {
  if (!is_web_address(url)) return std::unexpected(fmt::format("not a web address: {}", url));
  support::ProcessSpec spec;
  spec.argv = {opener(), std::string(url)};
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::null;
  spec.stderr_mode = support::Stdio::null;
  auto child = support::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(std::move(child.error().message));
  // Nobody waits for the browser, but the opener must still be reaped; a
  // dropped handle would kill it instead.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

void TerminalLoginUi::open_browser(std::string_view url) {
  fmt::print(stdout, "Opening your browser to authenticate:\n  {}\n\n", url);
  // Standard output is fully buffered when it is not a terminal; the address
  // must be out before the sign-in starts waiting for the browser.
  std::fflush(stdout);
  // The printed address is the fallback when no browser can be started.
  (void)open_in_browser(url);
}

void TerminalLoginUi::show_device_code(std::string_view user_code, std::string_view verification_url) {
  fmt::print(stdout, "To authenticate, visit:\n  {}\nand enter the code:\n  {}\n\n", verification_url, user_code);
  std::fflush(stdout);
}

void TerminalLoginUi::notice(std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

}  // namespace vesk::cli
