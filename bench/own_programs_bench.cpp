// What confinement costs the programs vesk starts on its own: a hook run
// (`true`, as a PreToolUse hook before every tool call would be) and a stdio
// MCP server's start to its handshake answer, each as a project's program
// started unconfined (how every one started before: the figure "before") and
// inside the sandbox ("after"), beside a confined `true` through the bash
// tool, which a hook before every call must not exceed. Runs interleaved, so
// that the machine's load falls on all alike; medians.
//
// This program answers `__vesk-sandbox` itself, as vesk would.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hooks/hook_process.hpp"
#include "mcp/server.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/own_programs.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/bash.hpp"

namespace {

using namespace vesk;
using std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "bench_own_programs: {}\n", what);
  std::exit(1);
}

double ms_of(const std::function<void()>& run) {
  const auto start = steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

plugin::ResolvedHook true_hook(const std::filesystem::path& root) {
  auto at = paths::AbsPath::try_from(root.string());
  if (!at) fail("no absolute working directory");
  plugin::ResolvedHook hook{"bench",     plugin::HookEvent::of(plugin::HookEvent::Kind::PreToolUse), "true", "", *at,
                            std::nullopt};
  hook.from_project = true;
  return hook;
}

plugin::ResolvedMcpServer echo_server(const std::filesystem::path& root) {
  plugin::ResolvedMcpServer entry{"bench", "echo",
                                  plugin::McpTransport{plugin::McpTransport::Stdio{VESK_MCP_ECHO_PEER, {}, {}}},
                                  root.string(), false};
  entry.from_project = true;
  return entry;
}

// A Python script of about `bytes` handed to `python3 -c`, of the kinds of
// text such scripts hold: comments, divisions, paths and addresses in
// strings, none of them in a writable place.
std::string long_script(std::size_t bytes) {
  std::string script;
  for (int i = 0; script.size() < bytes; ++i) {
    script += fmt::format(
        "# step {0}: read the table, then / and // keep their meaning\n"
        "rows_{0} = [r for r in open('/usr/share/misc/table-{0}.txt') if r.strip()]\n"
        "half_{0} = len(rows_{0}) / 2 + len(rows_{0}) // 3  # a division, not a path\n"
        "url_{0} = 'https://example.org/api/v1/items/{0}?page=' + str(half_{0})\n",
        i);
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "__vesk-sandbox") == 0) return sandbox::run_launcher(argc, argv);
  constexpr int kRuns = 30;
  const std::filesystem::path root = std::filesystem::current_path();
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::workspace_write;
  auto box = sandbox::SandboxSwitch::create(policy, std::nullopt);
  if (!box) {
    fmt::print("sandbox unavailable: {}\n", box.error().message());
    return 0;
  }
  const auto confined = std::make_shared<const sandbox::OwnPrograms>(*box, root);
  const hooks::HookEnvironment before{{}, nullptr, nullptr};
  const hooks::HookEnvironment after{{}, nullptr, confined};
  const auto hook = true_hook(root);
  // A hook of your own: nothing of it in a writable root, so it runs as you
  // once that is decided.
  auto own_hook = true_hook("/");
  own_hook.from_project = false;
  tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("bench"), *paths::AbsPath::try_from(root.string()), {}};

  auto run_hook = [&](const hooks::HookEnvironment& env, const plugin::ResolvedHook& which) {
    auto outcome = hooks::run_hook(which, "{}", 10000, env);
    const auto* done = std::get_if<hooks::HookCompleted>(&outcome);
    if (done == nullptr || !done->success) fail("the hook failed");
  };
  auto start_server = [&](std::shared_ptr<const sandbox::OwnPrograms> programs) {
    mcp::McpOptions options;
    options.programs = std::move(programs);
    mcp::McpServer server(echo_server(root), options);
    auto session = server.connect();
    if (!session) fail(session.error());
  };
  auto confined_true = [&] {
    auto out = tools::bash::run_foreground(*(*box)->current(), "true", std::nullopt, ctx);
    if (!out) fail(out.error().message());
  };

  std::vector<double> hook_before, hook_after, own_before, own_after, server_before, server_after, bash_true;
  for (int i = 0; i < kRuns; ++i) {
    hook_before.push_back(ms_of([&] { run_hook(before, hook); }));
    hook_after.push_back(ms_of([&] { run_hook(after, hook); }));
    own_before.push_back(ms_of([&] { run_hook(before, own_hook); }));
    own_after.push_back(ms_of([&] { run_hook(after, own_hook); }));
    bash_true.push_back(ms_of(confined_true));
    server_before.push_back(ms_of([&] { start_server(nullptr); }));
    server_after.push_back(ms_of([&] { start_server(confined); }));
  }
  fmt::print("medians of {} interleaved runs, ms            before (unconfined)   after (confined)\n", kRuns);
  fmt::print("hook `true` (a project's PreToolUse hook)      {:10.2f}            {:10.2f}\n", median(hook_before),
             median(hook_after));
  fmt::print("hook `true` of your own (runs as you)          {:10.2f}            {:10.2f}\n", median(own_before),
             median(own_after));
  fmt::print("stdio MCP server start to its handshake        {:10.2f}            {:10.2f}\n", median(server_before),
             median(server_after));
  // Whether a server of your own must be confined, decided from its
  // command line: a script read whole, every `/` in it a possible path.
  const std::string script = long_script(100 * 1024);
  const support::ProcessSpec python{.argv = {"python3", "-c", script}, .cwd = "/"};
  std::vector<double> decide;
  for (int i = 0; i < kRuns; ++i) {
    decide.push_back(ms_of([&] {
      if (confined->must_confine(python, {})) fail("the script names nothing writable, yet it was confined");
    }));
  }
  fmt::print("bash tool `true`, confined (the bound)                              {:10.2f}\n", median(bash_true));
  fmt::print("confined hook / confined bash `true`: {:.2f}\n", median(hook_after) / median(bash_true));
  fmt::print("deciding a `python3 -c` script of {} KB, ms: {:.2f}\n", script.size() / 1024, median(decide));
  return 0;
}
