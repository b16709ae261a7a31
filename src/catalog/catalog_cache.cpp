/*
 * Persists each route's model list as a JSON file stamped with its fetch time, and decodes a
 * vendor's built-in list. load reads and validates a file, then judges freshness against the
 * clock's wall time and the ttl. store writes the same Entry shape through a pretty-printed atomic
 * replace. Both go through path(), so a route always maps to one file, and the format field lets
 * load ignore entries of any other format.
 */
#include "catalog/catalog_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/small_file.hpp"
#include "support/utf8.hpp"

namespace vesk::catalog {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// The on-disk record: epoch seconds at fetch time, a format number that load requires to be 1, and
// the models in file order.
struct Entry {
  std::uint64_t fetched_at = 0;
  std::uint32_t format = 1;
  std::vector<ModelInfo> models;
};

// A file without "format" reads as format 1 and still loads.
json::Read<void> read_json(const json::Node& node, Entry& out) {
  return json::read_record(node, {.expecting = "struct Entry", .accept_array = true},
                           {json::required("fetched_at", out.fetched_at), json::defaulted("format", out.format),
                            json::required("models", out.models)});
}

// The shape of one built-in list entry; omitted fields mean no vision and no reasoning efforts.
struct BundledModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_window;
  bool supports_vision = false;
  std::vector<protocol::ReasoningEffort> reasoning_efforts;
  std::optional<protocol::ReasoningEffort> default_reasoning_effort;
};

json::Read<void> read_json(const json::Node& node, BundledModel& out) {
  return json::read_record(
      node, {.expecting = "struct BundledModel", .accept_array = true},
      {json::required("id", out.id), json::optional("display_name", out.display_name),
       json::optional("description", out.description), json::optional("context_window", out.context_window),
       json::defaulted("supports_vision", out.supports_vision),
       json::defaulted("reasoning_efforts", out.reasoning_efforts),
       json::optional("default_reasoning_effort", out.default_reasoning_effort)});
}

// Two spaces per level, ": " after keys, `[]` for an empty array, UTF-8 kept
// as it is, no newline at the end.
std::string pretty(const Entry& entry) {
  json::Writer w;
  w.begin_object();
  w.key("fetched_at");
  w.number(entry.fetched_at);
  w.key("format");
  w.number(std::uint64_t{entry.format});
  w.key("models");
  json::write_json(w, entry.models);
  w.end_object();
  // The writer's compact text is reparsed with key order kept and dumped with two-space
  // indentation. ensure_ascii is off so UTF-8 stays as it is, and invalid UTF-8 is replaced
  // instead of throwing.
  return nlohmann::ordered_json::parse(w.text()).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

CatalogCache::CatalogCache(fs::path dir, std::chrono::seconds ttl, std::shared_ptr<const support::Clock> clock)
    : dir_(std::move(dir)), ttl_(ttl), clock_(clock ? std::move(clock) : std::make_shared<support::SystemClock>()) {}

fs::path CatalogCache::path(std::string_view route) const { return dir_ / (file_stem(route) + ".json"); }

std::uint64_t CatalogCache::now_seconds() const {
  const auto since = clock_->wall_now().time_since_epoch();
  // A clock before the epoch counts as zero, so the unsigned arithmetic in load never starts from
  // a negative value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<Cached> CatalogCache::load(std::string_view route) const {
  // A cache file this large is not one of ours; it is treated as missing.
  auto text = support::read_small_file(path(route), 64 * 1024 * 1024);
  // Invalid UTF-8 is dropped silently before decoding; only decoder errors are logged.
  if (!text || !support::utf8::is_valid(*text)) return std::nullopt;
  auto entry = json::read_text<Entry>(*text);
  if (!entry) {
    support::logging::logger("vesk_catalog")->debug("discarding an undecodable model cache route={} error={}", route,
                  entry.error().to_string());
    return std::nullopt;
  }
  if (entry->format != 1) return std::nullopt;
  const std::uint64_t now = now_seconds();
  // A stamp in the future counts as stale instead of wrapping the subtraction. With a 3600s ttl,
  // fetched_at 1000 is fresh up to now 4599 and stale from 4600.
  const bool fresh = entry->fetched_at <= now && now - entry->fetched_at < static_cast<std::uint64_t>(ttl_.count());
  return Cached{std::move(entry->models), fresh};
}

void CatalogCache::store(std::string_view route, const std::vector<ModelInfo>& models) const {
  if (models.empty()) return;
  const Entry entry{now_seconds(), 1, models};
  auto fail = [&](const std::string& error) {
    support::logging::logger("vesk_catalog")->debug("could not cache the model list route={} error={}", route, error);
  };
  // Without the directory nothing can be written, so this failure ends the store. The sweep and
  // write failures below are only logged, and the next step still runs.
  if (auto made = support::create_directories(dir_, 0777); !made) return fail(made.error().message);
  // What a writer killed mid-rename left; a live writer's file stays, being
  // locked.
  if (auto swept = support::remove_abandoned_temp_files_in(dir_); !swept) fail(swept.error().message);
  // A temporary file of its own for every writer, so overlapping stores of
  // one route cannot interleave into an undecodable file. A cache is cheap
  // to lose, so it is not synced.
  auto written = support::write_atomically(path(route), pretty(entry), {.mode = 0644, .sync = false});
  if (!written) fail(written.error().message);
}

std::vector<ModelInfo> bundled(std::string_view text) {
  auto list = json::read_text<std::vector<BundledModel>>(text);
  if (!list) {
    std::fprintf(stderr, "a vendor's bundled model catalog must decode: %s\n", list.error().to_string().c_str());
    std::abort();
  }
  std::vector<ModelInfo> models;
  models.reserve(list->size());
  for (auto& m : *list) {
    ModelInfo info;
    // This reads the id before the next line moves it; a model without a display name shows its
    // id.
    info.display_name = m.display_name.value_or(m.id);
    info.id = std::move(m.id);
    info.description = std::move(m.description);
    info.context_window = m.context_window;
    // Every built-in model is marked as supporting tools, since the bundled format has no field
    // for it.
    info.supports_tools = true;
    info.supports_vision = m.supports_vision;
    info.reasoning_efforts = std::move(m.reasoning_efforts);
    info.default_reasoning_effort = m.default_reasoning_effort;
    models.push_back(std::move(info));
  }
  return models;
}

}  // namespace vesk::catalog
