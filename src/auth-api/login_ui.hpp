// LoginUi: how a vendor sign-in reaches the person while it runs — a browser
// to open, a device code to show, a notice. The terminal and the editor
// server each implement it; a sign-in shows nothing except through it.
#pragma once

#include <string_view>

namespace vesk::auth_api {

class LoginUi {
 public:
  virtual ~LoginUi() = default;
  virtual void open_browser(std::string_view url) = 0;
  virtual void show_device_code(std::string_view user_code, std::string_view verification_url) = 0;
  virtual void notice(std::string_view text) = 0;
};

// What the person asked of a sign-in.
struct LoginOptions {
  bool device_code = false;  // use the device-code flow rather than a browser redirect
};

}  // namespace vesk::auth_api
