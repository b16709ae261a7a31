// The scripted vendor server as a program, for interop tests written in other
// languages. It serves Chat Completions at <url>/v1 with the script of the
// editor interop run, prints the base URL as its first line, and once its
// standard input closes prints the body of every chat request it got, one
// JSON string per line, and ends.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

using namespace vesk::test_support;

int main() {
  ScriptedServer server;
  const std::string chat = "/v1/chat/completions";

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
