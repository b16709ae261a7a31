// The scripted vendor's two replies that most end-to-end runs need, in the
// chat completions format: the model calls one tool, or it says something
// and ends its turn.
#pragma once

#include <string>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::e2e {

inline test_support::ScriptedResponse calling(const std::string& id, const std::string& name,
                                              const std::string& args) {
  test_support::ModelReply reply;
  reply.parts = {test_support::tool_call(id, name, {args})};
  reply.usage = test_support::WireTokens{.input = 10, .output = 5};
  reply.stop = test_support::ReplyStop::tool_use;
  return test_support::chat_completions_stream(reply);
}

inline test_support::ScriptedResponse saying(const std::string& words) {
  test_support::ModelReply reply;
  reply.parts = {test_support::text({words})};
  reply.usage = test_support::WireTokens{.input = 10, .output = 5};
  return test_support::chat_completions_stream(reply);
}

}  // namespace vesk::e2e
