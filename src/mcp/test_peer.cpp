/*
 * Writes a small python3 program into a directory and builds a stdio server entry that runs it
 * there with a mode word; received_lines reads back what that program logged. The program keeps
 * two files relative to its working directory: `starts`, a counter it bumps on each launch, and
 * `received`, to which it appends every raw line before parsing it. The counter is what lets
 * "hang_once" and "exit" act one way on the first launch and another way after. Nothing here
 * clears those files, so they pile up across launches and across calls made with the same
 * directory.
 */
#include "mcp/test_peer.hpp"

#include <fstream>
#include <sstream>

namespace vesk::mcp::testing {

namespace {

// Messages without an id are logged but never answered. The `tools/list` answer is preceded by a
// notification and by a reply whose id is the string form of the request's id; the real list then
// mixes well-formed tools with a bare number, a numeric name and a null schema. For `tools/call`,
// "hold" keeps its id unanswered until a "release" call answers every held id. "slow" sleeps and
// then falls through to the default echo, which returns the `text` argument, an image block and a
// bare number.
constexpr const char* kPeer = R"PY(
import json, os, sys, time
mode = sys.argv[1]
starts = int(open("starts").read()) if os.path.exists("starts") else 0
open("starts", "w").write(str(starts + 1))
if mode == "hang_once": mode = "hang" if starts == 0 else "legacy"
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
held = []
for line in sys.stdin:
    with open("received", "a") as f: f.write(line)
    msg = json.loads(line)
    method, mid = msg.get("method"), msg.get("id")
    if mid is None or mode == "hang": continue
    if method == "server/discover":
        if mode == "modern": send({"jsonrpc": "2.0", "id": mid, "result": {"supportedVersions": ["2025-06-18", "2026-07-28"]}})
        elif mode in ("legacy", "deaf", "listless"): send({"jsonrpc": "2.0", "id": mid, "result": {"supportedVersions": ["2025-06-18"]}})
        elif mode == "unknown": send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no such method"}})
        elif mode == "exit" and starts == 0: sys.exit(0)
        elif mode == "exit": send({"jsonrpc": "2.0", "id": mid, "result": {}})
        elif mode == "old": send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32050, "message": "old", "data": {"supported": ["2024-11-05"]}}})
        elif mode == "refuse": send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32050, "message": "go away"}})
        elif mode == "silent": pass
        elif mode == "none": send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method == "initialize":
        if mode == "deaf": continue
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-06-18"}})
    elif method == "tools/list":
        if mode == "listless": continue
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": str(mid), "result": {}})
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [
            {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
            {"name": "bare"}, 5, {"name": 7}, {"name": "nulls", "description": "", "inputSchema": None}]}})
    elif method == "tools/call":
        args = msg["params"]["arguments"]
        name = msg["params"]["name"]
        if name == "slow": time.sleep(30)
        if name == "hold":
            held.append(mid); continue
        if name == "release":
            for h in held: send({"jsonrpc": "2.0", "id": h, "result": {"content": [{"type": "text", "text": "held"}]}})
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "released"}]}})
            continue
        if name == "env":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": os.environ.get(args["name"], "<unset>")}]}})
            continue
        if name == "fail":
            send({"jsonrpc": "2.0", "id": mid, "result": {"isError": True, "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}})
            continue
        if name == "more":
            send({"jsonrpc": "2.0", "id": mid, "result": {"resultType": "input_required"}})
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": args.get("text", "")}, {"type": "image", "data": "x"}, 3]}})
)PY";

}  // namespace

plugin::ResolvedMcpServer scripted_peer(const std::filesystem::path& dir, const std::string& mode, std::string name) {
  // Rewritten on every call, so a stale script never survives; the `starts` and `received` files
  // are left as they are.
  std::ofstream(dir / "peer.py") << kPeer;
  plugin::ResolvedMcpServer server;
  server.plugin = "local";
  server.name = std::move(name);
  // The system's interpreter starts fastest; wrappers around it add seconds.
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The script path and the mode are the program's two arguments, and the mode reaches the script
  // as `sys.argv[1]`.
  server.transport.kind = plugin::McpTransport::Stdio{python, {(dir / "peer.py").string(), mode}, {}};
  server.root = dir.string();
  return server;
}

// A missing `received` file opens as a failed stream, so the loop never runs and the result is
// empty; each line comes back without its newline.
std::vector<std::string> received_lines(const std::filesystem::path& dir) {
  std::ifstream in(dir / "received");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vesk::mcp::testing
