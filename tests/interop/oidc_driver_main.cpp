// Drives the zozi sign-in for the interop test against a real OpenID
// provider: `oidc_driver browser|device|refresh <issuer> <home>`. Addresses
// and codes the sign-in shows go to standard output one per line ("OPEN url",
// "CODE user-code address"), so the test can play the person; the result is
// a last line "OK <source> <account>" or "ERROR <message>".
#include <cstdio>
#include <string>

#include "auth-zozi/zozi_auth.hpp"
#include "credentials/env_store.hpp"

namespace {

class LineUi final : public vesk::auth_api::LoginUi {
 public:
  void open_browser(std::string_view url) override { say("OPEN " + std::string(url)); }
  void show_device_code(std::string_view code, std::string_view uri) override {
    say("CODE " + std::string(code) + " " + std::string(uri));
  }
  void notice(std::string_view text) override { say("NOTICE " + std::string(text)); }
  static void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: oidc_driver browser|device|refresh ISSUER HOME\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  auto home = vesk::paths::AbsPath::try_from(argv[3]);
  if (!home) return 2;
  auto auth = vesk::auth_zozi::make_zozi_auth(
      vesk::auth_zozi::ZoziAuthConfig::for_issuer(argv[2]),
      {std::make_shared<vesk::credentials::EnvStore>(), *home, vesk::credentials::Importer{}});
  std::string failure;
  if (mode == "refresh") {
    if (!auth->refresh_after_unauthorized({})) failure = "the refresh failed";
  } else {
    auto done = auth->login(std::make_shared<LineUi>(), {mode == "device"}, {});
    if (!done) failure = done.error().message();
  }
  if (!failure.empty()) {
    LineUi::say("ERROR " + failure);
    return 1;
  }
  const auto shot = auth->snapshot();
  LineUi::say("OK " + shot.source + " " + shot.account.value_or("-"));
  return 0;
}
