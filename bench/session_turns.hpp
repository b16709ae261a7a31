// A working session's turns as transcript events, and a home and project to
// store them in, for the benchmarks that need a large stored session.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths/abs_path.hpp"
#include "protocol/session.hpp"

namespace vesk::bench {

// One turn of a working session: a prompt, a request with the conversation so
// far, a reply calling a tool, the call, its output, the answer and the end.
// Without the request, loading the session rebuilds its history from every
// turn instead of taking the last request's copy.
inline std::vector<vesk::protocol::SessionEvent> turn_events(int n, std::size_t output_bytes, bool with_request = true) {
  const auto turn = vesk::protocol::TurnId::new_v7();
  protocol::Message prompt = protocol::Message::of_text(protocol::Role::user, fmt::format("please look at file {} and fix the bug", n));
  protocol::Message reply{protocol::Role::assistant, {}};
  reply.content.push_back(vesk::protocol::ContentBlock::text("Reading the file first."));
  vesk::protocol::ToolCall call;
  call.id = vesk::protocol::ToolCallId(fmt::format("call_{}", n));
  call.name = "read_file";
  call.arguments = vesk::support::JsonValue(nlohmann::ordered_json{{"path", fmt::format("src/file{}.cpp", n)}});
  reply.content.emplace_back(call);
  vesk::protocol::ToolResult result;
  result.id = call.id;
  result.content.push_back(vesk::protocol::ContentBlock::text(std::string(output_bytes, 'x')));
  std::vector<vesk::protocol::SessionEvent> events = {
      protocol::events::TurnStart{turn, prompt, std::string("on-request")},
      protocol::events::ModelRequest{turn, {prompt}, {"read_file", "edit", "bash"}, std::nullopt, std::string("model-a"),
                                     std::nullopt},
      protocol::events::ModelResponse{turn, reply, vesk::protocol::StopReason::ToolUse, {1000, 50, 800, 0}},
      protocol::events::ToolCallStart{turn, call},
      protocol::events::ToolCallEnd{turn, result},
      protocol::events::ModelResponse{turn, protocol::Message::of_text(protocol::Role::assistant, "Fixed."), {}, {1100, 10, 1000, 0}},
      protocol::events::TurnEnd{turn, {}, {2100, 60, 1800, 0}},
  };
  if (!with_request) events.erase(events.begin() + 1);
  return events;
}

// A new temporary directory holding a home whose configuration declares a
// chat-completions provider at `base_url`, and a project (a git work tree)
// beside it.
struct BenchProject {
  std::filesystem::path dir;
  paths::AbsPath home;
  paths::AbsPath cwd;
};

inline BenchProject bench_project(const std::string& name, const std::string& base_url) {
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "project" / ".git");
  std::ofstream(dir / "home" / "config.toml") << "provider = \"x\"\nmodel = \"m\"\n\n[providers.x]\nbase_url = \""
                                              << base_url << "/v1\"\nwire = \"chat_completions\"\n";
  return {dir, *paths::AbsPath::from_bytes((dir / "home").string()),
          *paths::AbsPath::from_bytes((dir / "project").string())};
}

}  // namespace vesk::bench
