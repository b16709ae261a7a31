// The editor server's JSON-RPC framing: the input's stream arrives on the
// server's input once in one read and once in the reads the input chooses.
// The handler must see the same messages and the peer the same replies
// either way, and every line the server writes is one JSON-RPC object.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/rpc_connection.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/json_node.hpp"

namespace {

using vesk::fuzz::check;

class Recorder final : public vesk::acp::Handler {
 public:
  explicit Recorder(vesk::acp::Connection& connection) : connection_(connection) {}
  void on_message(vesk::acp::Incoming message) override {
    log += message.method + " " + (message.id ? message.id->dump() : "-") + " " + message.params.to_ordered().dump() + "\n";
    // Answering every request runs the writer too.
    if (message.id) connection_.respond(*message.id, vesk::acp::Json::object());
  }
  std::string log;

 private:
  vesk::acp::Connection& connection_;
};

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A packet socket keeps each piece one read of its own.
std::string serve(const std::vector<std::string_view>& pieces) {
  int sockets[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0, "a socket pair");
  const int out = ::memfd_create("acp-out", MFD_CLOEXEC);
  check(out >= 0, "an output file");
  std::thread peer([&] {
    for (std::string_view piece : pieces) {
      // An empty packet would read as the end of input.
      if (!piece.empty()) check(::send(sockets[1], piece.data(), piece.size(), MSG_NOSIGNAL) >= 0, "sending a piece");
    }
    ::shutdown(sockets[1], SHUT_WR);
  });
  std::string log;
  {
    vesk::acp::Connection connection(sockets[0], out);
    Recorder recorder(connection);
    check(connection.run(recorder).has_value(), "the server reads to the end of its input");
    log = std::move(recorder.log);
  }
  peer.join();
  const std::string written = read_all(out);
  ::close(sockets[0]);
  ::close(sockets[1]);
  ::close(out);

  for (std::size_t start = 0; start < written.size();) {
    const std::size_t lf = written.find('\n', start);
    check(lf != std::string::npos, "every written line ends with a line feed");
    auto line = vesk::support::json::parse(std::string_view(written).substr(start, lf - start));
    check(line.has_value() && line->is_object(), "every written line is a JSON object");
    const auto* version = line->find("jsonrpc");
    check(version != nullptr && version->is_string() && version->as_string() == "2.0", "every reply says 2.0");
    start = lf + 1;
  }
  return log + "--\n" + written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One packet must fit the socket's buffer.
  if (size > 64 * 1024) return 0;
  const auto split = vesk::fuzz::split_input(vesk::fuzz::as_text(data, size));
  const std::string whole = serve({split.stream});
  const std::string pieces = serve(split.pieces);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
    vesk::fuzz::fail("the reads give the messages and replies of one read");
  }
  return 0;
}
