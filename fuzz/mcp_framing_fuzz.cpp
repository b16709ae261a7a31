// The JSON-RPC framing of a stdio MCP server: after our request (id 1)
// reaches it, a real child process writes the input's stream on its output
// in blocks of a size the input picks. The answer the request gets must be
// the one of the first whole line that is a JSON object with id 1 (a line
// may end in CR LF), or "closed" when no such line came.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "mcp/rpc.hpp"
#include "support/process.hpp"

namespace {

using vesk::fuzz::check;
using vesk::mcp::RpcResult;

std::string describe(const RpcResult& result) {
  if (result) return "result " + (*result)->dump();
  return "error " + result.error().text();
}

std::string expected(std::string_view stream) {
  for (std::size_t start = 0, lf; (lf = stream.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    std::string_view line = stream.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto message = vesk::mcp::parse_server_json(line);
    if (!message) continue;
    const auto& value = **message;
    if (!value.is_object()) continue;
    const auto id = value.find("id");
    if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != 1) continue;
    return describe(vesk::mcp::answer(std::move(*message)));
  }
  // The ending names the request that was waiting.
  return describe(std::unexpected(vesk::mcp::RpcError{vesk::mcp::RpcError::Closed{"fuzz"}}));
}

// Never destroyed: the clean-up at exit still needs it.
const std::filesystem::path& stream_file() {
  static const auto* file = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vesk-mcp-fuzz-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    auto* made = new std::filesystem::path(std::filesystem::path(dir) / "stream");
    std::atexit([] { std::filesystem::remove_all(stream_file().parent_path()); });
    return made;
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t block = 1 + data[0];
  const std::string_view stream = vesk::fuzz::as_text(data + 1, size - 1);
  std::ofstream(stream_file(), std::ios::binary | std::ios::trunc).write(stream.data(), static_cast<std::streamsize>(stream.size()));

  vesk::support::ProcessSpec spec;
  spec.argv = {"sh", "-c", "read -r request && exec dd bs=\"$1\" status=none <\"$0\"", stream_file().string(),
               std::to_string(block)};
  spec.stdin_mode = vesk::support::Stdio::pipe;
  spec.stdout_mode = vesk::support::Stdio::pipe;
  spec.stderr_mode = vesk::support::Stdio::null;
  auto child = vesk::support::ChildProcess::spawn(spec);
  check(child.has_value(), "the server starts");
  auto connection = vesk::mcp::Connection::attach(std::move(*child), "fuzz");
  check(connection.has_value(), "the connection attaches");
  const RpcResult got =
      (*connection)->request("fuzz", vesk::support::JsonValue(nlohmann::ordered_json::object()), 60000, {});
  const std::string want = expected(stream);
  if (describe(got) != want) {
    std::fprintf(stderr, "got:  %s\nwant: %s\n", describe(got).c_str(), want.c_str());
    vesk::fuzz::fail("the request gets the answer of the first line with its id");
  }
  return 0;
}
