// A line typed to either front end as a command: its command word and
// arguments, and the prompt a plugin's command sends with them. The interface
// and the editor server both run a plugin command through here, so the model
// gets the same text from either.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::slash_commands {

struct CommandWords {
  std::string_view name;  // without the "/"
  std::string_view args;
};

// "/" and the word up to the first white space, the rest with its leading
// white space dropped as the arguments (views into `line`); nothing when
// `line` does not start with "/", the word is empty, or it is not UTF-8.
// Whether the word names a command is the caller's to decide.
std::optional<CommandWords> command_words(std::string_view line);

// What a plugin's command sends: the body of its Markdown file (after any
// front matter), then, when arguments were given, a blank line and them.
// Fails with "reading {file}: {why}".
std::expected<std::string, std::string> command_prompt(const std::string& file, std::string_view args);

}  // namespace vesk::slash_commands
