// RolloutError: why a session's files (rollout.jsonl, the session directory,
// the prompt history) could not be written or read. The session wraps it in
// its own error and shows message() unchanged: "<path>: <cause>".
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace vesk::core {

enum class RolloutErrorKind { Serialize, Io };

struct RolloutError {
  // An event that could not be turned into JSON; nothing was written.
  struct Serialize {
    std::string message;
    bool operator==(const Serialize&) const = default;
  };
  // `path` is the file or directory concerned (lossy UTF-8), `source` the
  // cause's text and `code` the OS reason when there was one.
  struct Io {
    std::string path;
    std::string source;
    std::error_code code{};
    bool operator==(const Io&) const = default;
  };

  // Alternatives in the order of RolloutErrorKind.
  std::variant<Serialize, Io> value;

  RolloutErrorKind kind() const { return static_cast<RolloutErrorKind>(value.index()); }
  // "could not serialize a session event: {}" or "{path}: {source}".
  std::string message() const;
  // Serialize("…") or Io { path: "…", source: "…" }.
  std::string debug() const;
  // The OS reason of an Io error; empty otherwise.
  std::error_code code() const;

  static RolloutError io(const std::filesystem::path& path, std::error_code code);
  static RolloutError io(const std::filesystem::path& path, std::string source, std::error_code code = {});
  static RolloutError serialize(std::string message) { return {Serialize{std::move(message)}}; }

  bool operator==(const RolloutError&) const = default;
};

}  // namespace vesk::core
