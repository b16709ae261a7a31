#include "checkpoint/log.hpp"

#include <spdlog/spdlog.h>

namespace vesk::checkpoint::detail {

namespace {

// The composition registers a logger per target once logging is set up; until
// then (and in tests) the default logger stands in.
std::shared_ptr<spdlog::logger> logger() {
  if (auto named = spdlog::get("vesk_checkpoint")) return named;
  return spdlog::default_logger();
}

}  // namespace

void log_warning(std::string_view message, std::string_view error) {
  logger()->warn("{} error=\"{}\"", message, error);
}

void log_debug(std::string_view message, std::string_view error) {
  logger()->debug("{} error=\"{}\"", message, error);
}

}  // namespace vesk::checkpoint::detail
