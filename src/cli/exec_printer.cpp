#include "cli/exec_printer.hpp"

#include <string>
#include <variant>

#include "support/control_pictures.hpp"

namespace vesk::cli::exec_printer {
namespace {

bool put(std::FILE* file, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  (void)std::fflush(file);
  return written;
}

}  // namespace

void print_updates(support::Receiver<core::TurnUpdate> updates, bool streaming, Sink out, Sink err) {
  // The reply streams in pieces that may split a character; each piece is
  // shown as far as its last whole character.
  support::TerminalText reply;
  while (auto update = updates.recv()) {
    if (const auto* delta = std::get_if<core::TurnUpdate::TextDelta>(&update->value)) {
      if (!streaming) continue;
      if (!put(out.file, out.terminal ? reply.feed(delta->text) : delta->text)) return;
    } else if (const auto* call = std::get_if<core::TurnUpdate::ToolCallStarted>(&update->value)) {
      const std::string& name = call->call.name;
      (void)put(err.file, "\u00b7 " + (err.terminal ? support::terminal_text(name) : name) + "\n");
    }
  }
  if (streaming && out.terminal) (void)put(out.file, reply.finish());
}

}  // namespace vesk::cli::exec_printer
