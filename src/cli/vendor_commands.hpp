// The commands that act on one vendor of the composition — `login`, `logout`,
// `models` — and `doctor`, the report of what a run resolved. Each gives its
// report as text; the handlers in commands.hpp print it on standard output,
// and nothing is printed when a command fails.
#pragma once

#include "support/cancel_token.hpp"

#include <memory>
#include <string>

#include "auth-api/login_ui.hpp"
#include "cli/cli.hpp"
#include "cli/composed.hpp"
#include "cli/error.hpp"
#include "config/config.hpp"

namespace vesk::cli::vendor {

// Signs in to the named sign-in, showing the person what it needs through `ui`.
Result<std::string> login(const LoginArgs& args, const Composed& composed, std::shared_ptr<auth_api::LoginUi> ui,
                          support::CancelToken cancel = {});

// Removes what vesk stores for the named sign-in.
Result<std::string> logout(const VendorArgs& args, const Composed& composed);

// The models the route's provider can serve, one block per model. A listing
// that fails is the command's failure; only an empty list says that the
// provider publishes none.
Result<std::string> models(const VendorArgs& args, const Composed& composed);

// Workspace, home, model selection, a sandbox that cannot be set up,
// configuration layers and every route's credential status. Never fails: what
// is missing is part of the report.
std::string doctor(const config::Config& config, const Composed& composed);

// The built-in configuration of a workspace, composed: what the doctor still
// has to go by when the configuration files cannot be read.
struct Defaults {
  config::Config config;
  Composed composed;
};

// The report when the configuration cannot be read: `config_failure` as the
// entry prints errors, then what does not depend on the configuration (the
// selection and the layers are unknown; the providers are the built-in ones).
std::string doctor(const Error& config_failure, const Defaults& defaults);

}  // namespace vesk::cli::vendor
