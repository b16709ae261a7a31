/*
 * Decides whether bwrap can confine commands on this host. locate finds an executable bwrap, probe
 * runs it once around `true` inside a minimal sandbox, and bwrap_availability caches each verdict
 * in process memory, keyed by the requested string. With a ProbeRecord, check_bwrap first builds a
 * HostKey from the program's stat data, uname, the effective uid and the user-namespace switches,
 * and accepts the stored JSON record only when its format, its "available" flag and its key all
 * match. Otherwise it probes, then writes the record on success or removes it on failure.
 */
#include "sandbox/availability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"
#include "support/small_file.hpp"
#include "support/utf8.hpp"

namespace vesk::sandbox {

namespace {

namespace json = support::json;

// Searched in this order when no program is requested; the first one that passes access(X_OK) is
// taken, with no probe between places.
constexpr const char* kPlaces[] = {"/usr/bin/bwrap", "/usr/local/bin/bwrap", "/bin/bwrap"};

// Switches that decide whether an unprivileged user may create the namespaces
// bwrap needs; each is absent on kernels that do not have it.
constexpr const char* kUsernsSwitches[] = {
    "/proc/sys/kernel/unprivileged_userns_clone",
    "/proc/sys/user/max_user_namespaces",
    "/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
};

// Written into each record; recalled rejects any record whose format differs from this value.
constexpr std::uint32_t kRecordFormat = 1;

// Everything a remembered verdict depends on; a probe is only skipped when
// all of it is as it was.
struct HostKey {
  std::string program;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string kernel;
  std::uint32_t uid = 0;
  std::string userns;
  bool operator==(const HostKey&) const = default;
};

struct Record {
  std::uint32_t format = 0;
  HostKey host;
  bool available = false;
};

// Every member is required and unknown members refuse the record, so a file with a missing or
// foreign field reads as an error and recalled treats it as damaged.
json::Read<void> read_json(const json::Node& node, Record& out) {
  HostKey& h = out.host;
  return json::read_record(
      node, {.expecting = "struct Record", .unknown = json::Unknown::refuse},
      {json::required("format", out.format), json::required("program", h.program), json::required("device", h.device),
       json::required("inode", h.inode), json::required("size", h.size), json::required("mode", h.mode),
       json::required("mtime_ns", h.mtime_ns), json::required("ctime_ns", h.ctime_ns),
       json::required("kernel", h.kernel), json::required("uid", h.uid), json::required("userns", h.userns),
       json::required("available", out.available)});
}

// Field names must match those read_json requires, or every record written would later be
// rejected. "available" is always true because only a successful probe is remembered.
std::string record_text(const HostKey& h) {
  json::Writer w;
  w.begin_object();
  json::write_field(w, "format", std::uint64_t{kRecordFormat});
  json::write_field(w, "program", h.program);
  json::write_field(w, "device", h.device);
  json::write_field(w, "inode", h.inode);
  json::write_field(w, "size", h.size);
  // mode and uid are widened for the writer and read back into 32-bit fields.
  json::write_field(w, "mode", std::uint64_t{h.mode});
  json::write_field(w, "mtime_ns", h.mtime_ns);
  json::write_field(w, "ctime_ns", h.ctime_ns);
  json::write_field(w, "kernel", h.kernel);
  json::write_field(w, "uid", std::uint64_t{h.uid});
  json::write_field(w, "userns", h.userns);
  json::write_field(w, "available", true);
  w.end_object();
  std::string text = w.take();
  text.push_back('\n');
  return text;
}

std::shared_ptr<spdlog::logger> availability_log() { return support::logging::logger("vesk_sandbox::availability"); }

// For example, 2 s and 500 ns gives 2000000500; a signed 64-bit count covers about 292 years
// either side of the epoch.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Returns no key when the program cannot be stat'ed or uname fails; check_bwrap then neither
// recalls nor remembers, and only probes.
std::optional<HostKey> host_key(const std::string& program) {
  struct stat st {};
  // stat follows symlinks, so the key describes the file a link points at.
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  HostKey key;
  key.program = program;
  key.device = static_cast<std::uint64_t>(st.st_dev);
  key.inode = static_cast<std::uint64_t>(st.st_ino);
  key.size = static_cast<std::uint64_t>(st.st_size);
  key.mode = static_cast<std::uint32_t>(st.st_mode);
  key.mtime_ns = nanoseconds(st.st_mtim);
  key.ctime_ns = nanoseconds(st.st_ctim);
  // The release alone stays the same across a distribution's rebuilds of one
  // kernel version; the version string does not.
  key.kernel = fmt::format("{} {}", names.release, names.version);
  key.uid = static_cast<std::uint32_t>(::geteuid());
  for (const char* path : kUsernsSwitches) {
    // A switch that cannot be read is left out of the key, so its appearing or vanishing still
    // changes the key.
    auto value = support::read_small_file(path, 64);
    if (!value) continue;
    // Each readable switch adds "path=value;", e.g. "/proc/sys/user/max_user_namespaces=15000;".
    key.userns += fmt::format("{}={};", path, support::utf8::trim_white_space(*value));
  }
  return key;
}

// A missing or unreadable file returns false without logging; only a file that fails to parse is
// logged.
bool recalled(const std::filesystem::path& file, const HostKey& key) {
  auto text = support::read_small_file(file, 64 * 1024);
  if (!text) return false;
  auto record = json::read_text<Record>(*text);
  if (!record) {
    availability_log()->debug("ignoring a damaged sandbox probe record path={} error={}", file.string(),
                              record.error().to_string());
    return false;
  }
  // HostKey's defaulted == compares every field, the program path included.
  return record->format == kRecordFormat && record->available && record->host == key;
}

// A failed write is only logged; the answer the caller gets stands either way.
void remember(const std::filesystem::path& file, const HostKey& key) {
  // Losing the record on a power cut only costs one probe, so it is not synced.
  auto written = support::write_atomically(file, record_text(key),
                                           {.mode = 0600, .sync = false, .create_parent = true, .parent_mode = 0700});
  if (!written) availability_log()->debug("could not remember the sandbox probe error={}", written.error().message);
}

// Removing a file that does not exist sets no error, so nothing is logged in that case.
void forget(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec)
    availability_log()->debug("could not remove the sandbox probe record path={} error={}", file.string(),
                              ec.message());
}

// The bwrap to use, or why there is none.
Availability locate(const std::string& requested) {
  // program stays empty when nothing usable is found; check_bwrap stops on that.
  Availability out;
  if (requested.empty()) {
    for (const char* place : kPlaces) {
      if (::access(place, X_OK) == 0) {
        out.program = place;
        return out;
      }
    }
    out.reason = "bwrap is missing (install bubblewrap)";
    return out;
  }
  // A requested path is checked as given and never searched for.
  if (::access(requested.c_str(), X_OK) != 0) {
    out.reason = fmt::format("{} is missing", requested);
    return out;
  }
  out.program = requested;
  return out;
}

// Runs bwrap with a read-only bind of /, fresh /dev and /proc, and new pid and network namespaces
// around `true`. Success means a zero exit status from a run bounded by 4096 bytes of output and
// 10 seconds.
Availability probe(Availability found) {
  support::ProcessSpec spec;
  spec.argv = {found.program, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
               "--unshare-net", "--die-with-parent", "--new-session", "--", "true"};
  support::RunLimits limits;
  limits.max_output_bytes = 4096;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ran = support::run(spec, {}, limits);
  if (!ran) {
    found.reason = fmt::format("{} could not be run: {}", found.program, ran.error().message);
    return found;
  }
  if (!ran->status.success()) {
    // Only the first line of stderr, trimmed, goes into the reason; e.g. "no namespaces\n" gives
    // "(no namespaces)".
    std::string why(support::utf8::trim_white_space(support::utf8::decode_lossy(ran->err.bytes)));
    if (const auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    if (why.empty()) why = "it failed without saying why";
    found.reason = fmt::format("{} cannot create a sandbox here ({})", found.program, why);
    return found;
  }
  found.available = true;
  return found;
}

}  // namespace

Availability check_bwrap(const std::string& bwrap, const std::optional<ProbeRecord>& record) {
  Availability found = locate(bwrap);
  if (found.program.empty()) return found;
  if (!record) return probe(std::move(found));

  const std::optional<HostKey> key = host_key(found.program);
  // refresh skips the recall, but the record is still rewritten or removed below.
  if (key && !record->refresh && recalled(record->file, *key)) {
    found.available = true;
    return found;
  }
  Availability answer = probe(std::move(found));
  // A success with no key leaves any existing record untouched.
  if (answer.available && key) {
    remember(record->file, *key);
  } else if (!answer.available) {
    // A "yes" kept from before must not outlive the "no" just seen.
    forget(record->file);
  }
  return answer;
}

// One mutex serialises every caller, so concurrent first calls for the same string probe once.
// Because the cache is keyed by the requested string, "" and "/usr/bin/bwrap" are cached
// separately even when they resolve to one program.
Availability bwrap_availability(const std::string& bwrap, const std::optional<ProbeRecord>& record) {
  static std::mutex mutex;
  static std::map<std::string, Availability> known;
  std::lock_guard lock(mutex);
  const bool afresh = record && record->refresh;
  auto it = known.find(bwrap);
  // Failures are cached as well; only a refresh replaces an entry.
  if (it != known.end() && !afresh) return it->second;
  Availability answer = check_bwrap(bwrap, record);
  known.insert_or_assign(bwrap, answer);
  return answer;
}

}  // namespace vesk::sandbox
