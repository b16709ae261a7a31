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
    const std::string name = printable(w.name);
    lines.push_back(fmt::format("vesk: plugin `{}` is {} — its {} program(s) will not run", name,
                                plugin::trust_text(w.trust), w.executables.size()));
    for (const auto& program : w.changed_programs) {
      lines.push_back(fmt::format("vesk: a command changed since you trusted `{}`: {}", name, printable(program)));
    }
    for (const auto& file : w.changed_files) {
      lines.push_back(fmt::format("vesk: {} changed since you trusted `{}`", printable(file), name));
    }
    if (!store_unreadable) {
      lines.push_back(
          fmt::format("vesk: review with `vesk plugin show {0}`, allow with `vesk plugin trust {0}`", name));
    }
  }
  return lines;
}

namespace {

// Approvals from before program files were pinned take the files as they are
// at their first reading, written back under the store's lock so that only a
// later edit counts as a change. The store may have changed since `store`
// was read: the pins go into it as it is then. This run trusts them in any
// case; a failure to write them is said and tried again at the next run.
void pin_unpinned(const PluginPlaces& places, plugin::TrustStore& store, const plugin::PluginSet& set,
                  std::FILE* notices) {
  if (store.unreadable || !store.pin_unpinned(set)) return;
  auto written = [&]() -> plugin::ChangeResult<void> {
    auto lock = plugin::lifecycle::lock_trust_store(places.home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto fresh = plugin::lifecycle::trust_store(places.home);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!fresh->pin_unpinned(set)) return {};
    return plugin::lifecycle::save_trust_store(places.home, *fresh);
  }();
  if (!written) {
    fmt::print(notices, "vesk: could not record the program files of trusted plugins: {}\n",
               printable(lift(std::move(written)).error().one_line()));
  }
}

}  // namespace

Result<plugin::PluginSet> compose_plugins(const PluginPlaces& places, std::FILE* notices) {
  plugin::TrustStore store = trust_store_for_reading(places.home, notices);
  auto set = lift(plugin::lifecycle::discover(places, notices));
  if (!set) return std::unexpected(std::move(set.error()));
  pin_unpinned(places, store, *set, notices);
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
