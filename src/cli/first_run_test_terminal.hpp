// ScriptedTerminal: the first-run dialogue's terminal in tests. It answers
// reads from a script of lines (then end of input) and keeps what was
// written and which answers were read as secrets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/first_run_terminal.hpp"

namespace vesk::cli::first_run {

class ScriptedTerminal final : public Terminal {
 public:
  explicit ScriptedTerminal(std::vector<std::string> lines = {}) : lines_(std::move(lines)) {}

  void write(std::string_view text) override { output_ += text; }
  std::optional<std::string> read_line() override { return next(false); }
  std::optional<std::string> read_secret(std::string_view prompt) override {
    output_ += prompt;
    return next(true);
  }

  const std::string& output() const { return output_; }
  const std::vector<std::string>& secrets() const { return secrets_; }
  std::size_t unread() const { return lines_.size() - next_; }

 private:
  std::optional<std::string> next(bool secret) {
    if (next_ == lines_.size()) return std::nullopt;
    std::string line = lines_[next_++];
    if (secret) secrets_.push_back(line);
    return line;
  }

  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::string output_;
  std::vector<std::string> secrets_;
};

}  // namespace vesk::cli::first_run
