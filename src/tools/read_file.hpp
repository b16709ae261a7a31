// read_file: the built-in tool through which the model reads a text file, a
// page of numbered lines at a time. Read-only, offered in every sandbox mode,
// and allowed to read outside the workspace, but never a process, kernel or
// device file (support/kernel_files.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::tools::read_file {

inline constexpr std::uint64_t kLineLimit = 2000;
inline constexpr std::size_t kReadLimit = 262144;
inline constexpr std::size_t kTextCap = 65536;

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> offset;  // 1-based first line; 0 and none mean 1
  std::optional<std::uint64_t> limit;   // most lines; none and >= 2000 mean 2000

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, ReadFileArgs& out);

struct ReadFileOutput {
  std::string path;  // display form
  std::uint64_t start_line = 1;
  std::uint64_t line_count = 0;
  bool truncated = false;
  std::string text;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const ReadFileOutput& out);

class ReadFile {
 public:
  using Args = ReadFileArgs;
  using Output = ReadFileOutput;
  static constexpr std::string_view kId = "read_file";

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<ReadFileOutput> run(ReadFileArgs args, tool::ToolCallContext ctx) const;
};

// The numbered page of `text` (already decoded) from line `first`, at most `wanted` lines.
ReadFileOutput page(std::string display, std::string_view text, std::uint64_t first, std::uint64_t wanted);

}  // namespace vesk::tools::read_file
