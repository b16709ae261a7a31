// For the benchmarks that time whole `vesk exec` turns against the scripted
// vendor server on loopback: the replies a turn is made of, and a home whose
// configuration names the server, with the environment each run gets.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::bench {

// A reply that calls `bash` with `arguments` (its JSON object) and ends the
// model's step for the tool's result.
inline test_support::ModelReply bash_call_reply(const std::string& arguments) {
  test_support::ModelReply call;
  call.parts = {test_support::tool_call("call_1", "bash", {arguments})};
  call.stop = test_support::ReplyStop::tool_use;
  call.usage = test_support::WireTokens{.input = 1, .output = 1};
  return call;
}

// A reply of text alone, which ends the turn.
inline test_support::ModelReply text_reply(const std::string& text) {
  test_support::ModelReply answer;
  answer.parts = {test_support::text({text})};
  answer.usage = test_support::WireTokens{.input = 1, .output = 1};
  return answer;
}

// Makes `dir`/home a vesk home whose provider is `server` (chat
// completions), and gives the variables a run adds to the environment: that
// home, a HOME of its own under `dir`, and credentials kept in a file.
inline std::vector<std::string> home_for(const std::filesystem::path& dir, const test_support::ScriptedServer& server) {
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "provider = \"bench\"\nmodel = \"bench-model\"\n\n[providers.bench]\n"
                                      << "base_url = \"" << server.base_url() << "/v1\"\n"
                                      << "wire = \"chat_completions\"\n";
  return {"VESK_HOME=" + home.string(), "HOME=" + (dir / "user").string(), "VESK_CREDENTIAL_STORE=file"};
}

}  // namespace vesk::bench
