#include "plugin/change_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace vesk::plugin {

// The wording of the command layer's own I/O failures, so a message reads
// the same whichever side of the boundary it was made on.
ChangeError ChangeError::from_io(const std::error_code& code) {
  return ChangeError{fmt::format("{} (os error {})", code.message(), code.value()), {}};
}

ChangeError ChangeError::from_io(const std::error_code& code, std::string sentence) {
  return from_io(code).context(std::move(sentence));
}

ChangeError ChangeError::from(const PluginError& error, std::string sentence) {
  std::vector<std::string> causes{error.head()};
  if (error.source) causes.push_back(*error.source);
  return ChangeError{std::move(sentence), std::move(causes)};
}

ChangeError ChangeError::context(std::string sentence) && {
  std::vector<std::string> outer;
  outer.reserve(causes.size() + 1);
  outer.push_back(std::move(message));
  for (auto& cause : causes) outer.push_back(std::move(cause));
  return ChangeError{std::move(sentence), std::move(outer)};
}

std::string ChangeError::one_line() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace vesk::plugin
