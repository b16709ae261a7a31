#include "oauth/browser.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/process.hpp"
#include "support/thread_start.hpp"

namespace vesk::oauth {
namespace {

// A sign-in hands over addresses a vendor sent; anything but a web address
// (a file, a custom scheme) could make the opener run something else.
bool is_web_address(std::string_view url) {
  return support::ascii::starts_with_ignoring_case(url, "https://") ||
         support::ascii::starts_with_ignoring_case(url, "http://");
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
  auto opener_child = std::make_shared<support::ChildProcess>(std::move(*child));
  auto reaper = support::start_thread("vesk-browser", [opener_child] { (void)opener_child->wait(); });
  if (!reaper) return std::unexpected(fmt::format("could not wait for the browser opener: {}", reaper.error()));
  reaper->detach();
  return {};
}

}  // namespace vesk::oauth
