/*
 * Checks TerminalLoginUi, and AcpLoginUi beside it, by pointing standard output (and in the last
 * test standard error) at files in a temporary directory and reading them back. BROWSER names a
 * script written by fake_browser that records its argument count and first argument in a file
 * renamed into place, so opened() never reads a half-written result. The tests cover immediate
 * flushing, the escaping of control characters, passing the address as one argument, the output
 * when no browser runs, and which addresses open_in_browser accepts.
 */
#include "cli/terminal_login_ui.hpp"

#include "cli/acp_login_ui.hpp"
#include "oauth/browser.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vesk::cli {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard output pointed at a file while the test runs; `seen()` reads the
// file without flushing, so it shows only what the code under test flushed.
class TerminalLoginUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pending output is flushed before the redirect so it does not land in the capture file.
    std::fflush(stdout);
    // The original descriptor is kept so TearDown can restore it.
    saved_stdout_ = ::dup(STDOUT_FILENO);
    const int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    ::unsetenv("BROWSER");
  }
  void TearDown() override {
    // Output the test left buffered is flushed into the capture file before standard output is
    // restored.
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    ::unsetenv("BROWSER");
  }
  std::string seen() const { return read_file(dir_ / "stdout"); }

  // A browser stand-in that writes how many arguments it got and the first.
  std::filesystem::path fake_browser() {
    const auto script = dir_ / "browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" << (dir_ / "opened.tmp").string()
                          << "\"\nmv \"" << (dir_ / "opened.tmp").string() << "\" \"" << (dir_ / "opened").string()
                          << "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  // Waits for the stand-in to have run; generous for a loaded machine.
  std::string opened() const {
    // At most 400 checks 25 ms apart, about ten seconds.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_ / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return read_file(dir_ / "opened");
  }

  test_support::TempDir tmp_{"vesk-login-ui"};
  std::filesystem::path dir_ = tmp_.path();
  int saved_stdout_ = -1;
};

TEST_F(TerminalLoginUiTest, DeviceCodeAndNoticesAreShownAtOnce) {
  TerminalLoginUi ui;
  ui.show_device_code("ABCD-1234", "https://example.com/device");
  // seen() does not flush, so matching text proves show_device_code flushed its own output.
  EXPECT_EQ(seen(), "To authenticate, visit:\n  https://example.com/device\nand enter the code:\n  ABCD-1234\n\n");
  ui.notice("waiting for authorization");
  EXPECT_EQ(seen(),
            "To authenticate, visit:\n  https://example.com/device\nand enter the code:\n  ABCD-1234\n\n"
            "waiting for authorization\n");
}

TEST_F(TerminalLoginUiTest, AVendorsAddressCannotDriveTheTerminal) {
  TerminalLoginUi ui;
  // The control bytes and the carriage return come out as backslash-x escapes, as the expectation
  // shows.
  ui.show_device_code("AB\x1b[8m", "https://example.com/device\x1b]0;owned\x07\r");
  EXPECT_EQ(seen(),
            "To authenticate, visit:\n  https://example.com/device\\x1b]0;owned\\x07\\x0d\nand enter the code:\n"
            "  AB\\x1b[8m\n\n");
}

TEST_F(TerminalLoginUiTest, OpensTheBrowserWithTheAddressAsItsOnlyArgument) {
  ::setenv("BROWSER", fake_browser().c_str(), 1);
  // The address holds shell syntax, spaces and quotes; the checks below find one argument and no
  // file x, so no shell interpreted it.
  const std::string url = "https://example.com/auth?a=1&b=$(touch x) 'q'";
  TerminalLoginUi().open_browser(url);
  EXPECT_EQ(seen(), "Opening your browser to authenticate:\n  " + url + "\n\n");
  EXPECT_EQ(opened(), "1|" + url);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(TerminalLoginUiTest, WithoutABrowserTheAddressIsStillShown) {
  ::setenv("BROWSER", (dir_ / "no-such-browser").c_str(), 1);
  TerminalLoginUi().open_browser("https://example.com/auth");
  EXPECT_EQ(seen(), "Opening your browser to authenticate:\n  https://example.com/auth\n\n");
  // open_in_browser reports failure when the program does not exist, yet the address was still
  // printed.
  EXPECT_FALSE(oauth::open_in_browser("https://example.com/auth").has_value());
}

TEST_F(TerminalLoginUiTest, OnlyWebAddressesAreOpened) {
  ::setenv("BROWSER", fake_browser().c_str(), 1);
  // Other schemes, an option-like string and an empty string are all refused.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-new-window", ""}) {
    EXPECT_FALSE(oauth::open_in_browser(url).has_value()) << url;
  }
  // The scheme is matched regardless of case.
  EXPECT_TRUE(oauth::open_in_browser("HTTP://example.com/").has_value());
  EXPECT_EQ(opened(), "1|HTTP://example.com/");
}

// In the editor server standard output is the protocol: the same texts go
// to standard error and nothing to standard output.
TEST_F(TerminalLoginUiTest, TheEditorServersSignInWritesOnlyToStandardError) {
  ::setenv("BROWSER", fake_browser().c_str(), 1);
  // Standard error is redirected only for this test and restored before the checks, so failure
  // messages still reach the console.
  std::fflush(stderr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  AcpLoginUi ui;
  ui.show_device_code("ABCD-1234", "https://example.com/device");
  ui.notice("waiting for authorization");
  ui.open_browser("https://example.com/auth");
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);

  EXPECT_EQ(read_file(dir_ / "stderr"),
            "To authenticate, visit:\n  https://example.com/device\nand enter the code:\n  ABCD-1234\n\n"
            "waiting for authorization\n"
            "Opening your browser to authenticate:\n  https://example.com/auth\n\n");
  EXPECT_EQ(opened(), "1|https://example.com/auth");
  // Nothing at all reached standard output.
  EXPECT_EQ(seen(), "");
}

}  // namespace
}  // namespace vesk::cli
