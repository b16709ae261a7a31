// Shared by the credential and sign-in tests: a temporary home, a scripted
// OAuth and MCP peer on loopback, and ServerAuth instances pointed at it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mcp/credentials.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::mcp::auth::testing {

namespace fs = std::filesystem;

class AuthRig {
 public:
  AuthRig() = default;
  // The scripted server is stopped in the body, before any member, tmp_ included, is destroyed.
  ~AuthRig() { server.stop(); }
  AuthRig(const AuthRig&) = delete;
  AuthRig& operator=(const AuthRig&) = delete;

  // The temporary directory serves as the home; auth_home() places mcp/ and clients.json below it.
  paths::AbsPath home() const { return paths::AbsPath::from_bytes(root_.native()).value(); }
  AuthHome auth_home() const { return AuthHome::of(home()); }
  std::string url(std::string_view path = "/mcp") const { return server.base_url() + std::string(path); }

  // An empty server_url means the scripted server's /mcp. A null clock lets ServerAuth::create
  // fall back to the system clock. A failed create throws from value(), which fails the test.
  std::shared_ptr<ServerAuth> make(std::string name = "tools", std::string server_url = {},
                                   std::shared_ptr<support::Clock> clock = nullptr) const {
    if (server_url.empty()) server_url = url();
    ServerAuth::Options options;
    options.clock = std::move(clock);
    return ServerAuth::create(auth_home(), std::move(name), std::move(server_url), std::move(options)).value();
  }

  fs::path mcp_dir() const { return root_ / "mcp"; }
  // The path the tests read a server's token document from: mcp/auth.<store name>.json.
  fs::path document(const ServerAuth& auth) const { return mcp_dir() / ("auth." + auth.store() + ".json"); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Gives the permission bits only, with the file type masked off, and 0 when stat fails, so a
  // missing file reads as mode 0.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Mutable, so it can still be driven through a const rig.
  mutable test_support::ScriptedServer server;

 private:
  // Declared before root_, which is initialised from it; members are initialised in declaration
  // order.
  test_support::TempDir tmp_{"vesk-mcp-auth"};
  fs::path root_ = tmp_.path();
};

}  // namespace vesk::mcp::auth::testing
