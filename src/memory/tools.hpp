// memory_read and memory_write: the model's hands on the memory store. Each
// call runs one store operation and answers one short text; store failures
// reach the model as tool errors carrying the failure's code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store.hpp"
#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::memory {

enum class WriteMode : std::uint8_t { replace, append };

struct MemoryReadArgs {
  std::optional<std::string> name;
  static tool::ArgsSchema schema();
};
struct MemoryWriteArgs {
  std::string name;
  std::string content;
  WriteMode mode = WriteMode::replace;
  static tool::ArgsSchema schema();
};

support::json::Read<void> read_json(const support::json::Node& node, MemoryReadArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, MemoryWriteArgs& out);

struct MemoryText {
  std::string text;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const MemoryText& out);

// A store failure as the tools' error: its code as the kind, its text as the message.
tool::ToolError refuse(const StoreError& error);

class MemoryRead {
 public:
  using Args = MemoryReadArgs;
  using Output = MemoryText;
  static constexpr std::string_view kId = "memory_read";
  explicit MemoryRead(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<const Store> store_;
};

class MemoryWrite {
 public:
  using Args = MemoryWriteArgs;
  using Output = MemoryText;
  static constexpr std::string_view kId = "memory_write";
  explicit MemoryWrite(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<const Store> store_;
};

}  // namespace vesk::memory
