// Interface costs that could grow with the text it holds:
//   - typing beside a 1 MB line: `vesk` on a pseudo-terminal, a 1 MB
//     single-line paste in the input box, then keys typed after it, each
//     timed until the terminal shows it (median of 15), beside the same keys
//     in an empty box;
//   - the full transcript toggle: one frame after ctrl-o's switch, in
//     process, over 1 and 200 turns that each hold a prompt, a command with
//     16 KB of output and a reply: the first switch, then the median of 20
//     toggles each way, and a switch after one more turn;
//   - a slow terminal: a reader that takes 100 bytes every 50 ms (and
//     answers status queries as it reaches them, as terminals do) while a
//     20 kB reply streams; a key typed 1 s into the reply, timed until the
//     reader reaches its echo.
// The binary is the one this tree builds, or the one named as the first
// argument (to measure another build the same way).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "terminal/cell_buffer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "tui/app.hpp"
#include "tui/frame.hpp"

namespace {

namespace ts = vesk::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Child {
  pid_t pid = -1;
  int master = -1;
};

Child start(const std::string& binary, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& cwd) {
  Child child;
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, &ws);
  if (child.pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Reads what is there within `wait` into `seen`.
void read_some(int fd, std::string& seen, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
}

bool read_until(int fd, std::string_view needle, std::string& seen, std::size_t from, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (seen.find(needle, from) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    read_some(fd, seen, 20ms);
  }
  return true;
}

// Writes all of `bytes`, reading the program's output meanwhile so neither
// side stalls on a full buffer.
void write_reading(int fd, std::string_view bytes, std::string& seen) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLIN) read_some(fd, seen, 0ms);
    if (p.revents & POLLOUT) {
      const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  std::string rest;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) break;
    read_some(child.master, rest, 20ms);
  }
  ::close(child.master);
}

// Times each of `keys` from the write to its echo.
std::vector<double> echoes(Child& child, std::string& seen, std::string_view keys) {
  std::vector<double> out;
  for (const char key : keys) {
    const std::size_t from = seen.size();
    const auto t0 = Clock::now();
    (void)!::write(child.master, &key, 1);
    if (!read_until(child.master, std::string_view(&key, 1), seen, from, 30s)) break;
    out.push_back(ms(Clock::now() - t0));
    read_some(child.master, seen, 30ms);  // the frame's tail
  }
  return out;
}

// Letters neither the pasted line nor the streamed words nor the control
// sequences hold.
constexpr std::string_view kKeys = "xyzqjkvguxyzqjk";

void typing_beside_a_long_line(const std::string& binary, const std::vector<std::pair<std::string, std::string>>& env,
                               const std::filesystem::path& project) {
  for (const bool pasted : {false, true}) {
    Child vesk = start(binary, env, project);
    std::string seen;
    read_until(vesk.master, "message", seen, 0, 30s);
    if (pasted) {
      std::string paste = "\x1b[200~";
      paste.append(1 << 20, 'a');
      paste += "\x1b[201~";
      write_reading(vesk.master, paste, seen);
      // The first key's echo also waits for the paste to be taken in.
      const std::size_t from = seen.size();
      (void)!::write(vesk.master, "w", 1);
      read_until(vesk.master, "w", seen, from, 120s);
    }
    const auto times = echoes(vesk, seen, kKeys);
    fmt::print("key echo, {}: {:.1f} ms (median of {})\n", pasted ? "after a 1 MB single-line paste" : "empty input",
               median(times), times.size());
    stop(vesk);
  }
}

// A turn with a long command output, in the shape the transcript keeps it.
void add_turn(vesk::tui::App& app, int i) {
  using vesk::tui::Cell;
  std::string output;
  for (int l = 0; output.size() < 16 * 1024; ++l)
    output += fmt::format("{:>5}  build step {} of turn {} finished\n", l, l, i);
  app.transcript.cells.push_back(Cell::user(fmt::format("run the build for the {}th time", i)));
  app.transcript.cells.push_back(
      Cell::Tool{fmt::format("call_{}", i), "bash", "make all", "make all", output, vesk::protocol::ToolStatus::Ok});
  app.transcript.cells.push_back(Cell::assistant(fmt::format("The build **passed** on try {}.", i)));
}

void transcript_toggle() {
  auto clock = std::make_shared<vesk::support::FakeClock>();
  auto app = std::move(vesk::tui::App::create(nullptr, "/work/app", clock).first);
  vesk::terminal::Buffer buffer(vesk::terminal::Size{100, 30});
  int turns = 0;
  for (const int want : {1, 200}) {
    while (turns < want) add_turn(app, turns++);
    app.full_transcript = false;
    vesk::tui::draw::draw_frame(app, buffer);
    // The first switch lays out the whole session in the full view.
    app.full_transcript = true;
    const auto first_t0 = Clock::now();
    vesk::tui::draw::draw_frame(app, buffer);
    const double first = ms(Clock::now() - first_t0);
    app.full_transcript = false;
    vesk::tui::draw::draw_frame(app, buffer);
    std::vector<double> to_full;
    std::vector<double> to_compact;
    for (int k = 0; k < 20; ++k) {
      for (const bool full : {true, false}) {
        app.full_transcript = full;
        const auto t0 = Clock::now();
        vesk::tui::draw::draw_frame(app, buffer);
        (full ? to_full : to_compact).push_back(ms(Clock::now() - t0));
      }
    }
    // A new turn, then the toggle: what a person does between two looks.
    add_turn(app, turns++);
    vesk::tui::draw::draw_frame(app, buffer);
    app.full_transcript = true;
    const auto t0 = Clock::now();
    vesk::tui::draw::draw_frame(app, buffer);
    const double after_turn = ms(Clock::now() - t0);
    fmt::print(
        "transcript toggle, {} turns: first to full {:.2f} ms; then to full {:.2f} ms, back {:.2f} ms (medians of "
        "20); after one more turn {:.2f} ms\n",
        want, first, median(to_full), median(to_compact), after_turn);
  }
}

void slow_terminal(const std::string& binary, const std::vector<std::pair<std::string, std::string>>& env,
                   const std::filesystem::path& project, ts::ScriptedServer& server) {
  // Short paragraphs: each one moves every row of the transcript up, so
  // every frame rewrites the screen.
  ts::ModelReply reply;
  std::vector<std::string> deltas;
  for (int i = 0; i < 1000; ++i) deltas.push_back(fmt::format("streamed line {:04}\n\n", i));
  reply.parts = {ts::text(deltas)};
  auto response = ts::ScriptedResponse::sse({});
  for (const auto& event : ts::chat_completions_events(reply)) response.send(event).pause(5ms);
  server.enqueue_for("/v1/chat/completions", response);
  Child vesk = start(binary, env, project);
  std::string seen;
  read_until(vesk.master, "message", seen, 0, 30s);
  (void)!::write(vesk.master, "go\r", 3);
  read_until(vesk.master, "streamed", seen, 0, 30s);
  // From here on the terminal is slow: 100 bytes every 50 ms.
  const auto streaming = Clock::now();
  bool typed = false;
  std::size_t typed_at = 0;
  Clock::time_point t0;
  std::size_t answered = 0;
  double took = -1;
  while (Clock::now() - streaming < 60s) {
    std::this_thread::sleep_for(50ms);
    char buf[100];
    const ssize_t n = ::read(vesk.master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    // A terminal answers a status query once it has read it.
    for (auto at = seen.find("\x1b[5n", answered); at != std::string::npos; at = seen.find("\x1b[5n", answered)) {
      (void)!::write(vesk.master, "\x1b[0n", 4);
      answered = at + 4;
    }
    if (!typed && Clock::now() - streaming >= 1s) {
      typed = true;
      typed_at = seen.size();
      t0 = Clock::now();
      (void)!::write(vesk.master, "Q", 1);
    }
    if (typed && seen.find('Q', typed_at) != std::string::npos) {
      took = ms(Clock::now() - t0);
      break;
    }
  }
  fmt::print("slow terminal (100 bytes per 50 ms), key typed 1 s into a 20 kB reply: echoed after {:.0f} ms\n", took);
  stop(vesk);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : VESK_BINARY;
  ts::ScriptedServer server;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vesk-long-text-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "project");
  std::ofstream(dir / "home" / "config.toml")
      << "provider = \"x\"\nmodel = \"m\"\nsandbox_mode = \"danger_full_access\"\n"
      << "\n[providers.x]\nbase_url = \"" << server.base_url() << "/v1\"\nwire = \"chat_completions\"\n";
  const std::vector<std::pair<std::string, std::string>> env = {{"VESK_HOME", (dir / "home").string()},
                                                                {"HOME", dir.string()},
                                                                {"VESK_CREDENTIAL_STORE", "file"},
                                                                {"TERM", "xterm-256color"}};
  typing_beside_a_long_line(binary, env, dir / "project");
  transcript_toggle();
  slow_terminal(binary, env, dir / "project", server);
  std::filesystem::remove_all(dir);
  return 0;
}
