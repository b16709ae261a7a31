// The interactive session inside a real tmux server: tmux is a terminal
// people run vesk in, and one that acts on what reaches it (pane titles,
// clipboard buffers). A paste goes through tmux's own bracketed paste, and
// text from the model must change neither the pane's title nor tmux's
// buffers nor the screen.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "tests/support/temp_dir.hpp"

// A named namespace: this file shares a unity batch with the pty tests.
namespace vesk_tmux_e2e {

using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

using vesk::e2e::kChatPath;
using vesk::e2e::kPromptMark;

// Single quotes for a POSIX shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a shell command printed, and its exit status.
struct ShellRun {
  std::string out;
  int status = -1;
};

ShellRun run_shell(const std::string& command) {
  ShellRun ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, got);
  ran.status = ::pclose(pipe);
  return ran;
}

// A tmux server of the test's own, on its own socket, holding one pane.
class TmuxPane {
 public:
  explicit TmuxPane(std::filesystem::path socket) : socket_(std::move(socket)) {}
  ~TmuxPane() { (void)run_shell(tmux("kill-server")); }

  std::string tmux(const std::string& args) const { return "tmux -f /dev/null -S " + quoted(socket_) + " " + args; }

  bool start(const std::string& command) {
    // Set before the pane exists: a clipboard sequence reaching tmux would
    // become one of its buffers.
    const ShellRun ran = run_shell(tmux("start-server \\; set-option -g set-clipboard on \\; "
                                   "new-session -d -x 100 -y 30 -s vesk " + quoted(command)));
    if (ran.status != 0) {
      ADD_FAILURE() << ran.out;
      return false;
    }
    return true;
  }
  std::string screen() const { return run_shell(tmux("capture-pane -p -t vesk")).out; }
  std::string title() const { return run_shell(tmux("display-message -p -t vesk '#{pane_title}'")).out; }
  std::string buffers() const { return run_shell(tmux("list-buffers")).out; }
  bool running() const { return run_shell(tmux("has-session -t vesk")).status == 0; }

  void keys(const std::string& args) const { (void)run_shell(tmux("send-keys -t vesk " + args)); }
  // Pastes as tmux does, bracketed when the program asked for it.
  void paste(const std::string& text) const {
    (void)run_shell("printf '%s' " + quoted(text) + " | " + tmux("load-buffer -b pasted -"));
    (void)run_shell(tmux("paste-buffer -p -d -b pasted -t vesk"));
  }

  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool wait_ended(std::chrono::milliseconds timeout = 60s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!running()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::filesystem::path socket_;
};

class InTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_shell("tmux -V").status != 0) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directories(dir_ / "user");
    std::ofstream(dir_ / "home" / "config.toml") << "provider = \"x\"\n"
                                                 << "model = \"test-model\"\n"
                                                 << "sandbox_mode = \"danger_full_access\"\n"
                                                 << "approval_policy = \"accept_edits\"\n"
                                                 << "\n[providers.x]\n"
                                                 << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                                 << "wire = \"chat_completions\"\n";
    pane_.emplace(dir_ / "tmux.sock");
  }
  void TearDown() override {
    pane_.reset();
  }

  void start() {
    std::string command = "cd " + quoted((dir_ / "project").string()) + " && exec env";
    for (const auto& name : vesk::e2e::kOwnVariables) command += " -u " + name;
    command += " HOME=" + quoted((dir_ / "user").string()) + " VESK_HOME=" + quoted((dir_ / "home").string()) +
               " VESK_CREDENTIAL_STORE=file TERM=tmux-256color " + quoted(VESK_BINARY);
    ASSERT_TRUE(pane_->start(command));
    ASSERT_TRUE(pane_->wait_for(kPromptMark)) << pane_->screen();
  }
  bool model_was_asked() {
    for (const auto& request : server_.requests()) {
      if (request.path == kChatPath) return true;
    }
    return false;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-tmux-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<TmuxPane> pane_;
};

TEST_F(InTmux, APasteWithTabsAndEscapesOnlyFillsTheInput) {
  start();
  pane_->paste("one\ttwo\x1b[31m three\nfour");
  ASSERT_TRUE(pane_->wait_for("four")) << pane_->screen();
  EXPECT_THAT(pane_->screen(), HasSubstr("one"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(model_was_asked());
  pane_->keys("C-c");  // idle: quits, the pasted text unsent
  EXPECT_TRUE(pane_->wait_ended()) << pane_->screen();
  EXPECT_FALSE(model_was_asked());
}

TEST_F(InTmux, ARepliedTitleClearAndClipboardSequenceChangeNothing) {
  ModelReply reply;
  reply.parts = {text({"before \x1b]2;pwned\x07 \x1b[2J \x1b]52;c;aGk=\x07 after"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(reply));
  start();
  const std::string title = pane_->title();
  const std::string buffers = pane_->buffers();
  pane_->keys("-l 'say it'");
  pane_->keys("Enter");
  ASSERT_TRUE(pane_->wait_for("after")) << pane_->screen();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pane_->title(), title);
  EXPECT_THAT(pane_->title(), Not(HasSubstr("pwned")));
  EXPECT_EQ(pane_->buffers(), buffers);
  const std::string screen = pane_->screen();
  EXPECT_THAT(screen, HasSubstr("before"));
  EXPECT_THAT(screen, HasSubstr("say it"));
  pane_->keys("C-d");
  EXPECT_TRUE(pane_->wait_ended()) << pane_->screen();
}

// A turn with a file changed and a reply holding a heading, a table and
// code, drawn by the renderer inside tmux.
TEST_F(InTmux, AToolDiffAndMarkdownReplyDrawAsLaidOut) {
  ModelReply call;
  call.parts = {tool_call("call_1", "write_file", {"{\"path\":\"notes.txt\",\"content\":\"alpha\\nbeta\\n\"}"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(call));
  ModelReply answer;
  answer.parts = {text({"## Results\n\n| name | size |\n|---|---|\n| alpha | 1 |\n\n```\ncode line\n```\n"
                        "\x1b]2;pwned\x07" "done"})};
  server_.enqueue_for(kChatPath, chat_completions_stream(answer));
  std::ofstream(dir_ / "project" / "notes.txt") << "alpha\n";
  start();
  const std::string title = pane_->title();
  pane_->keys("-l 'write the notes'");
  pane_->keys("Enter");
  ASSERT_TRUE(pane_->wait_for("code line")) << pane_->screen();
  ASSERT_TRUE(pane_->wait_for("done")) << pane_->screen();
  const std::string screen = pane_->screen();
  EXPECT_THAT(screen, HasSubstr("## Results"));
  EXPECT_THAT(screen, HasSubstr("\u2502 name"));  // the table's rule
  EXPECT_THAT(screen, HasSubstr("\u253c"));       // and its crossing
  EXPECT_THAT(screen, HasSubstr("beta"));          // the diff's added line
  EXPECT_EQ(vesk::e2e::read_file(dir_ / "project" / "notes.txt"), "alpha\nbeta\n");
  EXPECT_EQ(pane_->title(), title);
  pane_->keys("C-d");
  EXPECT_TRUE(pane_->wait_ended()) << pane_->screen();
}

// tmux 3.3a gives a skin-toned emoji more cells than vesk does: the reply
// streamed after one still lands where vesk drew it, so its last word is
// whole (not "nd." over a word shifted right).
TEST_F(InTmux, TheTextAfterAnEmojiClusterStaysInPlace) {
  ModelReply reply;
  reply.parts = {text({"coder \xf0\x9f\x91\xa9\xf0\x9f\x8f\xbf\u200d\xf0\x9f\x92\xbb e", "n", "d."})};
  auto response = ScriptedResponse::sse({});
  for (auto& event : chat_completions_events(reply)) response.send(std::move(event)).pause(200ms);
  server_.enqueue_for(kChatPath, std::move(response));
  start();
  pane_->keys("-l 'show the coder'");
  pane_->keys("Enter");
  ASSERT_TRUE(pane_->wait_for("d.")) << pane_->screen();
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(pane_->screen(), HasSubstr(" end.")) << pane_->screen();
  pane_->keys("C-d");
  EXPECT_TRUE(pane_->wait_ended()) << pane_->screen();
}

}  // namespace vesk_tmux_e2e
