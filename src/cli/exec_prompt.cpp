#include "cli/exec_prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/utf8.hpp"

namespace vesk::cli::exec_prompt {
namespace {

constexpr std::string_view kReading = "reading the prompt from stdin";

Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_io(std::error_code(errno, std::system_category())).context(std::string(kReading)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(Error("the input is not valid UTF-8").context(std::string(kReading)));
  }
  return text;
}

}  // namespace

Result<std::string> read_prompt(const std::optional<std::string>& argument, int input_fd) {
  std::string prompt;
  if (argument) {
    prompt = *argument;
  } else {
    auto read = read_all(input_fd);
    if (!read) return std::unexpected(std::move(read.error()));
    prompt = std::move(*read);
  }
  if (support::utf8::trim_white_space(prompt).empty()) {
    return std::unexpected(Error("no prompt given; pass one as an argument or on stdin"));
  }
  return prompt;
}

}  // namespace vesk::cli::exec_prompt
