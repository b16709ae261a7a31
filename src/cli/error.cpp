/*
 * Builds the text of an Error: from_io formats a system error, context moves the old outer message
 * to the front of the cause chain, report lays out the multi-line form the entry prints, and
 * one_line joins everything with ": ".
 */
#include "cli/error.hpp"

#include <fmt/core.h>

#include "paths/path_error.hpp"
#include "support/atomic_file.hpp"

namespace vesk::cli {
namespace {

// Appends `text` line by line, `first` before its first line and `rest`
// before each further non-empty one.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  // A trailing newline yields one more, empty line without the `rest` prefix: "a\n" gives first +
  // "a\n" and then "\n".
  bool first_line = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (first_line) {
      out += first;
    } else if (!line.empty()) {
      out += rest;
    }
    out += line;
    out.push_back('\n');
    first_line = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

Error Error::from_io(std::error_code code) {
  return Error(fmt::format("{} (os error {})", code.message(), code.value()));
}

Error Error::context(std::string sentence) && {
  std::vector<std::string> causes;
  // One slot more than the old causes, for the old outer message that goes first.
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return Error(std::move(sentence), std::move(causes));
}

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  out.push_back('\n');
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    append_indented(out, causes_.front(), "    ", "    ");
    return out;
  }
  // Each prefix is seven characters wide, "    0: " for the first cause, matching the seven blanks
  // before its further lines.
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    append_indented(out, causes_[i], fmt::format("{:>5}: ", i), "       ");
  }
  return out;
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error ErrorFrom<support::FileError>::make(const support::FileError& error) { return Error(error.message); }

Error ErrorFrom<paths::PathError>::make(const paths::PathError& error) { return Error(error.message()); }

}  // namespace vesk::cli
