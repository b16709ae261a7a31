#include "cli/plugin_command.hpp"

namespace vesk::cli::plugin_command {

Result<void> add_plugin(const PluginAdd&, const paths::AbsPath&, plugin::TrustStore&, const PluginIo&) {
  return std::unexpected(Error("installing plugins is not available in this build"));
}

Result<void> update_plugins(const std::optional<std::string>&, const plugin::PluginSet&, const paths::AbsPath&,
                            plugin::TrustStore&, const PluginIo&) {
  return std::unexpected(Error("updating plugins is not available in this build"));
}

}  // namespace vesk::cli::plugin_command
