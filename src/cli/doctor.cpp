// `vesk doctor`: the report of what a run resolved, line by line.
#include <string>

#include <fmt/format.h>

#include "cli/vendor_commands.hpp"
#include "cli/session_setup.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/layered.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::vendor {
namespace {

std::string shown(const paths::AbsPath& path) { return support::utf8::decode_lossy(path.str()); }

// Whether the route has a credential at hand; never the credential itself.
std::string route_status(const Composed& composed, const std::string& route) {
  if (auto sign_in = composed.auth_for(route)) {
    if (sign_in->has_usable_credential()) return fmt::format("signed in ({})", sign_in->snapshot().source);
    if (auto failure = sign_in_store_failure(*sign_in)) {
      return fmt::format("credentials cannot be read \xE2\x80\x94 {}", failure->message());
    }
    return fmt::format("not signed in \xE2\x80\x94 run `vesk login {}`", composed.login_name(route));
  }
  auto provider = composed.providers.get(route);
  if (!provider) return "unknown";
  const auto& variable = (*provider)->info().env_key;
  if (!variable) return "no credentials required";
  auto name = credentials::CredentialRef::make(*variable);
  if (!name) return fmt::format("`{}` is not a usable credential name", *variable);
  // A store that cannot be read is named with its reason: "not configured"
  // would send the person to export a key they may well have stored.
  auto held = credentials::holds(*composed.credentials, *name);
  if (!held) return fmt::format("{} cannot be read \xE2\x80\x94 {}", *variable, held.error().message());
  if (*held) return fmt::format("{} is set", *variable);
  return fmt::format("not configured \xE2\x80\x94 export {}", *variable);
}

// Other commands warn about a missing keychain once per home; this is where
// someone looks for it afterwards, so it is said again here.
void repeat_keyring_warning(const Composed& composed) {
  if (const auto* layered = dynamic_cast<const credentials::LayeredStore*>(composed.credentials.get())) {
    layered->repeat_keyring_warning();
  }
}

// Commands cannot run where the sandbox cannot be set up; that is the first
// thing to fix, so it stands with the resolved run rather than at the end.
std::string sandbox_line(const Composed& composed) {
  if (!composed.sandbox_failure) return "";
  return fmt::format("sandbox:   cannot be set up \xE2\x80\x94 {}\n", composed.sandbox_failure->one_line());
}

std::string providers_section(const Composed& composed) {
  std::string section = "\nproviders:\n";
  for (const auto& [route, provider] : composed.providers) {
    section += fmt::format("  {}: {}\n", route, route_status(composed, route));
  }
  return section;
}

}  // namespace

std::string doctor(const config::Config& config, const Composed& composed) {
  repeat_keyring_warning(composed);
  std::string report;
  report += fmt::format("workspace: {}\n", shown(config.layout.workspace));
  report += fmt::format("home:      {}\n", shown(config.layout.home));
  report += fmt::format("model:     {} / {}\n", config.selection.provider, config.selection.model);
  if (config.memory.dir) report += fmt::format("memory:    {}\n", shown(*config.memory.dir));
  report += sandbox_line(composed);

  report += "\nconfig layers:\n";
  for (const auto& layer : config.layers) report += fmt::format("  {}\n", layer.describe());
  if (config.layers.empty()) report += "  (none; all defaults)\n";

  report += providers_section(composed);
  return report;
}

std::string doctor(const Error& config_failure, const Defaults& defaults) {
  repeat_keyring_warning(defaults.composed);
  std::string report = config_failure.report();
  // A parse error ends with its own line break after the caret.
  while (report.ends_with("\n\n")) report.pop_back();
  report += fmt::format("\nworkspace: {}\n", shown(defaults.config.layout.workspace));
  report += fmt::format("home:      {}\n", shown(defaults.config.layout.home));
  // No sandbox line: whether commands need one is the unread configuration's say.
  report += "\nconfig layers:\n  (not read; see the error above)\n";
  report += providers_section(defaults.composed);
  return report;
}

}  // namespace vesk::cli::vendor
