// read_file, grep and list_dir run inside vesk, where the sandbox's masks do
// not reach: whatever the path's words, they must not read the kernel's view
// of vesk and of other processes (/proc, /sys), nor devices; and whatever a
// file holds, one call's memory stays bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/file_tool_harness.hpp"
#include "tools/grep.hpp"
#include "tools/grep_search.hpp"
#include "tools/list_dir.hpp"
#include "tools/read_file.hpp"
#include "tests/support/peak_growth.hpp"

namespace vesk::tools {
namespace {

using nlohmann::ordered_json;
using testing::ToolHarness;

std::string kernel_refusal(const std::string& shown) {
  return fmt::format("kernel_file: {}: a process or kernel file; vesk does not read those", shown);
}

// A process other than this one, with a secret in its environment.
class OtherProcess {
 public:
  OtherProcess() {
    secret_ = fmt::format("other-process-secret-{}", ::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string entry = "VESK_READER_SECRET=" + secret_;
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
      char* const envp[] = {const_cast<char*>(entry.c_str()), nullptr};
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    // Its environment is there once it runs sleep.
    const std::string environ_path = fmt::format("/proc/{}/environ", pid_);
    for (int i = 0; i < 200 && read_whole(environ_path).find(secret_) == std::string::npos; ++i) ::usleep(5000);
  }
  ~OtherProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& secret() const { return secret_; }

  static std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string secret_;
};

// The first "NAME=value" of this process's own environment as the kernel shows it.
std::string own_first_variable() {
  const std::string all = OtherProcess::read_whole("/proc/self/environ");
  return all.substr(0, all.find('\0'));
}

// "sub/" and enough ".." to climb from the workspace to "/" exactly.
std::string climb_out(const testing::TestDir& dir) {
  std::string out = "sub/../";
  for (char c : dir.str()) {
    if (c == '/') out += "../";
  }
  return out;
}

using vesk::test_support::PeakGrowth;

TEST(ReadersAndKernelFiles, ReadFileRefusesProcessKernelAndDeviceFilesHoweverNamed) {
  ToolHarness h(tool::into_dyn(read_file::ReadFile{}));
  const OtherProcess other;
  h.dir.symlink("/proc/self", "self");
  h.dir.symlink("/sys/kernel", "kernel");
  h.dir.symlink("/dev/zero", "zero");
  // An open descriptor of a /proc file, reached again through /dev/fd.
  const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status, 0);
  const std::string device = "a device file; vesk does not read those";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/proc/self/environ", kernel_refusal("/proc/self/environ")},
      {"/proc/self/maps", kernel_refusal("/proc/self/maps")},
      {"/proc/thread-self/environ", kernel_refusal("/proc/thread-self/environ")},
      {fmt::format("/proc/{}/cmdline", other.pid()), kernel_refusal(fmt::format("/proc/{}/cmdline", other.pid()))},
      {fmt::format("/proc/{}/environ", other.pid()), kernel_refusal(fmt::format("/proc/{}/environ", other.pid()))},
      {"/sys/kernel/uevent_seqnum", kernel_refusal("/sys/kernel/uevent_seqnum")},
      {"self/environ", kernel_refusal("self/environ")},
      {"kernel/uevent_seqnum", kernel_refusal("kernel/uevent_seqnum")},
      {climb_out(h.dir) + "proc/self/environ", kernel_refusal("/proc/self/environ")},
      {"/dev/stdin", kernel_refusal("/dev/stdin")},
      {fmt::format("/dev/fd/{}", status), kernel_refusal(fmt::format("/dev/fd/{}", status))},
      {"/proc/self/root" + h.dir.str() + "/x", kernel_refusal("/proc/self/root" + h.dir.str() + "/x")},
      {"/dev/zero", "kernel_file: /dev/zero: " + device},
      {"zero", "kernel_file: zero: " + device},
  };
  h.dir.write("x", "plain\n");
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.error({{"path", c.path}}), c.error) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
  ::close(status);
  // What is not a kernel file still reads, through a link too.
  h.dir.symlink(h.dir.at("x"), "link");
  EXPECT_NE(h.rendered({{"path", "link"}}).find("plain"), std::string::npos);
}

TEST(ReadersAndKernelFiles, GrepNeverFindsAProcessEnvironment) {
  ToolHarness h(tool::into_dyn(grep::Grep{}));
  const OtherProcess other;
  ASSERT_NE(OtherProcess::read_whole(fmt::format("/proc/{}/environ", other.pid())).find(other.secret()),
            std::string::npos);
  const std::string own = own_first_variable();
  ASSERT_FALSE(own.empty());
  h.dir.symlink("/proc/self", "self");
  h.dir.symlink("/proc", "proc");
  const struct {
    ordered_json args;
    std::string shown;
  } cases[] = {
      {{{"pattern", own}, {"path", "/proc/self"}, {"glob", "environ"}}, "/proc/self"},
      {{{"pattern", own}, {"path", "/proc/self/environ"}}, "/proc/self/environ"},
      {{{"pattern", own}, {"path", "/proc/thread-self"}}, "/proc/thread-self"},
      {{{"pattern", own}, {"path", "self"}, {"glob", "environ"}}, "self"},
      {{{"pattern", other.secret()}, {"path", fmt::format("/proc/{}", other.pid())}, {"glob", "environ"}},
       fmt::format("/proc/{}", other.pid())},
      {{{"pattern", other.secret()}, {"path", "proc"}, {"glob", "environ"}}, "proc"},
      {{{"pattern", own}, {"path", "/dev/fd"}}, "/dev/fd"},
  };
  for (const auto& c : cases) {
    const auto out = h.call(c.args);
    ASSERT_FALSE(out) << c.args.dump() << " found " << out->value->dump();
    EXPECT_EQ(out.error().message(), kernel_refusal(c.shown)) << c.args.dump();
  }
  // A walk that meets a link into /proc does not follow it.
  const auto root = h.call({{"pattern", own}, {"glob", "environ"}});
  ASSERT_TRUE(root);
  EXPECT_EQ((*root->value)["hits"].size(), 0u);
}

TEST(ReadersAndKernelFiles, GrepOfProcFinishesAtOnceWithBoundedMemory) {
  ToolHarness h(tool::into_dyn(grep::Grep{}));
  const PeakGrowth peak;
  const auto start = std::chrono::steady_clock::now();
  const auto out = h.call({{"pattern", "text found nowhere 9f2c41"}, {"path", "/proc/self"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_LT(peak.kib(), 64 * 1024);
  if (out) {
    EXPECT_EQ((*out->value)["hits"].size(), 0u);
  }
}

TEST(ReadersAndKernelFiles, ListDirRefusesProcAndSysHoweverNamed) {
  ToolHarness h(tool::into_dyn(list_dir::ListDir{}));
  h.dir.symlink("/proc", "proc");
  h.dir.symlink("/sys", "sys");
  for (const char* path :
       {"/proc", "/proc/self", "/proc/self/fd", "/sys", "/sys/kernel", "/dev/fd", "proc", "sys/kernel"}) {
    EXPECT_EQ(h.error({{"path", path}}), kernel_refusal(path)) << path;
  }
  EXPECT_EQ(h.error({{"path", climb_out(h.dir) + "proc"}}), kernel_refusal("/proc"));
  // A listing that holds a link into /proc only names it.
  const std::string listed = h.rendered(ordered_json::object());
  EXPECT_NE(listed.find("proc\n"), std::string::npos) << listed;
}

TEST(ReadersAndKernelFiles, GrepReadsAFileThatGrowsNoFurtherThanTheSizeLimit) {
  ToolHarness h(tool::into_dyn(grep::Grep{}));
  // At the limit and without a line feed: searched. Once its reading has
  // begun it becomes a GiB of zeros (a sparse file, made at once), all one line.
  h.dir.write("growing", std::string(grep::kFileSizeLimit, 'a'));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, h.dir.at("growing").c_str(), IN_ACCESS), 0);
  std::thread grower([&] {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 10000) == 1) ::truncate(h.dir.at("growing").c_str(), off_t{1} << 30);
  });
  const PeakGrowth peak;
  const auto start = std::chrono::steady_clock::now();
  const auto out = h.call({{"pattern", "text found nowhere"}, {"path", "growing"}});
  const auto took = std::chrono::steady_clock::now() - start;
  grower.join();
  ::close(watch);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->value)["hits"].size(), 0u);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_LT(peak.kib(), 64 * 1024);
}

TEST(ReadersAndKernelFiles, OneCallsOutputAndMemoryStayBoundedWhateverTheFileHolds) {
  ToolHarness grep_tool(tool::into_dyn(grep::Grep{}));
  ToolHarness read_tool(tool::into_dyn(read_file::ReadFile{}));
  testing::TestDir& dir = grep_tool.dir;
  dir.write("one-line", std::string(grep::kFileSizeLimit - 6, 'x') + "needle");
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "needle\n";
  dir.write("many", many);
  const struct {
    const ToolHarness& tool;
    ordered_json args;
    std::size_t most_bytes;
    std::string holds;
  } cases[] = {
      {grep_tool, {{"pattern", "needle"}, {"path", "one-line"}}, 1024, "xxx\u2026"},
      {grep_tool, {{"pattern", "needle"}, {"path", "many"}}, 200 * 32 + 100, "stopped at 200 matches"},
      {read_tool, {{"path", dir.at("one-line")}}, read_file::kReadLimit + 64, "xxx\n"},
      {read_tool, {{"path", dir.at("many")}}, read_file::kTextCap + 256, "truncated; continue with offset"},
  };
  for (const auto& c : cases) {
    const PeakGrowth peak;
    const std::string text = c.tool.rendered(c.args);
    EXPECT_LE(text.size(), c.most_bytes) << c.args.dump();
    EXPECT_NE(text.find(c.holds), std::string::npos) << c.args.dump();
    EXPECT_LT(peak.kib(), 32 * 1024) << c.args.dump();
  }
}

TEST(ReadersAndKernelFiles, AHugeDirectoryCostsAWalkNoMoreMemoryThanASmallOne) {
  ToolHarness list_tool(tool::into_dyn(list_dir::ListDir{}));
  ToolHarness grep_tool(tool::into_dyn(grep::Grep{}));
  // 100000 empty files with long names: held as one list, some 30 MB.
  const std::string huge = list_tool.dir.at("huge");
  ASSERT_EQ(::mkdir(huge.c_str(), 0755), 0);
  const std::string stem(200, 'n');
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::open(fmt::format("{}/{}{}", huge, stem, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    const PeakGrowth peak;
    const auto listed = list_tool.value({{"path", huge}});
    EXPECT_EQ(listed["entries"].size(), list_dir::kEntryLimit);
    EXPECT_TRUE(listed["truncated"].get<bool>());
    EXPECT_LT(peak.kib(), 8 * 1024);
  }
  {
    const PeakGrowth peak;
    EXPECT_EQ(grep_tool.value({{"pattern", "text found nowhere"}, {"path", huge}})["hits"].size(), 0u);
    EXPECT_LT(peak.kib(), 16 * 1024);
  }
}

}  // namespace
}  // namespace vesk::tools
