// A small MCP server on stdin and stdout for the MCP benchmarks: it speaks
// both handshakes and offers two tools, `echo` (gives back its `text`) and
// `blob` (a text of `bytes` bytes, in lines of 64). It costs the client as
// little time as it can: whole lines in, one write per answer out.
//
//   mcp_echo_peer [--delay-ms N]   N: how long the first answer waits
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::json;

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reply(const json& id, const json& result) {
  std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
  line.push_back('\n');
  return line;
}

// Written by hand from a ready line pattern, and a piece at a time, so that
// the client reads while the rest is made: the peer's own cost is not what
// is measured.
bool send_blob(const json& id, std::size_t bytes) {
  static const std::string pattern = [] {
    std::string line;
    for (int i = 0; i < 63; ++i) line.push_back(static_cast<char>('a' + i % 26));
    return line + "\\n";
  }();
  std::string piece = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")";
  constexpr std::size_t kPieceLines = 4096;
  std::size_t done = 0;
  while (done + 64 <= bytes) {
    for (std::size_t i = 0; i < kPieceLines && done + 64 <= bytes; ++i, done += 64) piece += pattern;
    if (!write_all(piece)) return false;
    piece.clear();
  }
  piece.append(pattern, 0, bytes - done);  // letters only: less than a line is left
  piece += "\"}]}}\n";
  return write_all(piece);
}

json tool_list() {
  json object_schema = {{"type", "object"}};
  return {{"tools",
           {{{"name", "echo"}, {"description", "Gives back its text."}, {"inputSchema", object_schema}},
            {{"name", "blob"}, {"description", "A text of the given size."}, {"inputSchema", object_schema}}}}};
}

bool is_blob_call(const json& message) {
  if (message.value("method", "") != "tools/call" || !message.contains("params")) return false;
  const json& params = message["params"];
  return params.is_object() && params.value("name", "") == "blob" && params.contains("arguments") &&
         params["arguments"].is_object();
}

std::string answer(const json& message) {
  const json& id = message["id"];
  const std::string method = message.value("method", "");
  if (method == "server/discover") return reply(id, {{"supportedVersions", {"2026-07-28", "2025-06-18"}}});
  if (method == "initialize") {
    return reply(id, {{"protocolVersion", "2025-06-18"},
                      {"capabilities", {{"tools", json::object()}}},
                      {"serverInfo", {{"name", "echo-peer"}, {"version", "1"}}}});
  }
  if (method == "tools/list") return reply(id, tool_list());
  if (method == "tools/call") {
    const json& params = message["params"];
    const json& args = params.contains("arguments") ? params["arguments"] : json::object();
    json text = args.contains("text") ? args["text"] : json("");
    return reply(id, {{"content", {{{"type", "text"}, {"text", text}}}}});
  }
  std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no such method"}}}}.dump();
  line.push_back('\n');
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  long delay_ms = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--delay-ms") == 0) delay_ms = std::atol(argv[i + 1]);
  }
  std::string buffer;
  std::string out;
  char chunk[65536];
  bool first = true;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    out.clear();
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      json message = json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.is_object() || !message.contains("id")) continue;
      if (first && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      first = false;
      if (is_blob_call(message)) {
        if (!write_all(out) || !send_blob(message["id"], message["params"]["arguments"].value("bytes", std::size_t{0}))) return 1;
        out.clear();
        continue;
      }
      out += answer(message);
    }
    buffer.erase(0, start);
    if (!out.empty() && !write_all(out)) return 1;
  }
}
