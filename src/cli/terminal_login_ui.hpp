// TerminalLoginUi: the sign-in interface of the commands that run on a
// terminal (`vesk login`, the first-run dialogue): addresses, device codes and
// notices go to standard output, and the browser is opened for the person.
// A caller makes one per sign-in and hands it over as a shared LoginUi.
#pragma once

#include <string_view>

#include "auth-api/login_ui.hpp"

namespace vesk::cli {

class TerminalLoginUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view url) override;
  void show_device_code(std::string_view user_code, std::string_view verification_url) override;
  void notice(std::string_view text) override;
};

}  // namespace vesk::cli
