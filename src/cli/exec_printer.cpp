#include "cli/exec_printer.hpp"

#include <string>
#include <variant>

namespace vesk::cli::exec_printer {

void print_updates(support::Receiver<core::TurnUpdate> updates, bool streaming, std::FILE* out, std::FILE* err) {
  while (auto update = updates.recv()) {
    if (const auto* delta = std::get_if<core::TurnUpdate::TextDelta>(&update->value)) {
      if (!streaming) continue;
      if (std::fwrite(delta->text.data(), 1, delta->text.size(), out) != delta->text.size()) return;
      (void)std::fflush(out);
    } else if (const auto* call = std::get_if<core::TurnUpdate::ToolCallStarted>(&update->value)) {
      const std::string line = "\u00b7 " + call->call.name + "\n";
      (void)std::fwrite(line.data(), 1, line.size(), err);
      (void)std::fflush(err);
    }
  }
}

}  // namespace vesk::cli::exec_printer
