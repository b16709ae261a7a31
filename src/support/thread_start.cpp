/*
 * Starts named jthreads and turns a refused start into the system's error text rather than an
 * exception; start_thread wraps its body so that it ignores the stop token.
 */
#include "support/thread_start.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace vesk::support {

std::expected<std::jthread, std::string> start_stoppable_thread(std::string_view name, StoppableThreadBody body) {
  std::string short_name(name.substr(0, 15));
  try {
    return std::jthread([short_name = std::move(short_name), body = std::move(body)](std::stop_token stop) mutable {
      ::pthread_setname_np(::pthread_self(), short_name.c_str());
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    // The jthread constructor reports a refused start as std::system_error, and its message
    // becomes the returned error.
    return std::unexpected(e.code().message());
  }
}

std::expected<std::jthread, std::string> start_thread(std::string_view name, ThreadBody body) {
  return start_stoppable_thread(name, [body = std::move(body)](std::stop_token) { body(); });
}

}  // namespace vesk::support
