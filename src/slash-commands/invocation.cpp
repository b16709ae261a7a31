/*
 * Splits a typed line into a command word and its arguments, and builds the prompt a plugin
 * command sends. command_words decodes UTF-8 so that any Unicode white space ends the word.
 * command_prompt reads the command's file, keeps the body after the front matter, and appends the
 * arguments.
 */
#include "slash-commands/invocation.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "plugin/front_matter.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::slash_commands {

std::optional<CommandWords> command_words(std::string_view line) {
  // A lone "/" or a line without a leading "/" is rejected before any decoding.
  if (line.size() < 2 || line.front() != '/') return std::nullopt;
  std::size_t end = 1;
  while (end < line.size()) {
    auto decoded = support::utf8::decode_at(line, end);
    // One invalid byte, as in "/r\xff x", rejects the whole line rather than cutting the word
    // short.
    if (!decoded) return std::nullopt;
    if (support::utf8::is_white_space(decoded->code_point)) break;
    end += decoded->length;
  }
  // end still at 1 means white space came right after the slash, as in "/ review".
  if (end == 1) return std::nullopt;
  return CommandWords{line.substr(1, end - 1), support::utf8::trim_white_space_start(line.substr(end))};
}

std::expected<std::string, std::string> command_prompt(const std::string& file, std::string_view args) {
  // errno becomes text through the generic category, e.g. ENOENT gives "No such file or
  // directory".
  auto failed = [&](int error) {
    return std::unexpected(fmt::format("reading {}: {}", file, std::generic_category().message(error)));
  };
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  auto text = support::read_to_end(fd.get());
  if (!text) return failed(text.error());
  std::string prompt(plugin::markdown_body(*text));
  // Body "Look closely.\n" with arguments "security" gives "Look closely.\n\n\nsecurity". The
  // body's own newline is kept, and the blank line is added after it.
  if (!args.empty()) prompt = fmt::format("{}\n\n{}", prompt, args);
  return prompt;
}

}  // namespace vesk::slash_commands
