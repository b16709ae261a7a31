// A remote MCP server's sign-in as the end-to-end tests script it: the OAuth
// answers of a scripted server that stands for both the MCP server (at
// /mcp) and its authorization server, and a browser that is a script
// following the authorization address straight back to vesk's listener.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_server.hpp"

namespace vesk::e2e {

// One sign-in's worth of answers: the challenge at /mcp, both metadata
// documents, a client registration and a token response with `access_token`.
inline void script_sign_in(test_support::ScriptedServer& server, const std::string& access_token) {
  using test_support::ScriptedResponse;
  const std::string base = server.base_url();
  server.enqueue_for("/mcp", ScriptedResponse::status(401, "").header("WWW-Authenticate", "Bearer"));
  server.enqueue_for("/.well-known/oauth-protected-resource/mcp",
                     ScriptedResponse::status(200, nlohmann::json{{"resource", base + "/mcp"},
                                                                  {"authorization_servers", {base}}}
                                                       .dump()));
  server.enqueue_for("/.well-known/oauth-authorization-server",
                     ScriptedResponse::status(200, nlohmann::json{{"authorization_endpoint", base + "/authorize"},
                                                                  {"token_endpoint", base + "/token"},
                                                                  {"registration_endpoint", base + "/register"}}
                                                       .dump()));
  server.enqueue_for("/register", ScriptedResponse::status(201, R"({"client_id":"c1"})"));
  server.enqueue_for("/token", ScriptedResponse::status(200, nlohmann::json{{"access_token", access_token},
                                                                            {"refresh_token", "refresh-2b8d41"},
                                                                            {"expires_in", 600}}
                                                                 .dump()));
}

// The browser: takes redirect_uri and state from the address it is given and
// goes straight back to the listener, as an authorization server would.
inline void write_redirecting_browser(const std::filesystem::path& path) {
  std::ofstream(path) << "#!/bin/bash\n"
                         "q=${1#*\\?}\n"
                         "param() { printf '%s\\n' \"$q\" | tr '&' '\\n' | sed -n \"s/^$1=//p\"; }\n"
                         "port=$(param redirect_uri | sed 's/.*%3A\\([0-9]*\\)%2F.*/\\1/')\n"
                         "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                         "printf 'GET /callback?code=the-code&state=%s HTTP/1.0\\r\\n\\r\\n' \"$(param state)\" >&3\n"
                         "cat <&3 >/dev/null\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace vesk::e2e
