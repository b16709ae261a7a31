// What `vesk resume` costs before the interface shows anything, on a
// pseudo-terminal: the time from spawn to the first frame and the peak
// resident memory of the whole run, for two stored sessions:
//   - a long working session: ~11,500 turns with a compaction every 40 turns,
//     each turn a prompt, the request carrying the conversation, a tool call
//     with its output, the answer and a checkpoint (~100k lines, ~780 MB);
//   - a session whose one reply is 55 MB of text, and one whose reply is
//     30 MB (below the C library's largest mapping threshold, so what the
//     load frees stays in the heap and counts).
// `bench_resume quick` runs both at a tenth of the size. The binary is the
// one this tree builds (or the first argument after the mode), and a third
// argument runs only the case whose name holds it (`reply`); a temporary
// home points it at the scripted vendor server on loopback, which is never
// asked anything.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/session_turns.hpp"
#include "core/store.hpp"
#include "paths/abs_path.hpp"
#include "protocol/session.hpp"
#include "tests/support/scripted_server.hpp"

namespace fs = std::filesystem;
namespace ev = vesk::protocol::events;
using vesk::protocol::ContentBlock;
using vesk::protocol::Message;
using vesk::protocol::Role;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAt = "2026-12-12T07:43:11.123456+00:00";

// Appends lines to a file in large writes.
class LineSink {
 public:
  explicit LineSink(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~LineSink() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  void add(vesk::protocol::SessionEvent event) {
    buffer_ += vesk::protocol::write_line({std::string(kAt), std::move(event)});
    ++lines_;
    if (buffer_.size() > (4u << 20)) flush();
  }
  void flush() {
    if (fd_ >= 0 && !buffer_.empty() && ::write(fd_, buffer_.data(), buffer_.size()) < 0) std::perror("write");
    buffer_.clear();
  }
  bool ok() const { return fd_ >= 0; }
  std::size_t lines() const { return lines_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t lines_ = 0;
};

std::string filler(std::size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes + 80);
  for (int line = 0; out.size() < bytes; ++line) {
    out += fmt::format("{:5} | int value_{}_{} = compute(input[{}]) + offset;\n", line, seed, line, line % 97);
  }
  out.resize(bytes);
  return out;
}

// The long working session: `turns` turns, a compaction every `cycle` turns.
std::size_t write_long_session(const fs::path& log, const std::string& cwd, int turns, int cycle,
                               std::size_t output_bytes) {
  LineSink sink(log);
  if (!sink.ok()) return 0;
  sink.add(ev::SessionStart{cwd, "x", "m", std::nullopt});
  std::vector<Message> conversation;
  std::uint64_t user_turn = 0;
  for (int n = 0; n < turns; ++n) {
    const auto turn = vesk::protocol::TurnId::new_v7();
    Message prompt = Message::of_text(Role::user, fmt::format("please look at file {} and fix the bug in it", n));
    sink.add(ev::TurnStart{turn, prompt, std::string("on-request")});
    if (n > 0 && n % cycle == 0) {
      Message summary = Message::of_text(
          Role::user, fmt::format("Summary of the earlier conversation:\n\n{}", filler(2000, n)));
      const std::size_t keep = std::min<std::size_t>(conversation.size(), 4);
      std::vector<Message> kept(conversation.end() - static_cast<std::ptrdiff_t>(keep), conversation.end());
      sink.add(ev::Compacted{turn, summary, conversation.size() - keep});
      conversation.clear();
      conversation.push_back(std::move(summary));
      for (auto& m : kept) conversation.push_back(std::move(m));
    }
    conversation.push_back(prompt);
    ++user_turn;
    sink.add(ev::ModelRequest{turn, conversation, {"read_file", "edit", "bash"}, std::nullopt, std::string("m"),
                              user_turn});
    Message reply{Role::assistant, {}};
    reply.content.push_back(ContentBlock::text(fmt::format("Reading `src/file{}.cpp` first.", n)));
    vesk::protocol::ToolCall call;
    call.id = vesk::protocol::ToolCallId(fmt::format("call_{}", n));
    call.name = "read_file";
    call.arguments = vesk::support::JsonValue(nlohmann::ordered_json{{"path", fmt::format("src/file{}.cpp", n)}});
    reply.content.emplace_back(call);
    sink.add(ev::ModelResponse{turn, reply, vesk::protocol::StopReason::ToolUse, {1000, 50, 800, 0}});
    sink.add(ev::ToolCallStart{turn, call});
    vesk::protocol::ToolResult result;
    result.id = call.id;
    result.content.push_back(ContentBlock::text(filler(output_bytes, n)));
    sink.add(ev::ToolCallEnd{turn, result});
    sink.add(ev::ModelRequest{turn, {}, {"read_file", "edit", "bash"}, std::nullopt, std::string("m"), std::nullopt});
    Message answer =
        Message::of_text(Role::assistant, fmt::format("Fixed the off-by-one in **file {}**; the loop now stops at "
                                                      "`size()`.\n\n- checked the caller\n- ran the tests",
                                                      n));
    sink.add(ev::ModelResponse{turn, answer, vesk::protocol::StopReason::EndTurn, {1100, 10, 1000, 0}});
    sink.add(ev::Checkpoint{turn, user_turn, fmt::format("{:040x}", n)});
    sink.add(ev::TurnEnd{turn, vesk::protocol::StopReason::EndTurn, {2100, 60, 1800, 0}});
    conversation.push_back(reply);
    conversation.push_back(Message{Role::tool, {ContentBlock(result)}});
    conversation.push_back(answer);
  }
  return sink.lines();
}

// One turn whose reply is `reply_bytes` of Markdown prose.
std::size_t write_long_reply(const fs::path& log, const std::string& cwd, std::size_t reply_bytes) {
  LineSink sink(log);
  if (!sink.ok()) return 0;
  sink.add(ev::SessionStart{cwd, "x", "m", std::nullopt});
  const auto turn = vesk::protocol::TurnId::new_v7();
  Message prompt = Message::of_text(Role::user, "explain every function in the project");
  sink.add(ev::TurnStart{turn, prompt, std::string("on-request")});
  sink.add(ev::ModelRequest{turn, {prompt}, {"read_file"}, std::nullopt, std::string("m"), 1});
  std::string text;
  text.reserve(reply_bytes + 200);
  for (int n = 0; text.size() < reply_bytes; ++n) {
    if (n % 12 == 0) text += fmt::format("\n## Function {}\n\n", n / 12);
    text += fmt::format("Line {} of the answer: `value_{}` is computed from the input and then **checked** "
                        "against the limit before it is stored.\n",
                        n, n);
  }
  sink.add(ev::ModelResponse{turn, Message::of_text(Role::assistant, text), vesk::protocol::StopReason::EndTurn,
                             {10, 20, 0, 0}});
  sink.add(ev::TurnEnd{turn, vesk::protocol::StopReason::EndTurn, {10, 20, 0, 0}});
  return sink.lines();
}

struct Run {
  double first_frame_s = -1;
  double peak_mb = 0;
  std::string screen_tail;
  std::string seen;
};

// `vesk resume <id>` on a 100x30 pseudo-terminal, exiting after the first frame.
Run resume(const std::string& binary, const fs::path& dir, const std::string& id) {
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  int master = -1;
  const auto t0 = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::setenv("VESK_HOME", (dir / "home").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VESK_CREDENTIAL_STORE", "file", 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::setenv("VESK_EXIT_AFTER_FIRST_FRAME", "", 1);
    ::setenv("VESK_STARTUP_TRACE", "", 1);
    if (::chdir((dir / "project").c_str()) != 0) ::_exit(126);
    std::string b = binary;
    std::string cmd = "resume";
    std::string arg = id;
    char* argv[] = {b.data(), cmd.data(), arg.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  Run run;
  std::string seen;
  const auto deadline = Clock::now() + 300s;
  for (;;) {
    if (run.first_frame_s < 0 && seen.find("first frame drawn") != std::string::npos) {
      run.first_frame_s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (Clock::now() > deadline) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ::close(master);
  run.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
  run.screen_tail = seen.size() > 400 ? seen.substr(seen.size() - 400) : seen;
  run.seen = std::move(seen);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "quick";
  const std::string binary = argc > 2 && *argv[2] != '\0' ? argv[2] : VESK_BINARY;
  const std::string_view only = argc > 3 ? argv[3] : "";
  const int scale = quick ? 10 : 1;
  vesk::test_support::ScriptedServer server;
  const auto [dir, home, cwd] = vesk::bench::bench_project("vesk-resume-bench", server.base_url());

  struct Case {
    std::string name;
    std::function<std::size_t(const fs::path&)> write;
    std::string newest;  // what the first screen must show
  };
  const std::vector<Case> cases = {
      {"long session", [&](const fs::path& log) { return write_long_session(log, cwd.str(), 11500 / scale, 40, 2400); },
       fmt::format("file{}.cpp", 11500 / scale - 1)},
      {"one long reply", [&](const fs::path& log) { return write_long_reply(log, cwd.str(), (55u << 20) / scale); },
       "answer:"},
      {"one 30 MB reply", [&](const fs::path& log) { return write_long_reply(log, cwd.str(), (30u << 20) / scale); },
       "answer:"},
  };
  int failed = 0;
  for (const auto& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    const auto id = vesk::protocol::SessionId::new_v7();
    auto session = vesk::core::create_session_dir(home, cwd, id);
    if (!session) return 1;
    const fs::path log = fs::path(session->str()) / vesk::core::kRolloutFileName;
    const std::size_t lines = c.write(log);
    const double file_mb = static_cast<double>(fs::file_size(log)) / 1e6;
    // Once untimed, so the metadata is written and the file is in the page cache.
    (void)resume(binary, dir, id.to_string());
    const Run run = resume(binary, dir, id.to_string());
    if (run.first_frame_s < 0) {
      ++failed;
      fmt::print("{}: no first frame; the screen ended with:\n{}\n", c.name, run.screen_tail);
      continue;
    }
    if (run.seen.find(c.newest) == std::string::npos) {
      ++failed;
      fmt::print("{}: the first screen lacks \"{}\"; it ended with:\n{}\n", c.name, c.newest, run.screen_tail);
      std::ofstream(dir.string() + ".screen") << run.seen;
    }
    fmt::print("{}: {} lines, {:.1f} MB: first frame in {:.2f} s, peak resident memory {:.1f} MB ({:.2f}x the file)\n",
               c.name, lines, file_mb, run.first_frame_s, run.peak_mb, run.peak_mb / file_mb);
    fs::remove_all(fs::path(session->str()));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed == 0 ? 0 : 1;
}
