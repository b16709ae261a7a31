// The scripted vendor server as a program, for interop tests written in other
// languages. It serves Chat Completions at <url>/v1 with the script of the
// editor interop run, prints the base URL as its first line, and once its
// standard input closes prints the body of every chat request it got, one
// JSON string per line, and ends.
//
// `mcp <file> <turns>` scripts the MCP interop run instead: each turn calls
// the example servers' echo, image and environment tools and reads <file>.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

using namespace vesk::test_support;

namespace {

void script_mcp_turns(ScriptedServer& server, const std::string& chat, const std::string& file, int turns) {
  for (int turn = 0; turn < turns; ++turn) {
    ModelReply calls;
    calls.parts = {
        tool_call("call_echo", "local__everything__echo", {R"({"message":"gr\u00fc\u00dfe \u2713 \u65e5\u672c"})"}),
        tool_call("call_image", "local__everything__get-tiny-image", {"{}"}),
        tool_call("call_env", "local__everything__get-env", {"{}"}),
        tool_call("call_file", "local__files__read_text_file", {nlohmann::json{{"path", file}}.dump()}),
    };
    calls.stop = ReplyStop::tool_use;
    server.enqueue_for(chat, chat_completions_stream(calls));
    ModelReply done;
    done.parts = {text({"All four answered."})};
    server.enqueue_for(chat, chat_completions_stream(done));
  }
}

void script_editor_turns(ScriptedServer& server, const std::string& chat) {
  // 1. A write the client is asked to allow, then the answer.
  ModelReply write;
  write.parts = {tool_call("call_1", "write_file", {"{\"path\":\"hello.txt\",", "\"content\":\"hello from the model\\n\"}"})};
  write.stop = ReplyStop::tool_use;
  server.enqueue_for(chat, chat_completions_stream(write));
  ModelReply written;
  written.parts = {text({"I wrote hello.txt."})};
  server.enqueue_for(chat, chat_completions_stream(written));
  // 2. A stream that starts and then stalls until the turn is cancelled.
  server.enqueue_for(chat, ScriptedResponse::sse({sse_event(R"({"id":"c","object":"chat.completion.chunk",)"
                                                            R"("model":"test-model","choices":[{"index":0,)"
                                                            R"("delta":{"content":"Counting..."}}]})")})
                               .framing(Framing::chunked)
                               .stall());
  // 3. The loaded session's next turn.
  ModelReply later;
  later.parts = {text({"Still here."})};
  server.enqueue_for(chat, chat_completions_stream(later));
  // 4. Three sessions whose MCP servers fail to start, one turn each.
  for (int session = 0; session < 3; ++session) {
    ModelReply answer;
    answer.parts = {text({"Here is", " my answer."})};
    server.enqueue_for(chat, chat_completions_stream(answer));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ScriptedServer server;
  const std::string chat = "/v1/chat/completions";
  if (argc == 4 && std::string(argv[1]) == "mcp") {
    script_mcp_turns(server, chat, argv[2], std::stoi(argv[3]));
  } else {
    script_editor_turns(server, chat);
  }

  std::cout << server.base_url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  for (const auto& request : server.requests()) {
    if (request.path == chat) std::cout << nlohmann::json(request.body).dump() << "\n";
  }
  std::cout.flush();
  server.stop();
  return 0;
}
