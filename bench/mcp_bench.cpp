// The MCP client: a `tools/call` round trip to a small stdio server, alone
// and from eight callers at once; echo calls against the npm example server
// beside the SDK's own client in node; discovery of ten slow servers; and a
// 16 MiB tool result over stdio, streamable HTTP and the older HTTP+SSE
// transport, each in a fresh process of its own so that its peak memory can
// be read.
//
//   bench_mcp [section...]         every figure, or those of the sections named
//   bench_mcp payload <kind> [url] one 16 MiB call (the child of `payloads`)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using namespace vesk;
using nlohmann::ordered_json;
using std::chrono::steady_clock;

// 16 << 20 is 16,777,216 bytes; the parent fails a run unless the child reports exactly this many
// text bytes.
constexpr std::size_t kPayloadBytes = std::size_t{16} << 20;

double us_since(steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(steady_clock::now() - start).count();
}

// CPU time of the whole process, user plus system, in milliseconds; RUSAGE_SELF covers all
// threads, so the eight-caller figure includes every caller thread.
double cpu_ms() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

// Reads the number after `field` in /proc/self/status, in KiB: for "VmRSS:    12345 kB", stoull
// skips the spaces and stops at the next one, giving 12345. Returns 0 when no line starts with the
// field.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// The peak resident size from now on. (The peak of getrusage() would not
// do: it keeps the size of the parent that forked this process before exec.)
std::uint64_t reset_peak_rss() {
  // Writing "5" to clear_refs makes the kernel reset the peak resident size (VmHWM) to the current
  // one; the current VmRSS is returned as the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

// Takes the vector by value so sorting leaves the caller's order alone. Index is floor(q·n) capped
// at n−1: with 20,000 values, q = 0.5 picks index 10,000 and q = 0.99 picks 19,800.
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The first field of /proc/loadavg, the one-minute load average, is printed as text beside each
// figure so busy-machine runs can be told apart.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

plugin::ResolvedMcpServer stdio_entry(std::string name, std::string command, std::vector<std::string> args) {
  return plugin::ResolvedMcpServer{"bench", std::move(name),
                                   plugin::McpTransport{plugin::McpTransport::Stdio{std::move(command), std::move(args), {}}},
                                   "", false};
}

// `--delay-ms` is passed only for a positive delay; the peer program's path comes from the build
// through VESK_MCP_ECHO_PEER.
plugin::ResolvedMcpServer echo_peer(std::string name = "echo", long delay_ms = 0) {
  std::vector<std::string> args;
  if (delay_ms > 0) args = {"--delay-ms", std::to_string(delay_ms)};
  return stdio_entry(std::move(name), VESK_MCP_ECHO_PEER, std::move(args));
}

ordered_json echo_args(std::string_view text) { return {{"text", text}}; }

// Any failed call ends the whole benchmark with exit status 1, so no figure is ever printed from a
// partly failed run.
[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "bench_mcp: {}\n", what);
  std::exit(1);
}

void round_trip() {
  mcp::McpServer server(echo_peer(), mcp::McpOptions{});
  // Listing first means a peer that cannot be started or connected stops the run before any
  // timing.
  if (auto listed = server.list_tools(); !listed) fail(listed.error());
  auto call = [&] {
    auto result = server.call_tool("echo", echo_args("hello, echo ✓"), 10000);
    if (!result) fail(result.error());
  };
  // 2000 untimed warm-up calls come before the measured ones.
  for (int i = 0; i < 2000; ++i) call();

  constexpr int kCalls = 20000;
  std::vector<double> each;
  each.reserve(kCalls);
  const double cpu_before = cpu_ms();
  for (int i = 0; i < kCalls; ++i) {
    const auto start = steady_clock::now();
    call();
    each.push_back(us_since(start));
  }
  // Total CPU in ms over the timed loop; `cpu * 1000 / kCalls` turns it into µs per call.
  const double cpu = cpu_ms() - cpu_before;
  // The limits are only printed beside the figures; nothing here fails when they are exceeded.
  fmt::print("stdio tools/call round trip ({} calls, one caller): median {:7.1f} µs (limit 100), p99 {:7.1f} µs (limit 1000); "
             "client cpu {:.1f} µs/call; load {}\n",
             kCalls, quantile(each, 0.5), quantile(each, 0.99), cpu * 1000 / kCalls, load());

  constexpr int kCallers = 8;
  constexpr int kEach = 10000;
  const double cpu_start = cpu_ms();
  const auto start = steady_clock::now();
  {
    // All eight threads share the one `server`; the jthreads join when this block ends, so the
    // elapsed time below covers all 80,000 calls.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) call();
      });
    }
  }
  // Throughput is total calls over wall seconds: 80,000 calls in 2.0 s prints 40000 calls/s.
  const double seconds = us_since(start) / 1e6;
  fmt::print("stdio tools/call, {} callers at once ({} calls): {:8.0f} calls/s (at least 20000); client cpu {:.1f} µs/call; "
             "load {}\n",
             kCallers, kCallers * kEach, kCallers * kEach / seconds, (cpu_ms() - cpu_start) * 1000 / (kCallers * kEach),
             load());
}

// Splits PATH at colons and returns the first directory whose `program` is executable. The last
// segment has no colon: substr with npos takes the rest, then the loop breaks.
std::optional<std::filesystem::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Everything the child printed on its standard output.
std::string output_of(const support::ProcessSpec& spec) {
  auto child = support::ChildProcess::spawn(spec);
  if (!child) fail(child.error().message);
  support::PipeEnd out = child->take_stdout();
  std::string text;
  char chunk[4096];
  // Reads until end of file (read returns 0), retrying on EINTR and stopping on any other error
  // with what was read so far; the child's exit status is not looked at.
  for (ssize_t n; (n = ::read(out.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  (void)child->wait();
  return text;
}

void against_node() {
  const std::filesystem::path dir = VESK_INTEROP_NODE_DIR;
  const std::filesystem::path everything = dir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::filesystem::path sdk = dir / "node_modules/@modelcontextprotocol/sdk/package.json";
  auto node = on_path("node");
  // The comparison is skipped, not failed, when node is not on PATH, the build gave no directory,
  // or either npm package is missing.
  if (!node || dir.empty() || !std::filesystem::exists(everything) || !std::filesystem::exists(sdk)) {
    fmt::print("npm example server: skipped, it needs node and the interop packages (run `npm ci` in {})\n",
               dir.empty() ? std::string("tests/interop's build directory") : dir.string());
    return;
  }
  constexpr int kCalls = 1000;
  const std::string message = "grüße ✓ 日本";
  // The example server runs under node as `index.js stdio`, over the same stdio transport as the
  // echo peer.
  mcp::McpServer server(stdio_entry("everything", node->string(), {everything.string(), "stdio"}), mcp::McpOptions{});
  if (auto listed = server.list_tools(); !listed) fail(listed.error());
  auto call = [&] {
    auto result = server.call_tool("echo", ordered_json{{"message", message}}, 10000);
    if (!result) fail(result.error());
    // The echoed result must still contain the non-ASCII text, so an encoding loss anywhere on the
    // way fails the run.
    if ((*result)->dump().find("grüße") == std::string::npos) fail("the echo lost its text");
  };
  for (int i = 0; i < 20; ++i) call();
  std::vector<double> each;
  const auto start = steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto t = steady_clock::now();
    call();
    each.push_back(us_since(t));
  }
  // Total wall time of the timed loop, in ms, set beside the node client's `total_ms`.
  const double ours_ms = us_since(start) / 1000;

  support::ProcessSpec spec;
  // The node script gets the call count and runs in the interop directory; its standard output
  // must be one JSON object whose `total_ms`, `median_us` and `p99_us` keys are read, each
  // defaulting to 0 when absent.
  spec.argv = {node->string(), (dir / "mcp_echo_bench.mjs").string(), std::to_string(kCalls)};
  spec.cwd = dir;
  spec.stderr_mode = support::Stdio::inherit;
  // With exceptions off, bad JSON gives a discarded value instead of throwing, and it is caught
  // just below.
  auto theirs = ordered_json::parse(output_of(spec), nullptr, false);
  if (theirs.is_discarded() || !theirs.is_object()) fail("the node client printed no figures");
  fmt::print("npm example server, {} echo calls: vesk {:7.1f} ms (median {:6.1f} µs, p99 {:6.1f} µs); "
             "SDK client in node {:7.1f} ms (median {:6.1f} µs, p99 {:6.1f} µs); load {}\n",
             kCalls, ours_ms, quantile(each, 0.5), quantile(each, 0.99), theirs.value("total_ms", 0.0),
             theirs.value("median_us", 0.0), theirs.value("p99_us", 0.0), load());
}

// Ten peers each hold back their first answer by 300 ms; the printed limit of 350 ms can be met
// only if those waits overlap.
void discovery() {
  constexpr int kServers = 10;
  constexpr long kDelayMs = 300;
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    // Fresh servers every run, because the echo peer delays only its first answer; a reused peer
    // would answer at once.
    std::vector<std::shared_ptr<mcp::McpServer>> servers;
    for (int i = 0; i < kServers; ++i) {
      servers.push_back(std::make_shared<mcp::McpServer>(echo_peer(fmt::format("slow{}", i), kDelayMs), mcp::McpOptions{}));
    }
    mcp::McpTools tools(servers, mcp::McpOptions{});
    const auto start = steady_clock::now();
    auto listed = tools.tools(plugin_api::ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()));
    runs.push_back(us_since(start) / 1000);
    // Each echo peer offers `echo` and `blob`, so ten servers must yield exactly 20 tools.
    if (listed.size() != 2 * kServers) fail(fmt::format("discovery listed {} tools", listed.size()));
  }
  fmt::print("discovery of {} servers answering after {} ms: median {:6.1f} ms, worst {:6.1f} ms of {} runs (limit 350); "
             "load {}\n",
             kServers, kDelayMs, quantile(runs, 0.5), *std::max_element(runs.begin(), runs.end()), runs.size(), load());
}

// ---- a 16 MiB tool result --------------------------------------------------

std::string rpc_reply(std::uint64_t id, const ordered_json& result) {
  // No newline is appended here, unlike the echo peer's lines; the scripted HTTP server carries
  // bodies whole.
  return ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

std::string blob_text() {
  std::string text(kPayloadBytes, 'x');
  // Letters cycle through the alphabet by absolute index, and every 64th byte is a newline:
  // text[0] is 'a', text[62] is 'k', text[63] is '\n', text[64] is 'm'.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
  return text;
}

// The answer to one request of the client, as the echo peer gives it. The
// blob's result is dumped once beforehand: the server's own cost is not what
// is measured.
std::string answer_for(const ordered_json& request, const std::string& blob_result) {
  // `id` must be an unsigned number here; get throws otherwise, so only requests that carry an id
  // may be passed in.
  const std::uint64_t id = request["id"].get<std::uint64_t>();
  const std::string method = request.value("method", "");
  if (method == "server/discover") return rpc_reply(id, {{"supportedVersions", {"2026-07-28"}}});
  if (method == "tools/list") {
    return rpc_reply(id, {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                                     {{"name", "blob"}, {"inputSchema", {{"type", "object"}}}}}}});
  }
  // The pre-dumped 16 MiB result is spliced into the envelope by formatting instead of being
  // parsed and dumped again; every other tools/call is answered as an echo of `arguments.text`.
  if (request["params"].value("name", "") == "blob") {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, blob_result);
  }
  return rpc_reply(id, {{"content", {{{"type", "text"}, {"text", request["params"]["arguments"].value("text", "")}}}}});
}

std::string blob_result() { return ordered_json{{"content", {{{"type", "text"}, {"text", blob_text()}}}}}.dump(); }

// The blob's answer is made before the run and handed over whole: the
// server's own cost is not what is measured.
void serve_streamable(test_support::ScriptedServer& http, const std::string& blob_result, bool as_events) {
  // The blob answer is built once before the run and stored under `ready`, which every queued
  // handler shares through the shared pointer.
  constexpr std::uint64_t kBlobId = 4;  // after the handshake, the listing and an echo
  std::string blob = answer_for({{"id", kBlobId}, {"method", "tools/call"}, {"params", {{"name", "blob"}}}}, blob_result);
  auto ready = std::make_shared<std::string>(as_events ? test_support::sse_event(blob) : std::move(blob));
  // With `as_events`, each body is already framed as an event and sent as text/event-stream;
  // otherwise it goes out as a plain JSON body.
  auto respond = [&blob_result, as_events, ready](std::string body) {
    if (as_events) {
      return test_support::ScriptedResponse::status(200, std::move(body), "text/event-stream");
    }
    return test_support::ScriptedResponse::status(200, std::move(body));
  };
  for (int i = 0; i < 8; ++i) {
    http.enqueue([&blob_result, as_events, ready, respond](const test_support::RecordedRequest& request) {
      auto message = ordered_json::parse(request.body);
      // Messages without an id, which are notifications, get 202 with an empty body.
      if (!message.contains("id")) return test_support::ScriptedResponse::status(202, "");
      // The blob request takes the prepared string out of `ready` by move, so its 16 MiB is not
      // copied at answer time.
      if (message["id"] == kBlobId) return respond(std::move(*ready));
      std::string body = answer_for(message, blob_result);
      return respond(as_events ? test_support::sse_event(body) : std::move(body));
    });
  }
}

// The standing stream answers the client's requests in order, each once it
// was posted: ids 1 to 4 are the handshake, the listing, an echo and the blob.
void serve_legacy(test_support::ScriptedServer& http, const std::string& blob_result) {
  // The standing GET stream opens with an `endpoint` event naming /messages, where the client then
  // posts its requests.
  auto stream = test_support::ScriptedResponse::sse({test_support::sse_event("/messages", "endpoint")});
  stream.framing(test_support::Framing::close);  // no chunk to build around the blob
  const ordered_json requests[] = {
      {{"id", 1}, {"method", "server/discover"}},
      {{"id", 2}, {"method", "tools/list"}},
      {{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", {{"text", "warm"}}}}}},
      {{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "blob"}}}},
  };
  // `posted` counts requests the server has seen, starting at 1 for the GET: the answer to id 1
  // waits for 2 requests, the one for id 4 (the blob) for 5.
  std::size_t posted = 1;  // the stream's own GET
  for (const auto& request : requests) {
    stream.await_requests(++posted).send(test_support::sse_event(answer_for(request, blob_result)));
  }
  // After the last answer the stream is left open instead of ending.
  stream.stall();
  http.enqueue_for("/sse", std::move(stream));
  // Each of the four posts is answered 202 with an empty body; the real replies travel over the
  // /sse stream.
  for (int i = 0; i < 4; ++i) http.enqueue_for("/messages", test_support::ScriptedResponse::status(202, ""));
}

// In the child: connect, one small call, then the blob, and print
// "<ms> <cpu ms> <rss before KiB> <peak during the call KiB> <text bytes>".
int payload_child(const std::string& kind, const std::string& url) {
  plugin::ResolvedMcpServer entry = echo_peer();
  // Without a kind of "http" or "sse", the entry keeps the echo peer's stdio transport and the URL
  // is ignored.
  if (kind == "http") entry.transport = plugin::McpTransport{plugin::McpTransport::Http{url, {}}};
  if (kind == "sse") entry.transport = plugin::McpTransport{plugin::McpTransport::Sse{url, {}}};
  mcp::McpServer server(std::move(entry), mcp::McpOptions{});
  if (auto listed = server.list_tools(); !listed) fail(listed.error());
  // One small call first, so connection setup and warm-up are not part of the blob's time or
  // memory.
  if (auto warm = server.call_tool("echo", echo_args("warm"), 10000); !warm) fail(warm.error());
  // Resetting the peak just before the blob makes VmHWM afterwards show only what this one call
  // added over `before`.
  const std::uint64_t before = reset_peak_rss();
  const double cpu_before = cpu_ms();
  const auto start = steady_clock::now();
  // `bytes` sizes the answer only for the stdio peer; the scripted HTTP servers ignore the
  // arguments and send their prepared 16 MiB.
  auto result = server.call_tool("blob", ordered_json{{"bytes", kPayloadBytes}}, 60000);
  const double ms = us_since(start) / 1000;
  const double cpu = cpu_ms() - cpu_before;
  // The peak is read straight after the call, before the result is checked or touched.
  const std::uint64_t peak = status_kib("VmHWM:");
  if (!result) fail(result.error());
  const auto& text = (**result)["content"][0]["text"].get_ref<const std::string&>();
  // Five numbers on one line, in the order `payload` reads them back.
  fmt::print("{} {} {} {} {}\n", ms, cpu, before, peak, text.size());
  return 0;
}

// Runs the child three times; `serve` readies a server for each run and
// gives its URL.
void payload(const std::string& kind, std::string_view label, const std::function<std::string()>& serve) {
  std::vector<double> rates;
  std::vector<double> growths;
  double cpu_total = 0;
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    support::ProcessSpec spec;
    // /proc/self/exe starts this same binary in payload mode. serve() runs before each spawn, so
    // every run gets a fresh server; for stdio it gives an empty URL.
    spec.argv = {"/proc/self/exe", "payload", kind, serve()};
    spec.stderr_mode = support::Stdio::inherit;
    std::istringstream line(output_of(spec));
    double ms = 0, cpu = 0;
    std::uint64_t before = 0, peak = 0, bytes = 0;
    if (!(line >> ms >> cpu >> before >> peak >> bytes)) fail(fmt::format("the {} child printed no figures", kind));
    if (bytes != kPayloadBytes) fail(fmt::format("the {} child got {} bytes", kind, bytes));
    // Rate in decimal MB/s: 16,777,216 bytes is 16.78 MB, so 120 ms gives about 139.8 MB/s.
    rates.push_back(static_cast<double>(kPayloadBytes) / 1e6 / (ms / 1000));
    // Growth in MiB from KiB, floored at 0: a peak of 90,000 KiB over a baseline of 40,000 KiB is
    // +48.8 MiB.
    growths.push_back(static_cast<double>(peak > before ? peak - before : 0) / 1024);
    cpu_total += cpu;
  }
  // Rate and growth are medians of the three runs; client CPU is their mean.
  fmt::print("16 MiB tool result over {:<30}: {:7.1f} MB/s (at least 100), peak RSS +{:5.1f} MiB over the baseline "
             "(limit 64); client cpu {:.1f} ms; medians of {}; load {}\n",
             label, quantile(rates, 0.5), quantile(growths, 0.5), cpu_total / kRuns, kRuns, load());
}

// Each server's 16 MiB text is built here, in this process, so that the
// child's memory holds only what its client needs.
void payloads() {
  payload("stdio", "stdio", [] { return std::string(); });
  // The blob's result is dumped once here and shared by all three HTTP runs.
  const std::string blob = blob_result();
  // The server lives outside the lambdas so it outlasts serve() and the child's whole run;
  // assigning the next one destroys the previous run's server.
  std::unique_ptr<test_support::ScriptedServer> http;
  for (bool as_events : {false, true}) {
    payload("http", as_events ? "streamable HTTP (event stream)" : "streamable HTTP (JSON body)", [&] {
      http = std::make_unique<test_support::ScriptedServer>();
      serve_streamable(*http, blob, as_events);
      return http->base_url() + "/mcp";
    });
  }
  payload("sse", "HTTP+SSE", [&] {
    http = std::make_unique<test_support::ScriptedServer>();
    serve_legacy(*http, blob);
    return http->base_url() + "/sse";
  });
}

}  // namespace

int main(int argc, char** argv) {
  // `payload <kind> [url]` is the child mode started by `payload`; the URL defaults to empty.
  if (argc >= 3 && std::string_view(argv[1]) == "payload") return payload_child(argv[2], argc >= 4 ? argv[3] : "");
  // Naming sections runs those alone: round_trip, node, discovery, payloads.
  auto wanted = [&](std::string_view section) {
    // No arguments runs every section; a name that matches no section simply selects nothing.
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (section == argv[i]) return true;
    }
    return false;
  };
  if (wanted("round_trip")) round_trip();
  if (wanted("node")) against_node();
  if (wanted("discovery")) discovery();
  if (wanted("payloads")) payloads();
  return 0;
}
