// ToolStream: what a typed tool's `execute` hands back — progress items and a
// terminal item holding the call's result. A call runs on the session's
// thread, so the stream is pulled: next() blocks until the tool has its next
// item. The adapter drains it with into_terminal(); a tool that reports no
// progress returns terminal_only(result).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tool/error.hpp"

namespace vesk::tool {

template <class Output>
using ToolResultOf = std::expected<Output, ToolError>;

template <class Output>
struct ToolStreamItem {
  struct Progress {
    std::string text;
  };
  struct Terminal {
    ToolResultOf<Output> result;
  };

  std::variant<Progress, Terminal> value;

  static ToolStreamItem progress(std::string text) { return ToolStreamItem{Progress{std::move(text)}}; }
  static ToolStreamItem terminal(ToolResultOf<Output> result) { return ToolStreamItem{Terminal{std::move(result)}}; }
  bool is_terminal() const noexcept { return std::holds_alternative<Terminal>(value); }
};

// The error of a stream that ended without a terminal item.
ToolError no_terminal_error();

template <class Output>
class ToolStream {
 public:
  using Item = ToolStreamItem<Output>;
  // Gives the next item, or nothing once the stream has ended. Called until it
  // gives nothing, and not after.
  using Pull = std::move_only_function<std::optional<Item>()>;

  explicit ToolStream(Pull pull, std::optional<std::size_t> remaining = std::nullopt)
      : pull_(std::move(pull)), remaining_(remaining) {}

  // The stream whose only item is the terminal `result`.
  static ToolStream terminal_only(ToolResultOf<Output> result) {
    std::optional<Item> item(Item::terminal(std::move(result)));
    return ToolStream(
        [item = std::move(item)]() mutable -> std::optional<Item> {
          std::optional<Item> out = std::move(item);
          item.reset();
          return out;
        },
        1);
  }

  // A stream of items known up front (tests, tools that batch their progress).
  static ToolStream of_items(std::vector<Item> items) {
    const std::size_t count = items.size();
    return ToolStream(
        [items = std::move(items), next = std::size_t{0}]() mutable -> std::optional<Item> {
          if (next == items.size()) return std::nullopt;
          return std::move(items[next++]);
        },
        count);
  }

  std::optional<Item> next() {
    if (ended_) return std::nullopt;
    std::optional<Item> item = pull_();
    if (!item) {
      ended_ = true;
      remaining_ = 0;
    } else if (remaining_ && *remaining_ > 0) {
      --*remaining_;
    }
    return item;
  }

  // How many items are left, when the stream knows.
  std::optional<std::size_t> size_hint() const noexcept { return remaining_; }

  // Drains the stream to its end: progress is dropped, the last terminal item
  // wins; a stream without one gives the "tool_stream_no_terminal" error.
  ToolResultOf<Output> into_terminal() && {
    ToolResultOf<Output> last = std::unexpected(no_terminal_error());
    while (std::optional<Item> item = next()) {
      if (auto* terminal = std::get_if<typename Item::Terminal>(&item->value)) last = std::move(terminal->result);
    }
    return last;
  }

 private:
  Pull pull_;
  std::optional<std::size_t> remaining_;
  bool ended_ = false;
};

}  // namespace vesk::tool
