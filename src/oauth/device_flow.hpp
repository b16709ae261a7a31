// The device authorization grant: ask the issuer for a device code, show the
// person the code and where to enter it, and poll the token endpoint until
// they approve. Every pause between polls is a sleep on `delay` under the
// sign-in's cancel token, so Ctrl-C ends the flow at once and tests run it on
// a fake clock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "auth-api/auth_error.hpp"
#include "auth-api/login_ui.hpp"
#include "credentials/vendor_auth.hpp"
#include "oauth/tokens.hpp"

namespace vesk::oauth {

struct DeviceFlow {
  std::string device_code_url;
  // Asked again before every poll (a discovered endpoint may change).
  std::function<std::string()> token_url;
  std::string client_id;
  std::string scope;
  std::string issuer;  // stored as the token set's issuer
  std::chrono::seconds slow_down_step{5};
};

std::expected<credentials::AuthTokens, auth_api::AuthError> run_device_flow(const DeviceFlow& flow,
                                                                            const HttpContext& http,
                                                                            support::Clock& delay,
                                                                            auth_api::LoginUi& ui,
                                                                            const support::CancelToken& cancel);

}  // namespace vesk::oauth
