// ToolDyn: a tool as the core holds and calls it, behind one shared, thread-safe
// interface; and the adapter that makes a ToolDyn of any typed Tool.
//
// A component writes a tool as a plain type with an argument record (`Args`,
// with a read_json overload and a static `schema()`), an output record
// (`Output`, with `render()` and a write_json overload), a constant `kId` and
// the operations `description`, `capabilities` and `run`; it may add
// `call_approval`, `should_list` and `execute` to replace the defaults. Then
// `into_dyn(MyTool{...})` gives the shared ToolDyn the core works with.
// `call` blocks on the caller's thread; a long body asks the context's cancel
// token, or waits on it.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/abs_path.hpp"
#include "protocol/message.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"
#include "tool/args.hpp"
#include "tool/error.hpp"
#include "tool/schema.hpp"
#include "tool/stream.hpp"
#include "tool/types.hpp"

namespace vesk::tool {

class ToolDyn {
 public:
  virtual ~ToolDyn() = default;

  virtual ToolId id() const = 0;
  virtual std::string description(const ListToolsContext& ctx) const = 0;
  virtual ToolCapabilities capabilities() const = 0;
  // The approval need of this particular call; never fails.
  virtual ApprovalRequirement call_approval(const paths::AbsPath& workspace_root,
                                            const support::JsonValue& arguments) const = 0;
  virtual bool should_list(const ListToolsContext& ctx) const = 0;
  // The parameter schema offered to the model.
  virtual support::JsonValue input_schema() const = 0;
  // Runs the call to its end on the calling thread.
  virtual std::expected<TypedToolOutput, ToolError> call(ToolCallContext ctx, support::JsonValue arguments) const = 0;
};

// An output record: shown to the model by render(), kept as JSON by write_json.
template <class O>
concept ToolOutput = requires(const O& output, support::json::Writer& w) {
  { output.render() } -> std::same_as<std::vector<protocol::ContentBlock>>;
  write_json(w, output);
};

// An argument record: readable from JSON and describable as a schema.
template <class A>
concept ToolArgs = std::default_initializable<A> && requires(const support::json::Node& node, A& args) {
  { read_json(node, args) } -> std::same_as<support::json::Read<void>>;
  { A::schema() } -> std::same_as<ArgsSchema>;
};

template <class T>
concept Tool = requires(const T& tool, const ListToolsContext& list, typename T::Args args, ToolCallContext ctx) {
  requires ToolArgs<typename T::Args>;
  requires ToolOutput<typename T::Output>;
  { T::kId } -> std::convertible_to<std::string_view>;
  { tool.description(list) } -> std::convertible_to<std::string>;
  { tool.capabilities() } -> std::same_as<ToolCapabilities>;
  { tool.run(std::move(args), std::move(ctx)) } -> std::same_as<ToolResultOf<typename T::Output>>;
};

namespace detail {

// The output record's JSON text as a value; fails with
// "tool_output_not_serializable" when the text does not parse back.
std::expected<support::JsonValue, ToolError> output_value(const std::string& json_text);

}  // namespace detail

// The typed tool's operations with their defaults filled in, for callers that
// hold the concrete type (tests, tools wrapping another tool).
template <Tool T>
ApprovalRequirement typed_call_approval(const T& tool, const paths::AbsPath& root, const typename T::Args& args) {
  if constexpr (requires {
                  { tool.call_approval(root, args) } -> std::same_as<ApprovalRequirement>;
                }) {
    return tool.call_approval(root, args);
  } else {
    return tool.capabilities().approval;
  }
}

template <Tool T>
ToolStream<typename T::Output> typed_execute(const T& tool, typename T::Args args, ToolCallContext ctx) {
  if constexpr (requires {
                  { tool.execute(std::move(args), std::move(ctx)) } -> std::same_as<ToolStream<typename T::Output>>;
                }) {
    return tool.execute(std::move(args), std::move(ctx));
  } else {
    return ToolStream<typename T::Output>::terminal_only(tool.run(std::move(args), std::move(ctx)));
  }
}

template <Tool T>
class ToolAdapter final : public ToolDyn {
 public:
  explicit ToolAdapter(T tool) : tool_(std::move(tool)) {}

  const T& typed() const noexcept { return tool_; }

  ToolId id() const override { return ToolId(std::string_view(T::kId)); }

  std::string description(const ListToolsContext& ctx) const override { return tool_.description(ctx); }

  ToolCapabilities capabilities() const override { return tool_.capabilities(); }

  ApprovalRequirement call_approval(const paths::AbsPath& workspace_root,
                                    const support::JsonValue& arguments) const override {
    auto args = read_arguments<typename T::Args>(arguments);
    if (!args) return tool_.capabilities().approval;
    return typed_call_approval(tool_, workspace_root, *args);
  }

  bool should_list(const ListToolsContext& ctx) const override {
    if constexpr (requires {
                    { tool_.should_list(ctx) } -> std::convertible_to<bool>;
                  }) {
      return tool_.should_list(ctx);
    } else {
      return true;
    }
  }

  support::JsonValue input_schema() const override { return root_schema(T::Args::schema()); }

  std::expected<TypedToolOutput, ToolError> call(ToolCallContext ctx, support::JsonValue arguments) const override {
    std::string tool_id{std::string_view(T::kId)};
    auto args = read_arguments<typename T::Args>(arguments);
    if (!args) return std::unexpected(ToolError::invalid_arguments(std::move(tool_id), args.error().message));
    ToolResultOf<typename T::Output> output = typed_execute(tool_, std::move(*args), std::move(ctx)).into_terminal();
    if (!output) return std::unexpected(std::move(output.error()));
    std::vector<protocol::ContentBlock> content = output->render();
    support::json::Writer w;
    write_json(w, *output);
    auto value = detail::output_value(w.text());
    if (!value) return std::unexpected(std::move(value.error()));
    return TypedToolOutput{std::move(tool_id), std::move(content), std::move(*value)};
  }

 private:
  T tool_;
};

template <Tool T>
std::shared_ptr<ToolDyn> into_dyn(T tool) {
  return std::make_shared<ToolAdapter<T>>(std::move(tool));
}

}  // namespace vesk::tool
