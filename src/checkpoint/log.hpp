// The component's two log events, under the target "vesk_checkpoint" so a
// filter directive for that target governs them. Internal to the component.
#pragma once

#include <string_view>

namespace vesk::checkpoint::detail {

void log_warning(std::string_view message, std::string_view error);
void log_debug(std::string_view message, std::string_view error);

}  // namespace vesk::checkpoint::detail
