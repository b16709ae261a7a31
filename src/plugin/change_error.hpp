// ChangeError: the failure of a plugin change (add, update, remove, a trust
// decision) or of finding what is installed, an outer message over the
// causes under it, outermost first. The command layer shows it as it is.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "plugin/plugin_error.hpp"

namespace vesk::plugin {

struct ChangeError {
  explicit ChangeError(std::string text, std::vector<std::string> under = {})
      : message(std::move(text)), causes(std::move(under)) {}

  std::string message;
  std::vector<std::string> causes;

  // A system I/O failure: "{description} (os error {number})".
  static ChangeError from_io(const std::error_code& code);
  // The same under `sentence` ("reading /x: No such file or directory (os error 2)").
  static ChangeError from_io(const std::error_code& code, std::string sentence);
  // A package or file failure under `sentence`, its own cause kept below it.
  static ChangeError from(const PluginError& error, std::string sentence);

  // This failure under a sentence that says what was being done.
  ChangeError context(std::string sentence) &&;
  // The message and every cause joined by ": ".
  std::string one_line() const;
};

template <class T>
using ChangeResult = std::expected<T, ChangeError>;

}  // namespace vesk::plugin
