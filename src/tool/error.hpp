// ToolError: how a tool call fails. Every tool and the core's dispatch build
// these; the text of each variant is also what the model reads back.
// `Custom` carries a tool's own failure as a snake_case kind and a message.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::tool {

class ToolError {
 public:
  struct InvalidArguments {
    std::string tool;
    std::string message;
    bool operator==(const InvalidArguments&) const = default;
  };
  struct Custom {
    std::string kind;
    std::string message;
    bool operator==(const Custom&) const = default;
  };
  struct Denied {
    std::string reason;
    bool operator==(const Denied&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Timeout {
    std::uint64_t ms = 0;
    bool operator==(const Timeout&) const = default;
  };
  struct NotImplemented {
    std::string what;
    bool operator==(const NotImplemented&) const = default;
  };

  // Alternatives in this order; index() is the variant number.
  using Variant = std::variant<InvalidArguments, Custom, Denied, Cancelled, Timeout, NotImplemented>;

  ToolError(Variant value) : value(std::move(value)) {}  // NOLINT: implicit on purpose

  static ToolError invalid_arguments(std::string tool, std::string message) {
    return ToolError(InvalidArguments{std::move(tool), std::move(message)});
  }
  static ToolError custom(std::string_view kind, std::string_view message) {
    return ToolError(Custom{std::string(kind), std::string(message)});
  }
  // Takes an owned message without copying it.
  template <class S>
  requires std::same_as<S, std::string>
  static ToolError custom(std::string_view kind, S&& message) {
    return ToolError(Custom{std::string(kind), std::move(message)});
  }
  static ToolError denied(std::string reason) { return ToolError(Denied{std::move(reason)}); }
  static ToolError cancelled() { return ToolError(Cancelled{}); }
  static ToolError timeout(std::uint64_t ms) { return ToolError(Timeout{ms}); }
  static ToolError not_implemented(std::string what) { return ToolError(NotImplemented{std::move(what)}); }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }

  // The kind word of a Custom error; empty for every other variant.
  std::string_view custom_kind() const noexcept;

  // "invalid arguments for `{}`: {}", "{}: {}", "denied: {}", "cancelled",
  // "timed out after {}ms", "not implemented: {}".
  std::string message() const;

  Variant value;

  bool operator==(const ToolError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ToolError& error);

}  // namespace vesk::tool

template <>
struct fmt::formatter<vesk::tool::ToolError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vesk::tool::ToolError& error, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", error.message());
  }
};
