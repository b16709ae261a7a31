#include "mcp/server_status.hpp"

#include <optional>

#include "credentials/vendor_auth.hpp"
#include "mcp/credentials.hpp"

namespace vesk::mcp {

namespace {

std::optional<std::string> remote_url(const plugin::McpTransport& transport) {
  if (const auto* h = std::get_if<plugin::McpTransport::Http>(&transport.kind)) return h->url;
  if (const auto* s = std::get_if<plugin::McpTransport::Sse>(&transport.kind)) return s->url;
  return std::nullopt;
}

}  // namespace

plugin::ChangeResult<std::vector<ServerStatus>> statuses(const plugin::lifecycle::PluginPlaces& places) {
  auto set = plugin::lifecycle::discover(places, nullptr);
  if (!set) return std::unexpected(std::move(set.error()));
  const auto store = plugin::lifecycle::trust_store_for_reading(places.home, nullptr);
  // Straight from the token documents: the interface's first frame must not
  // wait on an HTTP client.
  const credentials::VendorAuthStore tokens(auth::AuthHome::of(places.home).dir);
  std::vector<ServerStatus> rows;
  for (const auto& p : set->plugins) {
    const bool trusted = plugin::keeps_programs(store.evaluate(p));
    for (const auto& s : p.mcp_servers) {
      ServerStatus row{s.name, p.name, s.transport.describe(), false, false, trusted, !s.disabled};
      if (auto url = remote_url(s.transport)) {
        row.remote = true;
        auto stored = tokens.load_account(auth::store_name(s.name, *url), std::nullopt);
        row.signed_in = stored && *stored && (*stored)->tokens.has_value();
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace vesk::mcp
