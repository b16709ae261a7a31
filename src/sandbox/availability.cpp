#include "sandbox/availability.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>

#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::sandbox {

namespace {

constexpr const char* kPlaces[] = {"/usr/bin/bwrap", "/usr/local/bin/bwrap", "/bin/bwrap"};

Availability probe(const std::string& requested) {
  Availability out;
  if (requested.empty()) {
    for (const char* place : kPlaces) {
      if (::access(place, X_OK) == 0) {
        out.program = place;
        break;
      }
    }
    if (out.program.empty()) {
      out.reason = "bwrap is missing (install bubblewrap)";
      return out;
    }
  } else {
    if (::access(requested.c_str(), X_OK) != 0) {
      out.reason = fmt::format("{} is missing", requested);
      return out;
    }
    out.program = requested;
  }
  support::ProcessSpec spec;
  spec.argv = {out.program, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
               "--unshare-net", "--die-with-parent", "--new-session", "--", "true"};
  support::RunLimits limits;
  limits.max_output_bytes = 4096;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ran = support::run(spec, {}, limits);
  if (!ran) {
    out.reason = fmt::format("{} could not be run: {}", out.program, ran.error().message);
    return out;
  }
  if (!ran->status.success()) {
    std::string why(support::utf8::trim_white_space(support::utf8::decode_lossy(ran->err.bytes)));
    if (const auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    if (why.empty()) why = "it failed without saying why";
    out.reason = fmt::format("{} cannot create a sandbox here ({})", out.program, why);
    return out;
  }
  out.available = true;
  return out;
}

}  // namespace

Availability bwrap_availability(const std::string& bwrap) {
  static std::mutex mutex;
  static std::map<std::string, Availability> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(bwrap);
  if (it == cache.end()) it = cache.emplace(bwrap, probe(bwrap)).first;
  return it->second;
}

}  // namespace vesk::sandbox
