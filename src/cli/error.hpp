// Error: the command layer's failure, an outer message over a chain of causes.
//
// A component's failure enters through `to_error`, which uses the
// specialisation of `ErrorFrom<E>` for its type (a new kind of failure adds one
// in cli/); each layer may wrap a failure in a context sentence with `context`
// / `with_context`; only the process entry prints it, with `report()`.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::support {
struct FileError;
}
namespace vesk::paths {
struct PathError;
}

namespace vesk::cli {

class Error {
 public:
  // A message of the command layer's own ("unknown vendor `x`"), or a
  // failure's display text with the causes under it, outermost first.
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A system I/O failure: "{description} (os error {number})".
  static Error from_io(std::error_code code);

  // This failure under a sentence that says what was being done: the sentence
  // becomes the outer message and the old outer message the first cause.
  Error context(std::string sentence) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The report the entry prints on standard error:
  //   Error: <message>
  //   (blank line, "Caused by:", then one cause indented by four blanks, or
  //   several numbered from 0 in a five-character field)
  std::string report() const;
  // The message and every cause joined by ": ", for text inside other output.
  std::string one_line() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

// How a failure of type E becomes an Error: `static Error make(const E&)`,
// the failure's display text over its own causes, if it has any.
template <class E>
struct ErrorFrom;

template <>
struct ErrorFrom<Error> {
  static Error make(Error error) { return error; }
};
template <>
struct ErrorFrom<std::error_code> {
  static Error make(const std::error_code& code) { return Error::from_io(code); }
};
// A component's plain message (such as a word reader's refusal).
template <>
struct ErrorFrom<std::string> {
  static Error make(std::string message) { return Error(std::move(message)); }
};
template <>
struct ErrorFrom<support::FileError> {
  static Error make(const support::FileError& error);
};
template <>
struct ErrorFrom<paths::PathError> {
  static Error make(const paths::PathError& error);
};

// Any component failure that shows itself with `message()`; one that has a
// cause of its own (`cause()`, such as the system error under a failed read)
// brings it along as the first cause.
template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
struct ErrorFrom<E> {
  static Error make(const E& error) {
    if constexpr (requires {
                    { error.cause() } -> std::convertible_to<std::optional<std::string>>;
                  }) {
      if (std::optional<std::string> cause = error.cause()) return Error(error.message(), {std::move(*cause)});
    }
    return Error(error.message());
  }
};

template <class E>
Error to_error(E&& failure) {
  return ErrorFrom<std::remove_cvref_t<E>>::make(std::forward<E>(failure));
}

// A failing result's error as an Error, unchanged; a success passes through.
template <class T, class E>
Result<T> lift(std::expected<T, E> result) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(to_error(std::move(result.error())));
}

// A failing result wrapped in `sentence`; a success passes through untouched.
template <class T, class E>
Result<T> context(std::expected<T, E> result, std::string_view sentence) {
  if (result.has_value()) return lift(std::move(result));
  return std::unexpected(to_error(std::move(result.error())).context(std::string(sentence)));
}

// As `context`, with the sentence made by `make_sentence()` only on failure.
template <class T, class E, class F>
  requires std::is_invocable_r_v<std::string, F>
Result<T> with_context(std::expected<T, E> result, F&& make_sentence) {
  if (result.has_value()) return lift(std::move(result));
  return std::unexpected(to_error(std::move(result.error())).context(std::forward<F>(make_sentence)()));
}

// An absent value as an error whose message is `sentence`, without causes.
template <class T>
Result<T> context(std::optional<T> value, std::string_view sentence) {
  if (value.has_value()) return std::move(*value);
  return std::unexpected(Error(std::string(sentence)));
}

}  // namespace vesk::cli
