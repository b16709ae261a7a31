// list_dir: the built-in tool through which the model sees the immediate
// entries of a directory, ignored and hidden entries left out, directories
// marked with a trailing '/', at most 500 names in byte order. Read-only,
// offered in every sandbox mode, and allowed to list outside the workspace,
// but not /proc, /sys and their kin (support/kernel_files.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::tools::list_dir {

inline constexpr std::size_t kEntryLimit = 500;

struct ListDirArgs {
  std::optional<std::string> path;  // none: the workspace root

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, ListDirArgs& out);

struct ListDirOutput {
  std::string path;                  // display form
  std::vector<std::string> entries;  // bare names, directories with a trailing '/'
  bool truncated = false;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const ListDirOutput& out);

class ListDir {
 public:
  using Args = ListDirArgs;
  using Output = ListDirOutput;
  static constexpr std::string_view kId = "list_dir";

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const ListDirArgs&) const {
    return tool::ApprovalRequirement::ByPolicy;
  }
  tool::ToolResultOf<ListDirOutput> run(ListDirArgs args, tool::ToolCallContext ctx) const;
};

struct Collected {
  std::vector<std::string> names;  // in the file system's order
  bool truncated = false;          // a 501st listable entry was there
};

// The listable entries of `directory`, one level deep, at most 500. Fails
// with the reason when the directory itself cannot be read; what cannot be
// read inside it (an entry, an ignore file) is left out.
std::expected<Collected, std::string> collect(const paths::AbsPath& directory);

}  // namespace vesk::tools::list_dir
