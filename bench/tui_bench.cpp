// What the interactive interface costs, on a pseudo-terminal:
//   - first frame: `vesk` with VESK_EXIT_AFTER_FIRST_FRAME and the start-up
//     trace, spawn to the "first frame drawn" line, beside /bin/true started
//     the same way, spawn to its exit (medians of 20 after a warm-up, the two
//     interleaved so a loaded machine weighs on both); one run's trace is
//     printed;
//   - idle: processor time of all its threads over 10 s after the first
//     frame, nobody typing;
//   - key echo: typing one character until the terminal shows it, while a
//     reply streams in at about 500 deltas a second (p50 and p99);
//   - one changed line: bytes and time of presenting a full 200x50 screen
//     that differs from the shown one in one line (median of 1000).
// Latency figures are steadier under a real-time class: `chrt -f 10 bench_tui`.
// The binary is the one this tree builds. A temporary home points it at the
// scripted vendor server on loopback.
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "terminal/backend.hpp"
#include "terminal/screen.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

namespace ts = vesk::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Child {
  pid_t pid = -1;
  int master = -1;
};

// Starts `argv` on a new 100x30 pseudo-terminal with `env` added.
Child start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& cwd) {
  Child child;
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, &ws);
  if (child.pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

// Reads until `needle` appears (or the end); returns everything read.
std::string read_until(int fd, std::string_view needle, std::string& seen, Clock::time_point deadline) {
  while (seen.find(needle) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

int finish(Child& child) {
  std::string rest;
  read_until(child.master, std::string_view("\0\0never", 7), rest, Clock::now() + 30s);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.master);
  return status;
}

double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A screen full of text, then frames that differ from it in one line.
void one_changed_line() {
  namespace term = vesk::terminal;
  constexpr term::Size kSize{200, 50};
  auto backend = std::make_shared<term::MemoryBackend>(kSize);
  term::Screen screen(backend, kSize);
  auto draw = [&](int changed) {
    for (std::uint16_t row = 0; row < kSize.rows; ++row) {
      std::string text = "line " + std::to_string(row) + ": ";
      while (text.size() < kSize.columns) text += "the quick brown fox ";
      if (row == 25) text = "changed " + std::to_string(changed) + " " + text;
      screen.frame().set_text({0, row}, text, {});
    }
  };
  draw(0);
  (void)screen.present(std::nullopt);
  (void)backend->take_written();
  std::vector<double> micros;
  std::vector<double> bytes;
  for (int i = 1; i <= 1000; ++i) {
    draw(i);
    const auto t0 = Clock::now();
    (void)screen.present(std::nullopt);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    bytes.push_back(static_cast<double>(backend->take_written().size()));
  }
  std::printf("one changed line: %.0f bytes, %.1f us to present (medians of 1000; p99 %.1f us)\n",
              quantile(bytes, 0.5), quantile(micros, 0.5), quantile(micros, 0.99));
}

}  // namespace

int main() {
  ts::ScriptedServer server;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vesk-tui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "project");
  std::ofstream(dir / "home" / "config.toml") << "provider = \"x\"\nmodel = \"m\"\nsandbox_mode = \"danger_full_access\"\n"
                                              << "\n[providers.x]\nbase_url = \"" << server.base_url()
                                              << "/v1\"\nwire = \"chat_completions\"\n";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VESK_HOME", (dir / "home").string()}, {"HOME", dir.string()}, {"VESK_CREDENTIAL_STORE", "file"},
      {"TERM", "xterm-256color"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto all = env;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  // First frame.
  std::vector<double> vesk_times;
  std::vector<double> true_times;
  for (int i = 0; i <= kRuns; ++i) {
    auto t0 = Clock::now();
    Child v = start({VESK_BINARY}, with({{"VESK_EXIT_AFTER_FIRST_FRAME", ""}, {"VESK_STARTUP_TRACE", ""}}),
                    dir / "project");
    std::string seen;
    read_until(v.master, "first frame drawn", seen, Clock::now() + 30s);
    const double vesk_ms = ms(Clock::now() - t0);
    finish(v);
    t0 = Clock::now();
    Child t = start({"/bin/true"}, {}, {});
    finish(t);
    if (i == 0) continue;
    vesk_times.push_back(vesk_ms);
    true_times.push_back(ms(Clock::now() - t0));
  }
  std::printf("first frame: vesk %.2f ms, /bin/true %.2f ms, difference %.2f ms (medians of %d)\n",
              quantile(vesk_times, 0.5), quantile(true_times, 0.5),
              quantile(vesk_times, 0.5) - quantile(true_times, 0.5), kRuns);
  {
    Child traced = start({VESK_BINARY}, with({{"VESK_EXIT_AFTER_FIRST_FRAME", ""}, {"VESK_STARTUP_TRACE", ""}}),
                         dir / "project");
    std::string out;
    read_until(traced.master, "first frame drawn", out, Clock::now() + 30s);
    finish(traced);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("[startup]");
      if (at != std::string::npos) std::printf("  %s\n", line.substr(at).c_str());
    }
  }

  // Idle.
  {
    Child idle = start({VESK_BINARY}, env, dir / "project");
    std::string out;
    read_until(idle.master, "\xe2\x80\xba ", out, Clock::now() + 30s);
    std::this_thread::sleep_for(1s);  // the banner's git run settles
    const double before = cpu_ms(idle.pid);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) read_until(idle.master, std::string_view("\0never", 6), out, until);
    std::printf("idle: %.1f ms of processor time in 10 s\n", cpu_ms(idle.pid) - before);
    (void)!::write(idle.master, "\x04", 1);
    finish(idle);
  }

  // Key echo under a streaming reply.
  {
    ts::ModelReply reply;
    std::vector<std::string> deltas(3000, "word ");
    reply.parts = {ts::text(deltas)};
    auto stream = ts::chat_completions_events(reply);
    auto response = ts::ScriptedResponse::sse({});
    for (const auto& event : stream) response.send(event).pause(2ms);
    server.enqueue_for("/v1/chat/completions", response);
    Child echo = start({VESK_BINARY}, env, dir / "project");
    std::string out;
    read_until(echo.master, "\xe2\x80\xba ", out, Clock::now() + 30s);
    (void)!::write(echo.master, "go\r", 3);
    read_until(echo.master, "word", out, Clock::now() + 30s);
    std::vector<double> echoes;
    for (int i = 0; i < 100; ++i) {
      // Letters that neither the streamed words nor the control sequences hold.
      constexpr std::string_view kKeys = "xyzqjkvgu";
      const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
      const std::string marker(1, key);
      const std::size_t from = out.size();
      const auto t0 = Clock::now();
      (void)!::write(echo.master, &key, 1);
      // The echo is the key written as a cell of the input row.
      while (out.find(marker, from) == std::string::npos && Clock::now() - t0 < 2s) {
        std::string more;
        read_until(echo.master, marker, more, Clock::now() + 50ms);
        out += more;
      }
      echoes.push_back(ms(Clock::now() - t0));
      std::this_thread::sleep_for(20ms);
    }
    std::printf("key echo while streaming: p50 %.2f ms, p99 %.2f ms\n", quantile(echoes, 0.5), quantile(echoes, 0.99));
    (void)!::write(echo.master, "\x03\x03", 2);
    ::kill(echo.pid, SIGTERM);
    finish(echo);
  }
  one_changed_line();
  std::filesystem::remove_all(dir);
  return 0;
}
