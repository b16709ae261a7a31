#include "tui/external_editor.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <utmp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/unique_fd.hpp"
#include "terminal/modes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tui {
namespace external_editor_test {

// Runs `body` in a child whose standard streams are a new pseudo-terminal;
// collects what it writes until it ends. Returns the exit status.
struct EditorRun {
  std::string output;
  int status = -1;
  bool raw_after = false;  // the child reported raw mode after the edit
};

EditorRun run_in_pty(const std::function<int()>& body) {
  EditorRun run;
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) ::_exit(body());
  support::UniqueFd owned(master);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::waitpid(pid, &run.status, 0);
  return run;
}

// Enters the full screen, edits `file` with `program`, reports on standard
// error whether raw mode is back, and leaves.
int edit_then_leave(const std::filesystem::path& file, const std::string& program) {
  auto screen = terminal::enter();
  if (!screen) return 10;
  if (!screen->present(std::nullopt)) return 11;
  if (!edit_in_terminal(*screen, {}, false, file, program)) return 12;
  struct termios now {};
  ::tcgetattr(STDIN_FILENO, &now);
  const bool raw = (now.c_lflag & (ICANON | ECHO)) == 0;
  (void)::write(STDOUT_FILENO, raw ? "[raw]" : "[cooked]", raw ? 5 : 8);
  if (!terminal::leave(*screen)) return 13;
  return 0;
}

class ExternalEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "plan.md") << "draft\n";
  }
  test_support::TempDir tmp_{"vesk-editor"};
  std::filesystem::path dir_ = tmp_.path();
};

const std::string kOn = std::string(terminal::modes::kAlternateScreenOn);
const std::string kOff = std::string(terminal::modes::kAlternateScreenOff);

TEST_F(ExternalEditor, TheEditorGetsTheTerminalAndTheFullScreenComesBack) {
  const auto editor = dir_ / "editor.sh";
  // Proves it had the terminal: its standard input is one, and it says so.
  std::ofstream(editor) << "#!/bin/sh\n[ -t 0 ] && [ -t 1 ] && echo tty-ok\necho edited >> \"$1\"\n";
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);

  const EditorRun run = run_in_pty([&] { return edit_then_leave(dir_ / "plan.md", editor.string()); });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  std::stringstream text;
  text << std::ifstream(dir_ / "plan.md").rdbuf();
  EXPECT_EQ(text.str(), "draft\nedited\n");
  // Full screen, left for the editor, then taken again; raw mode is back.
  const std::size_t left = run.output.find(kOff);
  const std::size_t editor_ran = run.output.find("tty-ok");
  ASSERT_NE(left, std::string::npos) << run.output;
  ASSERT_NE(editor_ran, std::string::npos) << run.output;
  EXPECT_LT(left, editor_ran);
  EXPECT_NE(run.output.find(kOn, editor_ran), std::string::npos);
  EXPECT_NE(run.output.find("[raw]"), std::string::npos) << run.output;
}

TEST_F(ExternalEditor, AMissingEditorStillGivesTheFullScreenBack) {
  const EditorRun run =
      run_in_pty([&] { return edit_then_leave(dir_ / "plan.md", (dir_ / "no-such-editor").string()); });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  const std::size_t left = run.output.find(kOff);
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(run.output.find(kOn, left), std::string::npos);
  EXPECT_NE(run.output.find("[raw]"), std::string::npos) << run.output;
}

}  // namespace external_editor_test
}  // namespace vesk::tui
