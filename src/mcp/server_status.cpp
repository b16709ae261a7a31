/*
 * Builds the rows of the MCP picker and the texts that tell the person a running server still runs
 * old code. statuses discovers the plugins and reads the trust store and the stored tokens from
 * disk. It then makes one row per server of each plugin, filling placement only when a placement
 * is given and sign-in state only for remote transports. stale_note and stale_row word the same
 * staleness, one as a full sentence and one as a short row, and each chooses between trusting the
 * plugin first and a plain restart.
 */
#include "mcp/server_status.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "credentials/vendor_auth.hpp"
#include "mcp/credentials.hpp"
#include "mcp/server_process.hpp"

namespace vesk::mcp {

namespace {

// HTTP and SSE transports carry a URL and stdio does not, which is how statuses decides that a row
// is remote.
std::optional<std::string> remote_url(const plugin::McpTransport& transport) {
  if (const auto* h = std::get_if<plugin::McpTransport::Http>(&transport.kind)) return h->url;
  if (const auto* s = std::get_if<plugin::McpTransport::Sse>(&transport.kind)) return s->url;
  return std::nullopt;
}

}  // namespace

std::string stale_note(std::string_view server, std::string_view plugin, const std::vector<std::string>& files,
                       bool needs_trust) {
  // With needs_trust, the changed files must be trusted before a restart may run them, so the
  // trust step is named first; otherwise only the restart is offered.
  const std::string way = needs_trust ? fmt::format(
                                            "review the change, then `vesk plugin trust {}`: `r` in /mcp then "
                                            "starts it anew, as a new session does",
                                            plugin)
                                      : std::string("`r` in /mcp starts it anew, as a new session does");
  return fmt::format("MCP server `{}` from plugin `{}` still runs its old code: {} changed since it started — {}",
                     server, plugin, fmt::join(files, ", "), way);
}

// A picker row shows only file names, not full paths; for example, "/p/tools/run.py" shows as
// "run.py".
std::string stale_row(std::string_view plugin, const std::vector<std::string>& files, bool needs_trust) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(std::filesystem::path(file).filename().string());
  return fmt::format("stale — runs the old {}; {}", fmt::join(names, ", "),
                     needs_trust ? fmt::format("vesk plugin trust {}, then r", plugin) : std::string("r restarts it"));
}

plugin::ChangeResult<std::vector<ServerStatus>> statuses(const plugin::lifecycle::PluginPlaces& places,
                                                         const sandbox::ProgramPlacement* placement) {
  // A discovery failure ends the whole listing with its error, so no partial rows are returned.
  auto set = plugin::lifecycle::discover(places, nullptr);
  if (!set) return std::unexpected(std::move(set.error()));
  const auto store = plugin::lifecycle::trust_store_for_reading(places.home, nullptr);
  // Straight from the token documents: the interface's first frame must not
  // wait on an HTTP client.
  const credentials::VendorAuthStore tokens(auth::AuthHome::of(places.home).dir);
  std::vector<ServerStatus> rows;
  for (const auto& p : set->plugins) {
    // Trust is judged once per plugin and shared by all of that plugin's servers.
    const bool trusted = plugin::keeps_programs(store.evaluate(p));
    for (const auto& s : p.mcp_servers) {
      // remote and signed_in start false and placement starts empty; the steps below fill them
      // only where they apply, and enabled is the negation of the entry's disabled flag.
      ServerStatus row{s.name, p.name, s.transport.describe(), false, false, trusted, !s.disabled, {}};
      if (placement) {
        if (auto placed = placement_of(*placement, s)) row.placement = sandbox::placement_text(*placed);
      }
      if (auto url = remote_url(s.transport)) {
        row.remote = true;
        // A failed load, no stored account, or an account without tokens all leave signed_in
        // false.
        auto stored = tokens.load_account(auth::store_name(s.name, *url), std::nullopt);
        row.signed_in = stored && *stored && (*stored)->tokens.has_value();
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace vesk::mcp
