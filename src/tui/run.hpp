// Running the full-screen interface over an opened conversation: the
// application state is built from the inputs, the terminal is taken over,
// the first frame is drawn, the event loop runs until the person quits, and
// the terminal is given back. The interactive command (cli) opens the
// conversation and calls this; it prints the resume hint afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.hpp"
#include "protocol/message.hpp"
#include "provider-api/provider.hpp"
#include "schedule/handle.hpp"
#include "support/channel.hpp"
#include "terminal/terminal_error.hpp"
#include "tui/history.hpp"
#include "tui/login.hpp"
#include "tui/mcp.hpp"
#include "slash-commands/table.hpp"

namespace vesk::tui {

struct RunInputs {
  RunInputs(std::shared_ptr<conversation::Conversation> c, support::Receiver<conversation::Update> u)
      : conversation(std::move(c)), updates(std::move(u)) {}

  std::shared_ptr<conversation::Conversation> conversation;
  support::Receiver<conversation::Update> updates;

  // The prompt history: earlier prompts, oldest first, and where a submitted
  // one is recorded (none: kept in memory only). `load_prompts`, when given,
  // reads more of them (older than `prompts`) once the first frame is up.
  std::vector<std::string> prompts;
  std::function<std::vector<std::string>()> load_prompts;
  std::shared_ptr<history::PromptRecorder> recorder;

  // Work that can wait until the person sees the interface; run on the
  // loop's thread right after the first frame, not when exiting after it.
  std::function<void()> after_first_frame;

  std::filesystem::path home;
  std::string provider;
  std::string model;
  std::vector<provider_api::ModelInfo> models;
  // The registered providers as (route, label), for the provider picker.
  std::vector<std::pair<std::string, std::string>> providers;
  // In the byte encodings of conversation::Opened.
  std::uint8_t approval_policy = 0;
  std::uint8_t reasoning_effort = 6;
  std::uint8_t service_tier = 2;
  bool plan_mode = false;
  // What the session's plan file holds (none: no file, or unreadable).
  std::function<std::optional<std::string>()> plan_file_text;
  // The loops shared with the agent's schedule tool; none: the interface keeps its own.
  std::shared_ptr<schedule::Schedules> schedules;

  // What the transcript starts with: a continued session's messages and
  // token counts; empty for a new session, which gets the banner instead.
  // The messages are let go of once their cells are made.
  std::vector<protocol::Message> messages;
  protocol::Usage usage;
  std::uint64_t context_tokens = 0;

  // For the banner.
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  // The configured MCP servers, and how the MCP picker changes them and signs
  // in to one; without the handles it says the interface cannot.
  std::vector<McpServerStatus> mcp_servers;
  std::shared_ptr<McpSignIn> mcp_sign_in;
  std::shared_ptr<McpManage> mcp_manage;
  // Called once before the first frame with a sender for the servers'
  // starts: every server's state right away, then each one as it settles.
  std::function<void(support::Sender<Notice>)> watch_mcp;
  // What the start-up printed on standard error before the screen was taken.
  std::vector<std::string> startup_notices;

  // The plugins' commands, then their skills, for the slash table.
  std::vector<slash_commands::PluginCommand> plugin_commands;
  // When the process started: a new session's banner shows the time from
  // then to its first frame. None: the banner shows no time.
  std::optional<std::chrono::steady_clock::time_point> started;
};

std::expected<void, terminal::TerminalError> run(RunInputs inputs);

}  // namespace vesk::tui
