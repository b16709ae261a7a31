// CheckpointError: why the snapshot store could not be opened or could not
// snapshot, compare or restore the working tree. The session wraps it as its
// own checkpoint error and shows message() in warnings and in the transcript.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/core.h>

namespace vesk::checkpoint {

enum class CheckpointErrorKind { NoGit, TooLarge, Command, Io };

struct CheckpointError {
  struct NoGit {
    bool operator==(const NoGit&) const = default;
  };
  // The running total when the guard stopped counting, not the whole tree.
  struct TooLarge {
    std::uint64_t megabytes = 0;
    std::uint32_t limit = 0;
    bool operator==(const TooLarge&) const = default;
  };
  // `command` is git's subcommand ("add", "diff", ...), `message` its trimmed
  // stderr, or how it ended when it said nothing; `signal` the signal that
  // ended it (0 when it exited or never ran).
  struct Command {
    std::string command;
    std::string message;
    int signal = 0;
    bool operator==(const Command&) const = default;
  };
  // `source` is the platform's own text; `code` is set when the failure came
  // with an errno (empty for failures of a git child that has no errno).
  struct Io {
    std::string path;
    std::string source;
    std::error_code code{};
    bool operator==(const Io&) const = default;
  };

  // Alternatives in the order of CheckpointErrorKind.
  std::variant<NoGit, TooLarge, Command, Io> value;

  CheckpointErrorKind kind() const { return static_cast<CheckpointErrorKind>(value.index()); }
  std::string message() const;

  static CheckpointError io(std::string path, std::error_code code) {
    return {Io{std::move(path), code.message(), code}};
  }

  bool operator==(const CheckpointError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CheckpointError& error);

}  // namespace vesk::checkpoint

template <>
struct fmt::formatter<vesk::checkpoint::CheckpointError> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const vesk::checkpoint::CheckpointError& e, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
