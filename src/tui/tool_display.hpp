// How the transcript shows the calls of each tool, in one table by the
// tool's name: the words of a step, which neighbouring calls group into one
// step, what a call shows under its headline and when its step opens. Tools
// not in the table share one row of defaults. For the transcript's own files.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::tui {

// What a tool does, for grouping calls into steps and for what a closed
// step tells about them.
enum class ToolKind : std::uint8_t {
  other,      // groups with calls of the same tool; its detail opens a compact step
  exploring,  // groups with every exploring call; nothing more to see when compact
  changing,   // never groups; only a result opens a compact step
};

// What a call shows under its headline.
enum class Body : std::uint8_t {
  output,   // the result as it came
  on_full,  // the result, in the full transcript only
  diff,     // the result is a diff
  patch,    // a path line and a diff per file, the files apart by a blank line
  shell,    // a command: it heads its own step, and long output keeps only its ends
};
enum class OpenWhenOk : std::uint8_t { no, yes, with_result };

struct ToolDisplay {
  std::string_view name;
  std::string_view verb = {};           // a finished step's title ("Ran"); the tool's name when empty
  std::string_view noun = "calls";      // what several calls are counted as ("3 commands")
  ToolKind kind = ToolKind::other;
  Body body = Body::output;
  bool quiet = false;                // the arguments' detail line only in the full transcript
  OpenWhenOk open = OpenWhenOk::no;  // whether a step with a successful call shows open
  bool listed = false;               // neighbours in a mixed step are one line naming what they touched
  std::string_view running = {};     // the title while a step of its own runs (the verb otherwise)
  std::string_view failed = {};      // the title once a step of its own failed
};

// The row of `name`, or the defaults when the table has none.
const ToolDisplay& display_of(std::string_view name);
// Whether calls of `name` are commands, each heading a step of its own.
bool is_shell(std::string_view name);

}  // namespace vesk::tui
