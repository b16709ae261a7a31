/*
 * Builds the process a configured stdio server runs, and lists which of the person's variables an
 * entry hands on through "${NAME}". stdio_process turns the command, arguments, plugin root and
 * environment entries into a process spec. placement_of gives that same spec to the sandbox
 * placement to say where the program would run, and gives nothing for remote entries.
 * handed_variables scans environment values or header values, whichever the transport holds, and
 * handed_variables_text joins the result into one line for listings.
 */
#include "mcp/server_process.hpp"

#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "support/overloaded.hpp"

namespace vesk::mcp {

namespace {

// The names "${NAME}" stands for in `text`, read as expand_vars reads them.
std::vector<std::string> variables_named(std::string_view text) {
  // Scans left to right: each "${" needs a later "}", and the text between is taken as it is. So
  // "a${X}b${Y" yields only "X", because the unclosed "${Y" ends the scan, and "${}" yields an
  // empty name.
  std::vector<std::string> out;
  while (true) {
    const auto open = text.find("${");
    if (open == std::string_view::npos) return out;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) return out;
    out.emplace_back(text.substr(open + 2, close - open - 2));
    // Dropping everything through the closing brace makes the next search start after it, so the
    // offsets of the next find are relative to the remaining text.
    text.remove_prefix(close + 1);
  }
}

// Adds one entry per reference, not per key: a value that names two variables gives two entries
// with the same key, and the order follows the values, then the references within each value.
void add_named(std::vector<HandedVariable>& out, const plugin::NamedValues& values) {
  for (const auto& [key, value] : values) {
    for (auto& name : variables_named(value)) out.push_back({std::move(name), key});
  }
}

}  // namespace

support::ProcessSpec stdio_process(const plugin::ResolvedMcpServer& entry, const plugin::McpTransport::Stdio& stdio) {
  support::ProcessSpec spec;
  spec.argv.push_back(stdio.command);
  spec.argv.insert(spec.argv.end(), stdio.args.begin(), stdio.args.end());
  // An empty root leaves the working directory to the spec's default.
  if (!entry.root.empty()) spec.cwd = entry.root;
  // Entries apply in order, so the last one for a name decides.
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [key, value] : stdio.env) {
    std::string expanded = expand_vars(value);
    // An expansion that comes out empty, whether from an unset variable or an empty literal, marks
    // the variable for removal rather than setting it to empty; for example, "${UNSET}" under a
    // key the parent environment has removes that key from the child.
    env[key] = expanded.empty() ? std::nullopt : std::optional<std::string>(std::move(expanded));
  }
  // The map iterates in key order, so env_set and env_remove come out sorted by name, with each
  // name once, however many entries named it.
  for (auto& [key, value] : env) {
    if (value) {
      spec.env_set.emplace_back(key, std::move(*value));
    } else {
      spec.env_remove.push_back(key);
    }
  }
  return spec;
}

std::vector<HandedVariable> handed_variables(const plugin::McpTransport& transport) {
  std::vector<HandedVariable> out;
  std::visit(support::Overloaded{
                 [&](const plugin::McpTransport::Stdio& s) { add_named(out, s.env); },
                 [&](const plugin::McpTransport::Http& h) { add_named(out, h.headers); },
                 [&](const plugin::McpTransport::Sse& s) { add_named(out, s.headers); },
             },
             transport.kind);
  return out;
}

std::string handed_variables_text(const plugin::McpTransport& transport) {
  // Stdio servers take variables as environment names and remote ones as headers, which decides
  // the wording; for example, {TOKEN, Authorization} on an HTTP entry reads "TOKEN (in header
  // Authorization)".
  const bool remote = !std::holds_alternative<plugin::McpTransport::Stdio>(transport.kind);
  std::string out;
  for (const auto& [variable, as] : handed_variables(transport)) {
    if (!out.empty()) out += ", ";
    out += remote ? fmt::format("{} (in header {})", variable, as) : fmt::format("{} (as {})", variable, as);
  }
  return out;
}

std::optional<sandbox::Placement> placement_of(const sandbox::ProgramPlacement& placement,
                                               const plugin::ResolvedMcpServer& entry) {
  const auto* stdio = std::get_if<plugin::McpTransport::Stdio>(&entry.transport.kind);
  // Only a stdio entry runs a program on this machine, so HTTP and SSE entries get no placement;
  // the entry's from_project is passed as the program's origin.
  if (stdio == nullptr) return std::nullopt;
  return placement.of(stdio_process(entry, *stdio), sandbox::ProgramOrigin{entry.from_project});
}

}  // namespace vesk::mcp
