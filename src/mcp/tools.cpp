/*
 * Turns the tools of MCP servers into tools the host can list and call. McpTool checks that the
 * arguments form an object, calls its server with the tighter of its own limit and the turn's, and
 * converts the result into text blocks plus a raw JSON value; an `isError` result becomes a tool
 * error. McpTools launches one thread per server to list its tools, and settle records each
 * outcome under `mu_`: it fills `starts_` and `ready_` at the server's index, decrements
 * `unsettled_`, tells watchers and wakes the waiters in wait_until_settled. A listing returns the
 * tools in `ready_`, after waiting as the caller's context requires.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <spdlog/spdlog.h>

#include "mcp/server_status.hpp"
#include "support/logging.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

// Builds the wording of the invalid-arguments message: `5` gives "integer `5`", so the error reads
// "invalid type: integer `5`, expected a map". Any type not named here, an object included, reads
// as "map".
std::string json_type_words(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case ordered_json::value_t::string:
      return fmt::format("string {}", value.dump());
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    default:
      return "map";
  }
}

}  // namespace

// An empty result still yields one block, a note saying no content came back.
std::vector<protocol::ContentBlock> McpToolOutput::render() const {
  std::vector<protocol::ContentBlock> blocks;
  if (content.empty()) {
    blocks.push_back(protocol::ContentBlock::text("(the tool returned no content)"));
    return blocks;
  }
  for (const auto& element : content) {
    const ordered_json& e = *element;
    if (e.is_object()) {
      if (auto text = e.find("text"); text != e.end() && text->is_string()) {
        blocks.push_back(protocol::ContentBlock::text(text->get<std::string>()));
        continue;
      }
    }
    // An element without a string `text` becomes a placeholder named by its string `type`:
    // {"type":"image","data":"x"} gives "[image content omitted]", and a bare 3 gives
    // "[unrecognized content omitted]".
    std::string type = "unrecognized";
    if (e.is_object()) {
      if (auto t = e.find("type"); t != e.end() && t->is_string()) type = t->get<std::string>();
    }
    blocks.push_back(protocol::ContentBlock::text(fmt::format("[{} content omitted]", type)));
  }
  return blocks;
}

// `id_` reads `server_` and `remote_name_` after they have been moved into. This works only
// because both are declared before `id_` and so are initialized first; reordering the fields would
// break it.
McpTool::McpTool(std::shared_ptr<McpServer> server, RemoteTool remote, std::uint64_t call_timeout_ms)
    : server_(std::move(server)),
      remote_name_(std::move(remote.name)),
      id_(fmt::format("{}:{}:{}", server_->plugin(), server_->name(), remote_name_)),
      description_(remote.description.empty() ? std::string(kNoDescription) : std::move(remote.description)),
      schema_(std::move(remote.input_schema)),
      call_timeout_ms_(call_timeout_ms) {}

tool::ToolCapabilities McpTool::capabilities() const {
  return tool::ToolCapabilities{call_timeout_ms_, false, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Execute};
}

// A failed call of a server that the sandbox may have kept from what it
// needs carries the note to the model, and the person is told too: a model
// told only "Connection refused" reports the database down. What the server
// wrote to its standard error during the call counts: a traceback there may
// name the write the sandbox refused.
std::string McpTool::with_call_note(const tool::ToolCallContext& ctx, std::string failure,
                                    const std::vector<std::string>& said_meanwhile) const {
  // Only the failure and the note reach the model. The standard error lines are used just to
  // choose a note and are not returned.
  std::string said = failure;
  for (const auto& line : said_meanwhile) said += "\n" + line;
  auto note = server_->call_note(said);
  if (!note) return failure;
  ctx.tell_person(fmt::format("MCP tool `{}` on server `{}` failed: {}", remote_name_, server_->name(), *note));
  return failure + "\n" + *note;
}

std::expected<tool::TypedToolOutput, tool::ToolError> McpTool::call(tool::ToolCallContext ctx,
                                                                    support::JsonValue arguments) const {
  // Rejected before the server is contacted at all.
  if (!arguments->is_object()) {
    return std::unexpected(tool::ToolError::invalid_arguments(
        id_, fmt::format("invalid type: {}, expected a map", json_type_words(*arguments))));
  }
  // A 60000 ms tool limit inside a turn capped at 5000 ms gives 5000.
  std::uint64_t limit = call_timeout_ms_;
  if (ctx.time_limit_ms) limit = std::min(limit, *ctx.time_limit_ms);
  std::vector<std::string> said_meanwhile;
  auto result = server_->call_tool(
      remote_name_, std::move(arguments), limit, ctx.cancel,
      [&ctx](std::string text) { ctx.tell_person(std::move(text)); }, &said_meanwhile);
  // Its answer came from the code it started with, not the code there now.
  if (auto note = server_->stale_note_once()) ctx.tell_person(std::move(*note));
  // A cancel outranks whatever the call returned, success or failure alike.
  if (ctx.cancelled()) return std::unexpected(tool::ToolError::cancelled());
  if (!result) {
    return std::unexpected(
        tool::ToolError::custom("mcp_call_failed", with_call_note(ctx, std::move(result.error()), said_meanwhile)));
  }
  // A non-object result, or one without a `content` array, leaves the content empty, so render
  // gives the "no content" note.
  const ordered_json& r = **result;
  McpToolOutput output{id_, {}};
  if (r.is_object()) {
    if (auto content = r.find("content"); content != r.end() && content->is_array()) {
      for (const auto& element : *content) output.content.emplace_back(element);
    }
  }
  auto blocks = output.render();
  // Only an `isError` of exactly `true` counts. Every rendered block joins the text, placeholders
  // included: the peer's "fail" answer gives "a\nb".
  if (r.is_object() && r.contains("isError") && r["isError"] == true) {
    std::string text;
    for (const auto& block : blocks) {
      if (const auto* t = std::get_if<protocol::ContentBlock::Text>(&block.value)) {
        if (!text.empty()) text.push_back('\n');
        text += t->text;
      }
    }
    return std::unexpected(
        tool::ToolError::custom("mcp_tool_error", with_call_note(ctx, std::move(text), said_meanwhile)));
  }
  // The structured value keeps every raw element, including those shown to the model only as
  // placeholders.
  ordered_json value = {{"tool", output.tool}, {"content", ordered_json::array()}};
  for (const auto& element : output.content) value["content"].push_back(*element);
  return tool::TypedToolOutput{id_, std::move(blocks), std::move(value)};
}

McpTools::McpTools(std::vector<std::shared_ptr<McpServer>> servers, McpOptions options,
                   support::ThreadStarter start_thread)
    : servers_(std::move(servers)), options_(options), start_thread_(std::move(start_thread)) {
  // `starts_`, `ready_` and `failure_told_` are indexed like `servers_`, and a restart reuses the
  // same index.
  for (const auto& server : servers_) starts_.push_back(ServerStart{server->plugin(), server->name()});
  ready_.resize(servers_.size());
  failure_told_.resize(servers_.size());
}

McpTools::~McpTools() {
  cancel_.cancel();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void McpTools::start() {
  {
    std::lock_guard lock(mu_);
    // `unsettled_` is set before any thread exists, so a server that settles early cannot bring it
    // to zero while others remain. The threads are launched with the lock released because
    // start_thread may call settle on this thread, and settle locks `mu_`.
    if (started_) return;
    started_ = true;
    unsettled_ = servers_.size();
  }
  // Started outside the lock: a thread may settle before the next one starts.
  for (std::size_t i = 0; i < servers_.size(); ++i) start_thread(i, servers_[i]);
}

void McpTools::start_thread(std::size_t index, std::shared_ptr<McpServer> server, std::shared_ptr<McpServer> retired) {
  // The server it replaces ends first (on this thread, as that can take a
  // grace period), unless a call still holds it.
  auto started = start_thread_("vesk-mcp", [this, index, server, retired, token = cancel_.token()]() mutable {
    retired.reset();
    settle(index, server, server->list_tools(token));
  });
  // With no thread, the server is settled as failed right here, so `unsettled_` still drops and no
  // turn waits on it for ever.
  if (!started) {
    settle(index, server,
           std::unexpected(fmt::format("could not start MCP server `{}` from plugin `{}`: no thread: {}",
                                       server->name(), server->plugin(), started.error())));
    return;
  }
  // Kept so the destructor can cancel and join it.
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(*started));
}

std::vector<std::string> McpTools::restart_retrusted() {
  std::vector<std::pair<std::size_t, std::shared_ptr<McpServer>>> settled;
  {
    std::lock_guard lock(mu_);
    if (!started_) return {};
    // Servers still starting are skipped: their thread would settle the very index being replaced.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (starts_[i].state != ServerStart::State::starting) settled.emplace_back(i, servers_[i]);
    }
  }
  std::vector<std::string> restarted;
  for (auto& [index, old] : settled) {
    // Read outside the lock: it hashes the program's files.
    if (!old->retrusted()) continue;
    auto fresh = std::make_shared<McpServer>(old->entry(), old->options());
    {
      std::lock_guard lock(mu_);
      // If another call replaced this server while the lock was released, it is left alone.
      if (servers_[index] != old) continue;
      servers_[index] = fresh;
      starts_[index] = ServerStart{fresh->plugin(), fresh->name()};
      // The old tools vanish at once, and `unsettled_` rises again so that a turn's listing waits
      // for the fresh server.
      ready_[index].clear();
      ++unsettled_;
      for (const auto& watcher : watchers_) watcher(starts_[index]);
    }
    restarted.push_back(fresh->name());
    start_thread(index, std::move(fresh), std::move(old));
  }
  return restarted;
}

std::map<std::string, std::string> McpTools::stale() const {
  std::vector<std::shared_ptr<McpServer>> servers;
  {
    std::lock_guard lock(mu_);
    // The pointers are copied under the lock, and the slow reads below run without it.
    servers = servers_;
  }
  std::map<std::string, std::string> out;
  // Read outside the lock: it hashes the programs' files.
  for (const auto& server : servers) {
    if (auto found = server->stale())
      out[server->name()] = stale_row(server->plugin(), found->files, found->needs_trust);
  }
  return out;
}

void McpTools::list_ready_outside_turns() {
  std::lock_guard lock(mu_);
  wait_outside_turns_ = false;
}

void McpTools::watch(StartWatcher watcher) {
  std::lock_guard lock(mu_);
  // The current states are told, and the watcher is added, under one lock, so no settle can slip
  // in between and be missed.
  for (const auto& state : starts_) watcher(state);
  watchers_.push_back(std::move(watcher));
}

void McpTools::watch_waits(WaitWatcher watcher) {
  std::lock_guard lock(mu_);
  wait_watchers_.push_back(std::move(watcher));
}

void McpTools::tell_in_turns() {
  std::lock_guard lock(mu_);
  tell_in_turns_ = true;
}

std::vector<ServerStart> McpTools::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<std::shared_ptr<tool::ToolDyn>> McpTools::tools(const plugin_api::ExtensionContext& ctx) {
  start();
  // A turn always waits. Outside a turn, the listing waits only until list_ready_outside_turns is
  // called.
  bool wait = ctx.turn_id.has_value();
  {
    std::lock_guard lock(mu_);
    wait = wait || wait_outside_turns_;
  }
  if (ctx.turn_id) {
    wait_in_turn(ctx);
  } else if (wait) {
    wait_until_settled(ctx.cancel);
  }
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<tool::ToolDyn>> out;
  // Tools come in server order; a failed or still-starting server adds nothing.
  for (const auto& tools : ready_) out.insert(out.end(), tools.begin(), tools.end());
  return out;
}

bool McpTools::wait_until_settled(const support::CancelToken& cancel, std::chrono::steady_clock::time_point until) {
  // Registered and dropped without the lock: the callback takes it, and
  // dropping waits for a callback that is running.
  const auto wake = cancel.on_cancel([this] {
    std::lock_guard lock(mu_);
    settled_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto done = [&] { return unsettled_ == 0 || cancel.cancelled(); };
  // The default deadline means no deadline at all.
  if (until == std::chrono::steady_clock::time_point::max()) {
    settled_.wait(lock, done);
  } else {
    settled_.wait_until(lock, until, done);
  }
  // This is false when a cancel or the deadline ended the wait first.
  return unsettled_ == 0;
}

void McpTools::wait_in_turn(const plugin_api::ExtensionContext& ctx) {
  const support::CancelToken& cancel = ctx.cancel;
  bool through_turn = false;
  // The first wait lasts at most kWaitWorthTelling. Only a wait that outlasts it, and was not
  // cancelled, is told.
  if (!wait_until_settled(cancel, std::chrono::steady_clock::now() + kWaitWorthTelling) && !cancel.cancelled()) {
    std::vector<std::string> waiting;
    std::vector<WaitWatcher> told;
    {
      std::lock_guard lock(mu_);
      for (const auto& state : starts_) {
        if (state.state == ServerStart::State::starting) waiting.push_back(state.name);
      }
      told = wait_watchers_;
      through_turn = tell_in_turns_;
    }
    if (!waiting.empty()) {
      // Called with no lock held, as WaitWatcher promises.
      for (const auto& watcher : told) watcher(waiting);
      if (through_turn) ctx.tell_person(fmt::format("waiting for MCP: {}", fmt::join(waiting, ", ")));
    }
    // The second wait has no deadline: only settling or a cancel ends it.
    wait_until_settled(cancel);
  }
  std::vector<std::string> failures;
  {
    std::lock_guard lock(mu_);
    if (!tell_in_turns_) return;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      // `failure_told_` makes each server's failure reach the turns once. Nothing resets it when a
      // server is restarted.
      if (starts_[i].state != ServerStart::State::failed || failure_told_[i]) continue;
      failure_told_[i] = true;
      failures.push_back(starts_[i].failure);
    }
  }
  for (auto& failure : failures) ctx.tell_person(std::move(failure));
}

void McpTools::settle(std::size_t index, const std::shared_ptr<McpServer>& server, Listing listing) {
  // Tools are built before the lock is taken; on a failed listing, `made` stays empty.
  std::vector<std::shared_ptr<tool::ToolDyn>> made;
  if (listing) {
    for (auto& remote : *listing) {
      made.push_back(std::make_shared<McpTool>(server, std::move(remote), options_.call_timeout_ms));
    }
  }
  std::lock_guard lock(mu_);
  ServerStart& state = starts_[index];
  if (listing) {
    state.state = ServerStart::State::ready;
    for (const auto& tool : made) state.tools.push_back(tool->id());
    ready_[index] = std::move(made);
  } else {
    state.state = ServerStart::State::failed;
    state.failure = std::move(listing.error());
    // A watcher shows the failure to the person; without one the log is the
    // only place it is seen.
    const auto level = watchers_.empty() && !tell_in_turns_ ? spdlog::level::warn : spdlog::level::info;
    support::logging::logger("vesk_mcp")->log(level, "MCP server unavailable; its tools are not listed plugin={} server={} reason={}",
                                              server->plugin(), server->name(), state.failure);
  }
  // Watchers and waiters learn of the server only after its state and tools are stored, so
  // whatever they read is already complete.
  --unsettled_;
  for (const auto& watcher : watchers_) watcher(state);
  settled_.notify_all();
}

std::shared_ptr<McpTools> install_with_servers(plugin_api::ExtensionRegistryBuilder& builder,
                                               const std::vector<plugin::ResolvedPlugin>& plugins,
                                               std::vector<plugin::ResolvedMcpServer> configured, McpOptions options) {
  std::vector<std::shared_ptr<McpServer>> servers;
  for (const auto& p : plugins) {
    for (const auto& entry : p.mcp_servers) {
      // Disabled entries are skipped, so the server indices cover enabled servers only.
      if (!entry.disabled) servers.push_back(std::make_shared<McpServer>(entry, options));
    }
  }
  for (auto& entry : configured) {
    if (!entry.disabled) servers.push_back(std::make_shared<McpServer>(std::move(entry), options));
  }
  // With no enabled server, nothing is registered and the caller gets null.
  if (servers.empty()) return nullptr;
  auto contributor = std::make_shared<McpTools>(std::move(servers), options);
  builder.add_tool_contributor(contributor);
  return contributor;
}

}  // namespace vesk::mcp
