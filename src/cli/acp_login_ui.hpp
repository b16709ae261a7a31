// AcpLoginUi: the sign-in interface of the editor server. Standard output
// carries the protocol there, so addresses, device codes and notices go to
// standard error; the browser is still opened for the person.
#pragma once

#include <string_view>

#include "auth-api/login_ui.hpp"

namespace vesk::cli {

class AcpLoginUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view url) override;
  void show_device_code(std::string_view user_code, std::string_view verification_url) override;
  void notice(std::string_view text) override;
};

}  // namespace vesk::cli
