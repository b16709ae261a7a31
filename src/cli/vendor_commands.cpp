/*
 * Builds the text reports of the vendor commands and prints them. `login`, `logout` and `models`
 * look up the named sign-in or provider in the composition, act on it, and return either a report
 * or an error. The `commands` handlers pass that result to `print_report`, which writes to
 * standard output only on success, so a failed command prints nothing here. `doctor` always
 * prints; its configuration-failure form decides whether one error report or two are shown.
 */
#include "cli/vendor_commands.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/exec_interrupt.hpp"
#include "cli/terminal_login_ui.hpp"
#include "oauth/form.hpp"
#include "support/cancel_token.hpp"

namespace vesk::cli {
namespace vendor {
namespace {

using auth_api::AuthProvider;

// The match on the key is exact: a different case or a trailing space makes an unknown vendor, and
// the sign-in is then never called.
Result<std::shared_ptr<const AuthProvider>> find_sign_in(const Composed& composed, const std::string& vendor) {
  auto it = composed.auth.find(vendor);
  if (it == composed.auth.end()) return std::unexpected(Error(fmt::format("unknown vendor `{}`", vendor)));
  return it->second;
}

// Efforts keep the model's own order. With low, high and xhigh and a default of high, this gives "
// effort: low, high, xhigh (default: high)". A default that is not among the listed efforts is
// left out.
std::string effort_line(const provider_api::ModelInfo& model) {
  std::vector<std::string_view> names;
  for (auto effort : model.reasoning_efforts) names.push_back(protocol::word(effort));
  std::string default_note;
  if (const auto& fallback = model.default_reasoning_effort) {
    for (auto effort : model.reasoning_efforts) {
      if (effort == *fallback) {
        default_note = fmt::format(" (default: {})", protocol::word(*fallback));
        break;
      }
    }
  }
  return fmt::format("  effort: {}{}\n", fmt::join(names, ", "), default_note);
}

}  // namespace

Result<std::string> login(const LoginArgs& args, const Composed& composed, std::shared_ptr<auth_api::LoginUi> ui,
                          support::CancelToken cancel) {
  auto sign_in = find_sign_in(composed, args.vendor);
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  // Only `device_code` comes from the arguments; the cancel token lets an interrupt end the flow.
  auto done = (*sign_in)->login(std::move(ui), auth_api::LoginOptions{.device_code = args.device_code},
                                std::move(cancel));
  if (!done) return std::unexpected(to_error(done.error()));

  // The snapshot is read only after the login has succeeded, and its source names how the person
  // signed in.
  const auth_api::CredentialSnapshot snapshot = (*sign_in)->snapshot();
  std::string report = fmt::format("Signed in to {} via {}.\n", args.vendor, snapshot.source);
  // The account name comes from the vendor or a foreign file: shown with its control characters escaped.
  if (snapshot.account) report += fmt::format("  account: {}\n", oauth::terminal_safe(*snapshot.account));
  return report;
}

Result<std::string> logout(const VendorArgs& args, const Composed& composed) {
  auto sign_in = find_sign_in(composed, args.vendor);
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  // A failed logout returns before any message is built, so the person is never told they are
  // signed out.
  if (auto done = (*sign_in)->logout(); !done) return std::unexpected(to_error(done.error()));

  // What is still usable now was not vesk's to remove.
  if ((*sign_in)->has_usable_credential()) {
    // The sign-in still reports a usable credential after its own logout, so the message names
    // that credential's source from the snapshot.
    return fmt::format(
        "Removed vesk's stored credentials for {}, but it is still signed in \n"
        "through a credential vesk does not own ({}). vesk reads the \n"
        "codex and zozi CLIs' logins and never writes to their files \xE2\x80\x94 sign \n"
        "out with that tool to remove it.\n",
        args.vendor, (*sign_in)->snapshot().source);
  }
  return fmt::format("Signed out of {}.\n", args.vendor);
}

Result<std::string> models(const VendorArgs& args, const Composed& composed) {
  // `lift` turns the registry's refusal into the command's error, so an unknown route fails
  // instead of showing an empty list.
  auto provider = lift(composed.providers.get(args.vendor));
  if (!provider) return std::unexpected(std::move(provider.error()));
  // Strict: a listing that failed is reported, not shown as "no list".
  auto listed = lift((*provider)->list_models_strict(support::CancelToken{}));
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Only a listing that succeeded and came back empty reaches this message.
  if (listed->empty()) return fmt::format("{} does not publish a model list.\n", args.vendor);

  std::string report;
  for (const auto& model : *listed) {
    report += model.id + "\n";
    // The display name gets its own line only when it differs from the id; for example, "mini"
    // shown as "mini" prints the id alone.
    if (model.display_name != model.id) report += fmt::format("  {}\n", model.display_name);
    if (model.description) report += fmt::format("  {}\n", *model.description);
    if (model.context_window) report += fmt::format("  context: {} tokens\n", *model.context_window);
    if (!model.reasoning_efforts.empty()) report += effort_line(model);
  }
  return report;
}

}  // namespace vendor

namespace commands {
namespace {

// A reader that went away (`vesk models | head`) is no failure of the command.
void print(const std::string& report) {
  // The return value of fwrite is not checked, so a short write does not turn into an error.
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

// An error passes through unchanged and nothing is written.
Result<void> print_report(Result<std::string> report) {
  if (!report) return std::unexpected(std::move(report.error()));
  print(*report);
  return {};
}

}  // namespace

Result<void> login(const Invocation& invocation, const LoginArgs& args) {
  // Ctrl-C ends the sign-in at once: the listener closes and nothing is stored.
  static support::CancelSource interrupted;
  // The lambda captures nothing and reaches `interrupted` because it is static; the same source's
  // token goes to the sign-in below, so an interrupt cancels that login.
  exec_interrupt::watch([] { interrupted.cancel(); });
  return print_report(
      vendor::login(args, *invocation.composed, std::make_shared<TerminalLoginUi>(), interrupted.token()));
}

Result<void> logout(const Invocation& invocation, const VendorArgs& args) {
  return print_report(vendor::logout(args, *invocation.composed));
}

Result<void> models(const Invocation& invocation, const VendorArgs& args) {
  return print_report(vendor::models(args, *invocation.composed));
}

// This form of the doctor only returns text, so the command always succeeds.
Result<void> doctor(const Invocation& invocation) {
  print(vendor::doctor(invocation.config, *invocation.composed));
  return {};
}

Result<void> doctor(const Error& config_failure, const Result<vendor::Defaults>& defaults) {
  // With the built-in defaults composed, the report still covers what does not depend on the
  // configuration files.
  if (defaults) {
    print(vendor::doctor(config_failure, *defaults));
  } else if (defaults.error().report() == config_failure.report()) {
    // A home that cannot be found stops both the same way.
    print(config_failure.report());
  } else {
    // Two different failures are both printed, the configuration's first and one newline between
    // the two reports.
    print(config_failure.report() + "\n" + defaults.error().report());
  }
  return {};
}

}  // namespace commands
}  // namespace vesk::cli
