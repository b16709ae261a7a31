/*
 * Writes the component's warnings and debug messages through the logger named "vesk_checkpoint",
 * each as the message followed by its error in quotes.
 */
#include "checkpoint/log.hpp"

#include <spdlog/logger.h>

#include "support/logging.hpp"

namespace vesk::checkpoint::detail {

namespace {

std::shared_ptr<spdlog::logger> logger() { return support::logging::logger("vesk_checkpoint"); }

}  // namespace

void log_warning(std::string_view message, std::string_view error) {
  logger()->warn("{} error=\"{}\"", message, error);
}

void log_debug(std::string_view message, std::string_view error) {
  logger()->debug("{} error=\"{}\"", message, error);
}

}  // namespace vesk::checkpoint::detail
