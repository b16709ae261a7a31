#include "cli/plugin_discovery.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "support/printable.hpp"

namespace vesk::cli::plugins {

using support::printable;

std::vector<std::string> withheld_notices(const std::vector<plugin::Withheld>& withheld, bool store_unreadable) {
  std::vector<std::string> lines;
  for (const auto& w : withheld) {
    // The other agent's install record may name a plugin with any text.
    lines.push_back(fmt::format("vesk: plugin `{}` is {} — its {} program(s) will not run", printable(w.name),
                                plugin::trust_text(w.trust), w.executables.size()));
    for (const auto& file : w.changed_files) {
      lines.push_back(fmt::format("vesk: {} changed since you trusted `{}`", printable(file), printable(w.name)));
    }
  }
  if (!lines.empty() && !store_unreadable) lines.emplace_back("vesk: review with `vesk plugin show <name>`, allow with `vesk plugin trust <name>`");
  return lines;
}

Result<plugin::PluginSet> compose_plugins(const PluginPlaces& places, std::FILE* notices) {
  const plugin::TrustStore store = trust_store_for_reading(places.home, notices);
  auto set = lift(plugin::lifecycle::discover(places, notices));
  if (!set) return std::unexpected(std::move(set.error()));
  const auto withheld = plugin::withhold_untrusted(*set, store);
  const bool colour = ::isatty(::fileno(notices)) == 1;
  for (const auto& line : withheld_notices(withheld, store.unreadable)) {
    if (colour) {
      fmt::print(notices, "\x1b[33m{}\x1b[0m\n", line);
    } else {
      fmt::print(notices, "{}\n", line);
    }
  }
  std::fflush(notices);
  return std::move(*set);
}

}  // namespace vesk::cli::plugins
