/*
 * Raises the soft open-file limit to the hard one and turns the two out-of-descriptor errors into
 * messages naming the limit; every other error keeps the system's text.
 */
#include "support/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::support {

void raise_descriptor_limit() {
  struct rlimit limit {};
  // Nothing to do when the limit cannot be read or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

std::string system_error_text(int error) {
  if (error == EMFILE) {
    struct rlimit limit {};
    // An unlimited soft limit has no number to print, so the plain wording is used.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      return fmt::format("too many open files (the descriptor limit is {})", limit.rlim_cur);
    }
    return "too many open files (the descriptor limit is reached)";
  }
  if (error == ENFILE) return "too many open files in the system (its file table is full)";
  return std::strerror(error);
}

std::string system_error_text(const std::error_code& error) {
  // Only these categories carry errno values; a code from another category could equal EMFILE by
  // chance.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    if (out_of_descriptors(error.value())) return system_error_text(error.value());
  }
  return error.message();
}

}  // namespace vesk::support
