// The validated numeric settings of the merged configuration: memory sizes,
// subagent and background limits, the output-token limit and the model-list
// lifetime. Each check takes the raw value read from a file and gives it back
// or gives the one-line message that the loader reports behind a layer's name.
// Defaults are the members' initial values; they are never checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "paths/abs_path.hpp"

namespace vesk::config_types {

struct MemoryConfig {
  std::optional<paths::AbsPath> dir;
  std::uint32_t summary_max_bytes = 8192;  // 0 means no summary
  std::uint32_t entry_max_bytes = 32768;

  // At most 65536.
  static std::expected<std::uint32_t, std::string> check_summary_max_bytes(std::uint32_t value);
  // From 1024 to 1048576.
  static std::expected<std::uint32_t, std::string> check_entry_max_bytes(std::uint32_t value);

  bool operator==(const MemoryConfig&) const = default;
};

struct SubagentLimits {
  std::uint8_t max_concurrent = 3;
  std::uint64_t timeout_millis = 600000;
  std::uint64_t collect_timeout_millis = 600000;

  // From 1 to 16.
  static std::expected<std::uint8_t, std::string> check_concurrent(std::uint8_t value);
  // From 60000 to 3600000 milliseconds.
  static std::expected<std::uint64_t, std::string> check_timeout(std::uint64_t value);
  // From 10000 to 3600000 milliseconds.
  static std::expected<std::uint64_t, std::string> check_collect_timeout(std::uint64_t value);

  bool operator==(const SubagentLimits&) const = default;
};

struct BackgroundLimits {
  std::uint8_t max_concurrent = 8;
  std::uint64_t output_bytes = 262144;
  std::uint64_t kill_grace_millis = 2000;

  // From 1 to 32.
  static std::expected<std::uint8_t, std::string> check_concurrent(std::uint8_t value);
  // From 4096 to 8388608 bytes.
  static std::expected<std::uint64_t, std::string> check_output_bytes(std::uint64_t value);
  // At most 30000 milliseconds.
  static std::expected<std::uint64_t, std::string> check_kill_grace(std::uint64_t value);

  bool operator==(const BackgroundLimits&) const = default;
};

// The most tokens one model reply may have: 256 to 200000, default 8192.
class MaxOutputTokens {
 public:
  static constexpr std::uint32_t kDefault = 8192;

  MaxOutputTokens() = default;
  static std::expected<MaxOutputTokens, std::string> make(std::uint32_t value);

  std::uint32_t get() const { return value_; }
  bool operator==(const MaxOutputTokens&) const = default;

 private:
  explicit MaxOutputTokens(std::uint32_t value) : value_(value) {}
  std::uint32_t value_ = kDefault;
};

// How long a fetched model list stays fresh: at most 604800 seconds, default 21600.
class ModelCatalogTtl {
 public:
  static constexpr std::uint64_t kDefault = 21600;

  ModelCatalogTtl() = default;
  static std::expected<ModelCatalogTtl, std::string> make(std::uint64_t seconds);

  std::uint64_t seconds() const { return seconds_; }
  bool operator==(const ModelCatalogTtl&) const = default;

 private:
  explicit ModelCatalogTtl(std::uint64_t seconds) : seconds_(seconds) {}
  std::uint64_t seconds_ = kDefault;
};

// The merged settings of the tables whose checks are the loader's own.
struct CompactionConfig {
  std::uint64_t keep_recent_messages = 4;
  std::uint32_t context_window = 128000;
  std::uint8_t trigger_percent = 80;  // 1 to 99
  bool operator==(const CompactionConfig&) const = default;
};

struct CheckpointConfig {
  std::uint32_t keep_days = 14;
  std::uint32_t max_tree_mb = 2048;
  bool enabled = true;
  bool operator==(const CheckpointConfig&) const = default;
};

struct PluginLimits {
  std::uint64_t hook_timeout_millis = 30000;
  std::uint64_t mcp_startup_timeout_millis = 15000;
  std::uint64_t mcp_call_timeout_millis = 120000;
  bool operator==(const PluginLimits&) const = default;
};

}  // namespace vesk::config_types
