// Loads a realistic three-layer configuration (managed, user, project) from a
// temporary home, as every start of vesk does, and prints the time per load.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace fs = std::filesystem;

namespace {

// Managed layer, written to <home>/managed-config.toml.
constexpr const char* kManaged = R"(# Set by the administrator.
approval_policy = "on_request"
sandbox_mode = "workspace_write"
model_catalog_ttl_seconds = 3600

[sandbox_workspace_write]
network_access = false
writable_roots = ["/srv/shared/cache"]

[checkpoints]
enabled = true
keep_days = 30
max_tree_mb = 4096

[plugins]
hook_timeout_millis = 20000
mcp_startup_timeout_millis = 10000
)";

// User layer, written to <home>/config.toml. It declares three provider tables plus two [[dir]]
// rules.
constexpr const char* kUser = R"(provider = "zozi"
model = "grok-4"
reasoning_effort = "high"
max_output_tokens = 16000
instructions = """
Prefer small, reviewed changes.
Explain the reason for each edit in one line.
"""

[compaction]
trigger_percent = 75
keep_recent_messages = 6
context_window = 200000

[subagents]
max_concurrent = 4
timeout_millis = 900000

[background]
max_concurrent = 6
output_bytes = 524288

[memory]
dir = "/home/ann/.vesk/memory"
summary_max_bytes = 4096

[skills]
disabled = ["deploy", "infra:*", "docs:publish"]

[guardian]
enabled = true
provider = "codex"
model = "o3"
reasoning_effort = "medium"

[providers.lab]
kind = "openai-compatible"
display_name = "Lab vLLM"
base_url = "http://127.0.0.1:8000/v1"
wire = "chat_completions"
env_key = "LAB_API_KEY"
default_model = "qwen3-coder"
prompt_cache_ttl = "5m"

[providers.lab.headers]
X-Team = "agents"
X-Trace = "env:TRACE_ID"

[providers.openrouter]
kind = "openai-compatible"
base_url = "https://openrouter.ai/api/v1"
env_key = "OPENROUTER_API_KEY"
default_model = "deepseek/deepseek-chat"

[providers.zozi]
service_tier = "priority"

[providers.zozi.web_search]
mode = "live"
context_size = "high"
allowed_domains = ["docs.rs", "cppreference.com", "en.cppreference.com"]
include_images = false

[providers.zozi.web_search.user_location]
country = "NO"
city = "Oslo"
timezone = "Europe/Oslo"

[[dir]]
match = "~/work/**"
provider = "codex"
model = "gpt-5"

[[dir]]
match = "~/lab/*"
provider = "lab"
)";

constexpr const char* kProject = R"(model = "grok-4-fast"
approval_policy = "on_request"
sandbox_mode = "read_only"

[compaction]
keep_recent_messages = 8

[skills]
disabled = ["lint:autofix"]

[[dir]]
match = "/**/bench-*"
model = "grok-4-mini"
)";

// Creates the parent directories first, which the project layer needs for .vesk.
void write(const fs::path& path, const char* text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-config-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  // canonical resolves any symlinks in the temporary path, so the workspace path given to the
  // loader is already resolved.
  const fs::path root = fs::canonical(pattern);
  const fs::path home = root / "vesk-home";
  const fs::path workspace = root / "bench-repo";
  write(home / "managed-config.toml", kManaged);
  write(home / "config.toml", kUser);
  write(workspace / ".vesk/config.toml", kProject);
  ::setenv("VESK_HOME", home.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);

  // Only this first load is checked. The timed loop dereferences its results unchecked, relying on
  // this load having succeeded.
  auto first = vesk::config::Config::load(workspace.native());
  if (!first) {
    std::fprintf(stderr, "load failed: %s\n", first.error().message().c_str());
    fs::remove_all(root);
    return 1;
  }
  constexpr int kRounds = 2000;
  // Summing providers.size() makes each load's result count. If the sum stays 0, the program exits
  // with status 1.
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) sink += vesk::config::Config::load(workspace.native())->providers.size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Time per load is seconds / 2000 * 1e6; for example, 0.4 s in total prints as 200.0 us.
  std::printf("config load (3 layers, %zu providers): %.1f us per load (%d loads)\n", first->providers.size(),
              seconds / kRounds * 1e6, kRounds);
  // The temporary home and workspace are removed on both the success and failure paths.
  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
