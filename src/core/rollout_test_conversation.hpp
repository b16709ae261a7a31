// The two-step turn with one tool call that the rollout, metadata and resume
// tests share: events in the order the turn records them.
#pragma once

#include <vector>

#include "core/store_test_util.hpp"

namespace vesk::core::testing {

struct Conversation {
  protocol::SessionId session = session_id("0199d2a3-7b1c-7e4f-9a2b-3c4d5e6f7a8b");
  protocol::TurnId turn = turn_id("0199d2a3-7b20-7000-8000-000000000001");
  protocol::Message prompt = protocol::Message::of_text(protocol::Role::user, "  list the\nsource   files ");
  protocol::Message calls;   // the first reply: text and a tool call
  protocol::Message answer;  // the second reply: text only
  protocol::ToolResult result = tool_result("call_1", "a.cpp\nb.cpp");

  Conversation() {
    calls.role = protocol::Role::assistant;
    calls.content.push_back(protocol::ContentBlock::text("Looking."));
    calls.content.push_back(
        protocol::ContentBlock(tool_call("call_1", "list_dir", {{"path", "src"}, {"depth", 1}})));
    answer = protocol::Message::of_text(protocol::Role::assistant, "Two files: a.cpp and b.cpp.");
  }

  // The history a resumed session must continue with.
  std::vector<protocol::Message> history() const {
    protocol::Message tool{protocol::Role::tool, {protocol::ContentBlock(result)}};
    return {prompt, calls, tool, answer};
  }

  std::vector<protocol::SessionEvent> events() const {
    namespace ev = protocol::events;
    protocol::Usage first{1200, 40, 1000, 0};
    protocol::Usage second{1300, 25, 1200, 5};
    protocol::Usage total = first;
    total += second;
    return {
        ev::SessionStart{"/home/ana/proj", "anthropic", "claude-sonnet", std::nullopt},
        ev::TurnStart{turn, prompt, std::string("on-request")},
        ev::ContextFragment{turn, "environment", "Environment:\n  cwd: /home/ana/proj"},
        ev::ModelRequest{turn, {prompt}, {"list_dir", "read_file"}, protocol::ReasoningEffort::high,
                         std::string("claude-sonnet"), std::nullopt},
        ev::ModelResponse{turn, calls, protocol::StopReason::ToolUse, first},
        ev::ToolCallStart{turn, tool_call("call_1", "list_dir", {{"path", "src"}, {"depth", 1}})},
        ev::Checkpoint{turn, 0, "4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
        ev::ToolCallEnd{turn, result},
        ev::ModelResponse{turn, answer, protocol::StopReason::EndTurn, second},
        ev::TurnEnd{turn, protocol::StopReason::EndTurn, total},
    };
  }
};

}  // namespace vesk::core::testing
