#include "mcp/rpc.hpp"
#include "mcp/error_tail.hpp"
#include "mcp/server_groups.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::mcp {
namespace {

using nlohmann::ordered_json;

// A child whose input and output are pipes, as a stdio server's are.
support::ProcessSpec piped(std::vector<std::string> argv, support::Stdio errors) {
  support::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = support::Stdio::pipe;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = errors;
  return spec;
}

TEST(McpAnswer, DecodesResponses) {
  struct Case {
    const char* message;
    const char* result;  // null when an error is expected
    const char* error;
    std::int64_t code;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"a":1}})", R"({"a":1})", nullptr, 0},
      {R"({"id":1})", "null", nullptr, 0},
      {R"({"id":1,"result":null})", "null", nullptr, 0},
      {R"([1])", "null", nullptr, 0},
      {R"({"id":1,"error":{"code":-32601}})", nullptr, "the server reported an error with no message", -32601},
      {R"({"id":1,"error":"bad"})", nullptr, "the server reported an error with no message", 0},
      {R"({"id":1,"error":{"code":1.5,"message":""},"result":1})", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = answer(ordered_json::parse(c.message));
    if (c.result != nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(**got, ordered_json::parse(c.result));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(std::get<RpcError::Server>(got.error().kind).code, c.code);
    }
  }
}

TEST(McpRpcError, Texts) {
  EXPECT_EQ((RpcError{RpcError::Closed{"a pending request"}}.text()),
            "the server closed its connection before answering `a pending request`");
  EXPECT_EQ((RpcError{RpcError::Send{"tools/call", "Broken pipe"}}.text()),
            "could not send `tools/call` to the server: Broken pipe");
}

TEST(McpConnection, PendingRequestsFailWhenTheServerExits) {
  // Reads two requests, then exits without answering either.
  auto child = support::ChildProcess::spawn(piped({"sh", "-c", "read a; read b; exit 0"}, support::Stdio::null));
  ASSERT_TRUE(child);
  auto connection = Connection::attach(std::move(*child), "quitter");
  ASSERT_TRUE(connection);
  std::optional<RpcResult> first;
  std::jthread waiter([&] { first = (*connection)->request("one", ordered_json::object(), 60000, {}); });
  auto second = (*connection)->request("two", ordered_json::object(), 60000, {});
  waiter.join();
  // Each caller hears of the request it sent.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "the server closed its connection before answering `two`");
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().text(), "the server closed its connection before answering `one`");
}

TEST(McpConnection, AnswersArriveWholeWhateverTheirPieces) {
  // Answers the first request with a 3 MiB text written in uneven pieces,
  // the last of which also carries a CR LF line and the start of the answer
  // to the second request; the rest of that comes later.
  const std::string script = R"PY(
import sys, time
out = sys.stdout.buffer
sys.stdin.readline()
text = "".join(chr(97 + i % 26) for i in range(3 << 20))
line = ('{"jsonrpc":"2.0","id":1,"result":{"text":"' + text + '"}}\n').encode()
tail = b'{"jsonrpc":"2.0","method":"notifications/message"}\r\n{"jsonrpc":"2.0","id":2,"res'
step = 70001
for at in range(0, len(line), step):
    out.write(line[at:at + step] + (tail if at + step >= len(line) else b"")); out.flush()
sys.stdin.readline()
time.sleep(0.05)
out.write(b'ult":"second"}\n'); out.flush()
sys.stdin.readline()
)PY";
  auto child = support::ChildProcess::spawn(piped({"python3", "-c", script}, support::Stdio::inherit));
  ASSERT_TRUE(child);
  auto connection = Connection::attach(std::move(*child), "pieces");
  ASSERT_TRUE(connection);
  auto first = (*connection)->request("one", ordered_json::object(), 60000, {});
  ASSERT_TRUE(first) << first.error().text();
  const auto& text = (**first)["text"].get_ref<const std::string&>();
  ASSERT_EQ(text.size(), std::size_t{3} << 20);
  for (std::size_t i : {std::size_t{0}, std::size_t{70000}, text.size() - 1}) EXPECT_EQ(text[i], 'a' + i % 26) << i;
  auto second = (*connection)->request("two", ordered_json::object(), 60000, {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(**second, "second");
}

// A server that never reads: a large request fills its input. Every writer
// keeps its own deadline and cancellation, also one waiting for its turn,
// and after a line went out in part nothing more can be sent.
TEST(McpConnection, WritesToAServerThatStopsReadingKeepTheirLimits) {
  using namespace std::chrono_literals;
  auto child = support::ChildProcess::spawn(piped({"sleep", "300"}, support::Stdio::null));
  ASSERT_TRUE(child);
  // Another reader of the server's input, to count what waits in it.
  const int queue = ::open(fmt::format("/proc/{}/fd/0", child->pid()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(queue, 0);
  auto connection = Connection::attach(std::move(*child), "deaf");
  ASSERT_TRUE(connection);
  support::CancelSource stop;
  std::optional<RpcResult> big;
  std::jthread writer([&] {
    ordered_json params = {{"text", std::string(std::size_t{4} << 20, 'x')}};
    big = (*connection)->request("big", std::move(params), 600000, stop.token());
  });
  // Once the pipe is full, the big line holds the turn.
  int queued = 0;
  for (int i = 0; i < 3000 && queued < 4096; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::ioctl(queue, FIONREAD, &queued), 0);
  }
  ::close(queue);
  ASSERT_GE(queued, 4096);
  const auto asked = std::chrono::steady_clock::now();
  auto waiting = (*connection)->request("small", ordered_json::object(), 300, {});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "the server did not answer `small` within 300ms");
  stop.cancel();
  writer.join();
  ASSERT_TRUE(big && !*big);
  EXPECT_EQ(big->error().text(), "cancelled before the server answered `big`");
  auto after = (*connection)->request("after", ordered_json::object(), 60000, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "could not send `after` to the server: the server's input is closed");
}

// What a server wrote to its standard error after a mark: the lines that
// ended since and the one still being written, as many as are kept.
TEST(McpErrorTail, LinesAfterAMarkAreThoseWrittenSince) {
  ErrorTail tail;
  tail.feed("before\nalso before\n");
  const std::uint64_t mark = tail.mark();
  EXPECT_TRUE(tail.lines_after(mark).empty());
  tail.feed("during\nstill wri");
  EXPECT_EQ(tail.lines_after(mark), (std::vector<std::string>{"during", "still wri"}));
  EXPECT_EQ(tail.lines().size(), 4u);
  for (std::size_t i = 0; i < 2 * kKeptErrorLines; ++i) tail.feed("\nmore");
  EXPECT_EQ(tail.lines_after(mark).size(), kKeptErrorLines + 1);
  EXPECT_EQ(tail.lines_after(tail.mark()), (std::vector<std::string>{"more"}));
}

// A server that closed its output can answer nothing more. A request made
// after that is not sent, so that it may go to a new server without running
// twice, and fails at once rather than at its time limit; one the server
// read before it ended is told as possibly sent.
TEST(McpConnection, ARequestAfterTheServerClosedItsOutputIsNotSent) {
  using namespace std::chrono_literals;
  test_support::TempDir dir("vesk-mcp-closed");
  const std::string script = fmt::format(R"PY(
import os, sys
sys.stdin.readline()
sys.stdout.write('{{"jsonrpc":"2.0","id":1,"result":"first"}}\n'); sys.stdout.flush()
os.close(1)
for line in sys.stdin:
    open("{}", "a").write(line)
)PY",
                                         (dir / "read").string());
  auto child = support::ChildProcess::spawn(piped({"python3", "-c", script}, support::Stdio::null));
  ASSERT_TRUE(child);
  auto connection = Connection::attach(std::move(*child), "closing");
  ASSERT_TRUE(connection);
  auto first = (*connection)->request("first", ordered_json::object(), 60000, {});
  ASSERT_TRUE(first) << first.error().text();
  // Until the reader has seen the output end, a request is still sent (and
  // noted by the server); from then on each is refused unsent.
  const auto refused_unsent = [](const RpcResult& result) {
    const auto* closed = result ? nullptr : std::get_if<RpcError::Closed>(&result.error().kind);
    return closed != nullptr && closed->unread;
  };
  ASSERT_TRUE(test_support::eventually(
      [&] { return refused_unsent((*connection)->request("ping", ordered_json::object(), 1000, {})); }));
  const auto asked = std::chrono::steady_clock::now();
  auto after = (*connection)->request("after", ordered_json::object(), 30000, {});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(refused_unsent(after)) << after.error().text();
  // Time for the server to note a line, had it been sent one.
  std::this_thread::sleep_for(200ms);
  std::ifstream read(dir / "read");
  const std::string noted{std::istreambuf_iterator<char>(read), std::istreambuf_iterator<char>()};
  EXPECT_EQ(noted.find("\"after\""), std::string::npos) << noted;

  // Read, then the end of its output: it may have begun the work.
  auto reader = support::ChildProcess::spawn(
      piped({"python3", "-c", "import sys; sys.stdin.readline(); sys.exit(0)"}, support::Stdio::null));
  ASSERT_TRUE(reader);
  auto ending = Connection::attach(std::move(*reader), "ending");
  ASSERT_TRUE(ending);
  auto cut = (*ending)->request("cut", ordered_json::object(), 30000, {});
  ASSERT_FALSE(cut);
  const auto* closed = std::get_if<RpcError::Closed>(&cut.error().kind);
  ASSERT_NE(closed, nullptr) << cut.error().text();
  EXPECT_FALSE(closed->unread);
}

// A server gone while its input stays open (as a sandbox's launcher keeps it
// while it tidies up): a request written meanwhile ends with its output, and
// is known never to have been read, so sending it again cannot run it twice.
TEST(McpConnection, ARequestNobodyReadIsToldUnreadWhenTheOutputEnds) {
  // Waits until the request is in its input, unread, then closes its output
  // and goes on holding the input.
  const std::string script = R"PY(
import array, fcntl, os, termios, time
held = array.array('i', [0])
while held[0] == 0:
    time.sleep(0.01)
    fcntl.ioctl(0, termios.FIONREAD, held)
os.close(1)
time.sleep(60)
)PY";
  auto child = support::ChildProcess::spawn(piped({"python3", "-c", script}, support::Stdio::null));
  ASSERT_TRUE(child);
  auto connection = Connection::attach(std::move(*child), "holding");
  ASSERT_TRUE(connection);
  auto unread = (*connection)->request("unread", ordered_json::object(), 30000, {});
  ASSERT_FALSE(unread);
  const auto* closed = std::get_if<RpcError::Closed>(&unread.error().kind);
  ASSERT_NE(closed, nullptr) << unread.error().text();
  EXPECT_TRUE(closed->unread);
  EXPECT_EQ(unread.error().text(), "the server closed its connection before answering `unread`");
}

// A server gone before a request went out is told as one gone after it,
// whichever end it closed first, and the request is known never to have
// reached it: a server that ends at once is told alike however fast the
// machine.
TEST(McpConnection, ARequestToAServerAlreadyGoneIsToldClosedAndUnread) {
  using test_support::eventually;
  const auto expect_closed_unread = [](const RpcResult& got, const std::string& method) {
    ASSERT_FALSE(got);
    const auto* closed = std::get_if<RpcError::Closed>(&got.error().kind);
    ASSERT_NE(closed, nullptr) << got.error().text();
    EXPECT_TRUE(closed->unread);
    EXPECT_EQ(got.error().text(), "the server closed its connection before answering `" + method + "`");
  };
  {
    SCOPED_TRACE("its input closed");
    auto child = support::ChildProcess::spawn(piped({"sh", "-c", "exec 0<&-; sleep 60"}, support::Stdio::null));
    ASSERT_TRUE(child);
    const std::string input = fmt::format("/proc/{}/fd/0", child->pid());
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(input); }));
    auto connection = Connection::attach(std::move(*child), "deaf");
    ASSERT_TRUE(connection);
    expect_closed_unread((*connection)->request("first", ordered_json::object(), 30000, {}), "first");
  }
  {
    SCOPED_TRACE("its output closed");
    auto child = support::ChildProcess::spawn(piped({"sh", "-c", "exec 1>&-; sleep 60"}, support::Stdio::null));
    ASSERT_TRUE(child);
    auto connection = Connection::attach(std::move(*child), "mute");
    ASSERT_TRUE(connection);
    // The first request ends with the output; the next finds the connection ended.
    expect_closed_unread((*connection)->request("first", ordered_json::object(), 30000, {}), "first");
    expect_closed_unread((*connection)->request("next", ordered_json::object(), 30000, {}), "next");
  }
}

// A server that closed its output and says why just after, while it still
// runs: the account of a request refused for it waits for those words (the
// sandbox's reason for stopping it is among them).
TEST(McpConnection, TheAccountOfAClosedServerHoldsWhatItSaidAsItEnded) {
  using namespace std::chrono_literals;
  const std::string script =
      "import os, sys, time\n"
      "os.close(1)\n"
      "time.sleep(0.2)\n"
      "print('vesk: sandbox: it was replaced', file=sys.stderr, flush=True)\n"
      "time.sleep(30)\n";
  auto child = support::ChildProcess::spawn(piped({"python3", "-c", script}, support::Stdio::pipe));
  ASSERT_TRUE(child);
  auto connection = Connection::attach(std::move(*child), "closing");
  ASSERT_TRUE(connection);
  for (int i = 0; i < 500; ++i) {
    auto refused = (*connection)->request("ping", ordered_json::object(), 100, {});
    const auto* unsent = refused ? nullptr : std::get_if<RpcError::Send>(&refused.error().kind);
    if (unsent != nullptr && unsent->unsent) break;
  }
  EXPECT_NE((*connection)->account().find("vesk: sandbox: it was replaced"), std::string::npos);
}

TEST(McpConnection, AttachedGroupsCanBeKilledWithoutDestructors) {
  auto child =
      support::ChildProcess::spawn(piped({"sh", "-c", "trap '' TERM; sleep 300 & wait"}, support::Stdio::null));
  ASSERT_TRUE(child);
  const pid_t group = child->pid();
  auto connection = Connection::attach(std::move(*child), "sleeper");
  ASSERT_TRUE(connection);
  ASSERT_EQ(::kill(-group, 0), 0);
  kill_attached_groups();
  // The leader stays a zombie until the connection reaps it; its child is
  // reparented and reaped elsewhere. Wait until no live member is left.
  EXPECT_TRUE(
      test_support::eventually([&] { return !test_support::group_has_live_member(group); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vesk::mcp
