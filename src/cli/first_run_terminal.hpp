// Terminal: the lines the first-run dialogue reads and the text it writes,
// behind one small interface so the dialogue runs the same against the real
// terminal (StdioTerminal) and against a script in tests. An API key is read
// with read_secret, which the real terminal reads without echo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth-api/login_ui.hpp"

namespace vesk::cli::first_run {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Writes the text at once (nothing is held back in a buffer). A failure to
  // write is not reported: the dialogue goes on reading.
  virtual void write(std::string_view text) = 0;

  // One line without its line break; none at end of input (nothing read
  // before it) or on a read error. A last line without a line break counts.
  virtual std::optional<std::string> read_line() = 0;

  // Writes the prompt, then reads as read_line, but what is typed is not
  // shown. The prompt comes only once echo is off, so a key pasted the moment
  // it appears is never echoed.
  virtual std::optional<std::string> read_secret(std::string_view prompt) = 0;

  // What a vendor's sign-in shows the person through (an address to open, a
  // device code, a notice). By default the texts are written here.
  virtual std::shared_ptr<auth_api::LoginUi> login_ui();
};

// Standard input and standard output (or the given descriptors). When input
// is a terminal, read_secret turns its echo off for the one line and puts the
// settings back afterwards, also at end of input, on a read error, and when an
// interrupt, quit, hang-up or termination signal ends the process meanwhile.
class StdioTerminal final : public Terminal {
 public:
  StdioTerminal() = default;
  StdioTerminal(int input_fd, int output_fd) : in_(input_fd), out_(output_fd) {}

  void write(std::string_view text) override;
  std::optional<std::string> read_line() override;
  std::optional<std::string> read_secret(std::string_view prompt) override;
  // Sign-ins started from the dialogue open the browser like `vesk login`.
  std::shared_ptr<auth_api::LoginUi> login_ui() override;

 private:
  int in_ = 0;
  int out_ = 1;
};

}  // namespace vesk::cli::first_run
