// A stdio MCP server for end-to-end tests, as the text of a python3 program
// to write beside the test's project and name in a server entry. It speaks
// one JSON document a line each way: it answers `server/discover` as a server
// that does not know it (so vesk uses the older handshake), `initialize` with
// an empty result, `tools/list` with the given tools, `tools/call` with the
// test's own handler, and any other request as an unknown method.
//
//   const std::string program = python_mcp_server({
//       .tools = R"([{"name": "echo", "inputSchema": {"type": "object"}}])",
//       .on_call = R"(reply("echo " + args["text"]))",
//   });
//
// The handler is Python statements, run with `mid` (the request's id),
// `name` (the tool's), `args` (its arguments) and `msg` (the whole request)
// in scope, and these functions: send(obj) writes one message, reply(text)
// answers the call with one text block, fail(text) answers it as a failed
// call (`isError`). Leaving the request unanswered is left to the handler.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::test_support {

struct PythonMcpServer {
  // Python run before anything is read: more imports (json, os, sys and
  // time are there), a pause, a file that tells the test it started.
  std::string start = {};
  // A Python expression: the list `tools/list` answers with.
  std::string tools = "[]";
  // Python statements for `tools/call` (see above); none: the call is
  // answered as an unknown method.
  std::string on_call = {};
  // Python statements run after `tools/list` is answered, in the loop that
  // reads (`break` stops reading the input for good).
  std::string after_list = {};
  // Python run once it stopped reading (its input ended, or `break`).
  std::string at_end = {};
};

// Each line of `code` indented by `spaces`, so a handler can be written at
// the left margin.
inline std::string python_indented(const std::string& code, int spaces) {
  const std::string pad(static_cast<std::size_t>(spaces), ' ');
  std::string out;
  std::size_t from = 0;
  while (from < code.size()) {
    std::size_t end = code.find('\n', from);
    if (end == std::string::npos) end = code.size();
    out += pad + code.substr(from, end - from) + "\n";
    from = end + 1;
  }
  return out;
}

inline std::string python_mcp_server(const PythonMcpServer& server) {
  std::string out = "import json, os, sys, time\n" + server.start + "\n";
  out += R"PY(
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
def unknown(mid):
    send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown"}})
def reply(text):
    send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
def fail(text):
    send({"jsonrpc": "2.0", "id": mid, "result": {"isError": True, "content": [{"type": "text", "text": text}]}})
for line in sys.stdin:
    msg = json.loads(line)
    mid = msg.get("id")
    if mid is None: continue
    method = msg.get("method")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method == "tools/list":
)PY";
  out += "        send({\"jsonrpc\": \"2.0\", \"id\": mid, \"result\": {\"tools\": " + server.tools + "}})\n";
  if (!server.after_list.empty()) out += python_indented(server.after_list, 8);
  if (!server.on_call.empty()) {
    out += "    elif method == \"tools/call\":\n";
    out += "        name = msg[\"params\"][\"name\"]\n";
    out += "        args = msg[\"params\"].get(\"arguments\", {})\n";
    out += python_indented(server.on_call, 8);
  }
  out += "    else:\n        unknown(mid)\n";
  out += server.at_end + "\n";
  return out;
}

}  // namespace vesk::test_support
