// CatalogCache: each route's last model list in a small JSON file under
// `<home>/cache/models`, stamped with the time it was fetched, so providers can
// skip a listing while it is fresh and show something when a listing fails.
// bundled() decodes a vendor's built-in model list. Providers are the callers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider-api/info.hpp"
#include "support/clock.hpp"

namespace vesk::catalog {

using provider_api::ModelInfo;

struct Cached {
  std::vector<ModelInfo> models;  // file order
  bool fresh = false;             // younger than the time to live
};

// The file name stem of a route: ASCII letters, digits, '-' and '.' stand for
// themselves; every other byte ('_' included), a leading '.' and a '.' after
// a '.' become '_' and two upper-case hex digits. Distinct routes get
// distinct stems (no two routes share a file), a stem is never empty, never
// begins with '.' and never holds "..".
std::string file_stem(std::string_view route);

class CatalogCache {
 public:
  // `dir` need not exist; store creates it. The clock's wall time stamps and
  // ages entries (tests pass a FakeClock).
  CatalogCache(std::filesystem::path dir, std::chrono::seconds ttl,
               std::shared_ptr<const support::Clock> clock = nullptr);

  const std::filesystem::path& dir() const { return dir_; }
  std::chrono::seconds ttl() const { return ttl_; }

  std::filesystem::path path(std::string_view route) const;
  // Nothing when the file is missing, unreadable, undecodable or of another
  // format; a stale entry comes back with fresh = false. Never fails.
  std::optional<Cached> load(std::string_view route) const;
  // Replaces the route's file; an empty list is ignored. Failures are only
  // logged: a cache that cannot be written costs a listing, nothing more.
  void store(std::string_view route, const std::vector<ModelInfo>& models) const;

 private:
  std::uint64_t now_seconds() const;

  std::filesystem::path dir_;
  std::chrono::seconds ttl_;
  std::shared_ptr<const support::Clock> clock_;
};

// A vendor's built-in list (a JSON array held in the program). Such a text
// that does not decode is a bug: the program stops with the decoder's error.
std::vector<ModelInfo> bundled(std::string_view json);

}  // namespace vesk::catalog
