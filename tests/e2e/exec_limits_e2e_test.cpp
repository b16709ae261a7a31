// `vesk exec` with standard input that is too much or not text: the built
// binary reads an endless stream (/dev/zero, /dev/urandom) under an address
// space limit and must refuse it early, with its peak memory measured; a
// prompt of exactly the limit still reaches the scripted vendor server.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"


#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vesk::test_support;

using vesk::e2e::kDeadline;
constexpr std::size_t kLimit = std::size_t{16} << 20;
// Far above what reading a refused prompt takes, far below what reading an
// endless one would; the address space limit stops a reader that never stops.
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves far more address space than any limit would allow,
// and its shadow memory and quarantine add a few hundred MiB to any peak.
constexpr bool kLimitAddressSpace = false;
constexpr long kPeakKiB = 1024 * 1024;
#else
constexpr bool kLimitAddressSpace = true;
constexpr long kPeakKiB = 384 * 1024;
#endif

struct LimitedRun {
  int status = -1;  // the exit status; 128 + the signal when one ended it
  std::string out;
  std::string err;
  long peak_kib = 0;  // the child's peak resident set
};

class ExecLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "project");
    std::ofstream(dir_ / "home" / "config.toml") << "provider = \"x\"\n"
                                                 << "model = \"test-model\"\n"
                                                 << "sandbox_mode = \"danger_full_access\"\n"
                                                 << "\n[providers.x]\n"
                                                 << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                                 << "wire = \"chat_completions\"\n";
  }

  // `vesk exec` with standard input read from `input`, waited for with wait4
  // so that its peak memory is known.
  LimitedRun run(const std::filesystem::path& input) {
    // Under the sanitizer the address space cannot be limited; its own
    // resident-set limit stands in.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env_text = vesk::e2e::child_environment(
        {{"HOME", (dir_ / "user").string()},
         {"VESK_HOME", (dir_ / "home").string()},
         {"VESK_CREDENTIAL_STORE", "file"},
         {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : std::string()) + "hard_rss_limit_mb=2048"}});
    std::vector<std::string> argv_text = {VESK_BINARY, "-C", (dir_ / "project").string(), "exec"};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string in_path = input.string();
    const std::string out_path = (dir_ / "out.txt").string();
    const std::string err_path = (dir_ / "err.txt").string();

    // Only async-signal-safe calls between fork and exec: the test runs threads.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (kLimitAddressSpace) {
        const rlimit limit{kAddressSpace, kAddressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(120);
      }
      const int in = ::open(in_path.c_str(), O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) ::_exit(121);
      if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(122);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    LimitedRun ran;
    if (pid < 0) {
      ADD_FAILURE() << "could not fork";
      return ran;
    }
    int status = 0;
    rusage usage{};
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "vesk did not end";
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = vesk::e2e::read_file(out_path);
    ran.err = vesk::e2e::read_file(err_path);
    ran.peak_kib = usage.ru_maxrss;
    return ran;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-exec-limits"};
  std::filesystem::path dir_ = tmp_.path();
};

const std::string kReading = "Error: reading the prompt from stdin\n\nCaused by:\n    ";

TEST_F(ExecLimits, AnEndlessOrBinaryStreamIsRefusedEarlyInLittleMemory) {
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {"/dev/zero", kReading + "the prompt on standard input is larger than 16 MiB\n"},
      // Random bytes stop being UTF-8 within the first few: nothing like the
      // limit is read.
      {"/dev/urandom", kReading + "the input is not valid UTF-8\n"},
  };
  for (const auto& [input, report] : cases) {
    SCOPED_TRACE(input.string());
    const LimitedRun ran = run(input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, report);
    EXPECT_EQ(ran.out, "");
    EXPECT_LT(ran.peak_kib, kPeakKiB);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ExecLimits, APromptOfExactlyTheLimitIsSentAndOneByteMoreIsNot) {
  ModelReply answer;
  answer.parts = {text({"read it"})};
  server_.enqueue(chat_completions_stream(answer));
  const std::filesystem::path prompt = dir_ / "prompt.txt";
  const std::string line = std::string(1023, 'p') + "\n";
  {
    std::ofstream out(prompt, std::ios::binary);
    for (std::size_t written = 0; written < kLimit; written += line.size()) out << line;
  }
  ASSERT_EQ(std::filesystem::file_size(prompt), kLimit);
  const LimitedRun sent = run(prompt);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "read it\n");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_GT(server_.requests().front().body.size(), kLimit);

  std::ofstream(prompt, std::ios::binary | std::ios::app) << "p";
  const LimitedRun refused = run(prompt);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, kReading + "the prompt on standard input is larger than 16 MiB\n");
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
