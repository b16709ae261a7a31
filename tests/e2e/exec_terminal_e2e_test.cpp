// `vesk exec` writing the words of others to a terminal: the model's reply,
// a tool name it made up and a vendor's error carry a clipboard write, a new
// window title, a link, cursor movement, a C1 CSI and the bell. Each case runs
// the real binary against the scripted vendor three times: with both streams
// on a terminal (read through libvterm as a person would see it), and with
// either one piped while the other stays a terminal. On a terminal none of
// those bytes arrives; in a pipe every byte arrives as the vendor sent it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_pictures.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"


#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using vesk::support::printable;

using vesk::e2e::kDeadline;

// What a terminal would obey, and the pictures it must show instead.
const std::string kClipboard = "\x1b]52;c;cHduZWQ=\x07";
const std::string kTitle = "\x1b]0;owned\x07";
const std::string kLink = "\x1b]8;;http://evil.example/\x1b\\here\x1b]8;;\x1b\\";
const std::string kCursor = "\x1b[2J\x1b[H";
const std::string kC1 = "\xc2\x9b" "5m";  // U+009B, the one-character CSI
const std::string kBell = "\x07";
const std::string kClipboardShown = "\u241b]52;c;cHduZWQ=\u2407";
const std::string kTitleShown = "\u241b]0;owned\u2407";
const std::string kLinkShown = "\u241b]8;;http://evil.example/\u241b\\here\u241b]8;;\u241b\\";
const std::string kCursorShown = "\u241b[2J\u241b[H";
const std::string kC1Shown = "\ufffd5m";
const std::vector<std::string> kAllShown = {kClipboardShown, kTitleShown, kLinkShown, kCursorShown, kC1Shown,
                                            "bell \u2407"};
// Every sequence above, one per line so each fits one row of the screen.
const std::string kHostile = "clip " + kClipboard + "\ntitle " + kTitle + "\nlink " + kLink + "\ncursor " + kCursor +
                             "\nc1 " + kC1 + "\nbell " + kBell + "\n";

struct Case {
  std::string name;
  std::vector<std::string> args;  // after `exec`
  std::function<void(ScriptedServer&)> script;
  int status;
  // What the screen shows in their place.
  std::vector<std::string> shown;
  // What arrives through a pipe: standard output exactly, and a part of
  // standard error (which also carries vesk's own words).
  std::string out;
  std::string err_part;
};

void script_reply(ScriptedServer& server) {
  ModelReply reply;
  reply.parts = {text({"Here: ", kHostile.substr(0, 20), kHostile.substr(20)})};
  reply.usage = WireTokens{.input = 7, .output = 3};
  server.enqueue(chat_completions_stream(reply));
}

// The reply as the JSON object holds it, written as JSON allows: C0 controls
// escaped, C1 ones as they are.
std::string reply_object() {
  nlohmann::ordered_json object;
  object["text"] = "Here: " + kHostile;
  object["stopReason"] = "end_turn";
  object["usage"] = {{"inputTokens", 7}, {"outputTokens", 3}, {"cachedInputTokens", 0}, {"reasoningTokens", 0}};
  return object.dump(2) + "\n";
}

// The vendor's error as JSON carries it (control characters escaped).
std::string vendor_error_body() {
  nlohmann::json body;
  body["error"]["message"] = "overloaded " + kHostile;
  return body.dump();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"the model's reply", {"hi"}, script_reply, 0, kAllShown, "Here: " + kHostile + "\n", ""},
      {"the model's reply in JSON", {"--format", "json", "hi"}, script_reply, 0, {"c1 \\u009b5m"}, reply_object(), ""},
      {"a tool name the model made up",
       {"hi"},
       [](ScriptedServer& server) {
         ModelReply call;
         call.parts = {tool_call("call_1", "lookup" + kTitle + kClipboard + kC1, {"{}"})};
         call.stop = ReplyStop::tool_use;
         ModelReply answer;
         answer.parts = {text({"done"})};
         server.enqueue(chat_completions_stream(call));
         server.enqueue(chat_completions_stream(answer));
       },
       0, {"\u00b7 lookup" + kTitleShown + kClipboardShown + kC1Shown}, "done\n",
       "\u00b7 lookup" + kTitle + kClipboard + kC1 + "\n"},
      // Told to wait no time, vesk tries again at once (logging the error),
      // then reports the second error.
      {"a vendor's error",
       {"hi"},
       [](ScriptedServer& server) {
         server.enqueue(ScriptedResponse::status(529, vendor_error_body()).retry_after("0"));
         server.enqueue(ScriptedResponse::status(400, vendor_error_body()));
       },
       1, kAllShown, "", "Error: invalid request: overloaded " + kHostile},
  };
  return all;
}

// A terminal must receive no control character from a vendor or a model: no
// C0 but the line layout (a terminal's own "\r\n" for each newline, tabs),
// no DEL, no C1 (U+009B is a CSI), and no byte outside UTF-8 (a lone 0x9b is
// one too). The pictures shown instead are ordinary characters.
void expect_nothing_obeyed(const std::string& shown, const std::string& what) {
  std::string obeyed;
  for (std::size_t pos = 0; pos < shown.size();) {
    const auto decoded = vesk::support::utf8::decode_at(shown, pos);
    if (!decoded) {
      obeyed += fmt::format(" byte {:#x} at {}", static_cast<unsigned char>(shown[pos]), pos);
      ++pos;
      continue;
    }
    const char32_t cp = decoded->code_point;
    const bool layout = cp == '\n' || cp == '\t' || (cp == '\r' && shown.substr(pos + 1, 1) == "\n");
    if (!layout && vesk::support::is_control_character(cp)) {
      obeyed += fmt::format(" U+{:04X} at {}", static_cast<std::uint32_t>(cp), pos);
    }
    pos += decoded->length;
  }
  // What was written is itself hostile: it is printed escaped.
  EXPECT_EQ(obeyed, "") << what << " received " << printable(shown);
}

using vesk::e2e::Outcome;

// One end for a child's stream: a pipe, or a pseudo-terminal in its usual
// (cooked) settings, as a person's terminal would be.
struct Stream {
  int ours = -1;
  int theirs = -1;
};

Stream open_stream(bool terminal) {
  Stream s;
  if (!terminal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) s = {fds[0], fds[1]};
    return s;
  }
  s.ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.ours < 0 || ::grantpt(s.ours) != 0 || ::unlockpt(s.ours) != 0) return s;
  s.theirs = ::open(::ptsname(s.ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return s;
}

// Reads to the end (a terminal reads EIO once its last writer has gone).
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

class ExecOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                         << "model = \"test-model\"\n"
                                         << "approval_policy = \"never\"\n"
                                         << "\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  // Colour off: vesk's own log colours are escape sequences too, and this
  // test looks for any at all.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", (dir_ / "user").string()},
            {"VESK_HOME", home_.string()},
            {"VESK_CREDENTIAL_STORE", "file"},
            {"NO_COLOR", "1"}};
  }

  // `vesk exec` with each of standard output and error a terminal or a pipe.
  Outcome run(const std::vector<std::string>& args, bool out_terminal, bool err_terminal) {
    const Stream out = open_stream(out_terminal);
    const Stream err = open_stream(err_terminal);
    if (out.theirs < 0 || err.theirs < 0) {
      ADD_FAILURE() << "could not open the streams";
      return {};
    }
    const pid_t pid = vesk::e2e::spawn_exec(VESK_BINARY, project_, args, environment(), out.theirs, err.theirs);
    ::close(out.theirs);
    ::close(err.theirs);
    Outcome ran;
    std::thread err_reader([&] { ran.err = read_all(err.ours); });
    ran.out = read_all(out.ours);
    err_reader.join();
    if (pid < 0) {
      ADD_FAILURE() << "could not start vesk";
      return ran;
    }
    ran.status = wait_for_exit(pid);
    return ran;
  }

  static int wait_for_exit(pid_t pid) {
    const auto waited = vesk::e2e::wait_for(pid, kDeadline);
    if (waited.timed_out) ADD_FAILURE() << "vesk did not end";
    return !waited.timed_out && WIFEXITED(waited.status) ? WEXITSTATUS(waited.status) : -1;
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-exec-terminal"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
};

TEST_F(ExecOnATerminal, TheWordsOfOthersShowTheirControlCharactersAndPipesGetEveryByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);

    // Both streams on one terminal, as a person runs it.
    c.script(server_);
    std::vector<std::string> argv = {VESK_BINARY, "exec"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PtySession vesk({.argv = argv,
                     .cwd = project_,
                     .env_set = environment(),
                     .env_remove = kOwnVariables,
                     .columns = 200});
    ASSERT_TRUE(vesk.started());
    const auto status = vesk.wait_exit(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << printable(vesk.output());
    expect_nothing_obeyed(vesk.output(), "the terminal");
    for (const std::string& shown : c.shown) {
      EXPECT_TRUE(vesk.shows(shown)) << shown << "\n" << printable(vesk.screen_text());
    }

    // Standard output piped: the reply exactly as sent (compared escaped:
    // a failure message must not write it raw either); standard error still a
    // terminal.
    c.script(server_);
    const Outcome piped_out = run(c.args, false, true);
    EXPECT_EQ(piped_out.status, c.status) << printable(piped_out.err);
    EXPECT_EQ(printable(piped_out.out), printable(c.out));
    expect_nothing_obeyed(piped_out.err, "standard error on a terminal");

    // Standard error piped: the progress line and the error exactly as sent.
    c.script(server_);
    const Outcome piped_err = run(c.args, true, false);
    EXPECT_EQ(piped_err.status, c.status) << printable(piped_err.err);
    expect_nothing_obeyed(piped_err.out, "standard output on a terminal");
    EXPECT_THAT(printable(piped_err.err), HasSubstr(printable(c.err_part)));
  }
}

}  // namespace
