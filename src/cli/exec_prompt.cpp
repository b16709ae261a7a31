/*
 * Takes the exec prompt from the argument or from a file descriptor, refusing a blank prompt.
 * Input from the descriptor is read in 64 KiB chunks into StdinText, which enforces the size limit
 * and checks UTF-8 incrementally. A character split across reads is held back until its remaining
 * bytes arrive.
 */
#include "cli/exec_prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::cli::exec_prompt {
namespace {

constexpr std::string_view kReading = "reading the prompt from stdin";
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string size_text(std::size_t bytes) {
  // For example, the 16 MiB limit prints as "16 MiB", while a limit of 1000 prints as "1000
  // bytes".
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

Error not_utf8() { return Error("the input is not valid UTF-8"); }

// Whether the bytes from `pos` to the end begin a character whose remaining
// bytes have not arrived yet (a lead byte, then only bytes that may follow it).
bool unfinished_at_end(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The tail counts as unfinished only when it starts with a multibyte lead byte and the invalid
  // run reaches exactly to the end of the text.
  return lead >= 0xC2 && lead <= 0xF4 && support::utf8::invalid_run_length(text, pos) == text.size() - pos;
}

Result<std::string> read_all(int fd, std::size_t limit) {
  StdinText text(limit);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of input: finish() still fails if a character was left incomplete.
    if (n == 0) return std::move(text).finish();
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_io(std::error_code(errno, std::system_category())));
    }
    if (auto added = text.add(std::string_view(buffer, static_cast<std::size_t>(n))); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
}

}  // namespace

Result<void> StdinText::add(std::string_view piece) {
  // Compared as the room left rather than as a sum, so it cannot overflow; text_ never exceeds
  // limit_ because the check comes before the append.
  if (piece.size() > limit_ - text_.size()) {
    return std::unexpected(Error(fmt::format("the prompt on standard input is larger than {}", size_text(limit_))));
  }
  text_.append(piece);
  // Only bytes from checked_ onward are checked, so earlier text is never checked again.
  const std::string_view unchecked = std::string_view(text_).substr(checked_);
  const std::size_t bad = support::utf8::first_invalid(unchecked);
  if (bad == std::string_view::npos) {
    checked_ = text_.size();
    return {};
  }
  if (!unfinished_at_end(unchecked, bad)) return std::unexpected(not_utf8());
  // checked_ stops before the split character. For example, if a piece ends with E2 82, the next
  // piece's AC completes the character and the check then passes.
  checked_ += bad;
  return {};
}

Result<std::string> StdinText::finish() && {
  if (checked_ != text_.size()) return std::unexpected(not_utf8());
  return std::move(text_);
}

Result<std::string> read_prompt(const std::optional<std::string>& argument, int input_fd, std::size_t limit) {
  std::string prompt;
  if (argument) {
    // The argument is used as given, and standard input is not read at all.
    prompt = *argument;
  } else {
    auto read = read_all(input_fd, limit);
    if (!read) return std::unexpected(std::move(read.error()).context(std::string(kReading)));
    prompt = std::move(*read);
  }
  // White space is trimmed only for this test; the prompt itself is returned unchanged.
  if (support::utf8::trim_white_space(prompt).empty()) {
    return std::unexpected(Error("no prompt given; pass one as an argument or on stdin"));
  }
  return prompt;
}

}  // namespace vesk::cli::exec_prompt
