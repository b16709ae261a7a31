#include "checkpoint/loose_object.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <future>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/git_runner.hpp"
#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/directory_listing.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/last_error.hpp"
#include "support/sha1.hpp"
#include "support/thread_start.hpp"

namespace vesk::checkpoint::detail {

namespace {

using support::last_error;

std::uint32_t adler32(std::string_view bytes) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : bytes) {
    a = (a + byte) % kModulus;
    b = (b + a) % kModulus;
  }
  return b << 16 | a;
}

}  // namespace

bool plain_format(const std::string& git_dir) {
  // A config that cannot be read says nothing: git then does the work and
  // reports what is wrong with it.
  auto text = support::read_file_to_end((git_dir + "/config").c_str());
  return text && support::ascii::lower(*text).find("extensions") == std::string::npos;
}

std::string snapshot_commit(std::string_view tree, std::string_view message, std::int64_t unix_seconds,
                            long utc_offset_seconds) {
  const long minutes = std::labs(utc_offset_seconds) / 60;
  const std::string when = fmt::format("{} {}{:02}{:02}", unix_seconds, utc_offset_seconds < 0 ? '-' : '+',
                                       minutes / 60, minutes % 60);
  const std::string who = fmt::format("{} <{}> {}", kAuthorName, kAuthorEmail, when);
  std::string body = fmt::format("tree {}\nauthor {}\ncommitter {}\n\n{}", tree, who, who, message);
  if (body.back() != '\n') body += '\n';
  return body;
}

std::string zlib_stored(std::string_view bytes) {
  constexpr std::size_t kBlock = 65535;
  std::string out = {'\x78', '\x01'};  // deflate with a 32 KiB window, no dictionary
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(kBlock, bytes.size() - at);
    const bool last = at + size == bytes.size();
    const auto len = static_cast<std::uint16_t>(size);
    const auto nlen = static_cast<std::uint16_t>(~len);
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xff);
    out += static_cast<char>(nlen >> 8);
    out.append(bytes.substr(at, size));
    at += size;
  } while (at < bytes.size());
  const std::uint32_t check = adler32(bytes);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((check >> shift) & 0xff);
  return out;
}

std::optional<std::string> read_zlib_stored(std::string_view stream) {
  if (stream.size() < 2 + 4 || stream[0] != '\x78' || stream[1] != '\x01') return std::nullopt;
  std::string bytes;
  std::size_t at = 2;
  for (bool last = false; !last;) {
    if (stream.size() - at < 5) return std::nullopt;
    const auto header = static_cast<unsigned char>(stream[at]);
    if ((header & ~1u) != 0) return std::nullopt;  // a compressed block
    last = (header & 1u) != 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(stream[i])); };
    const auto len = static_cast<std::uint16_t>(byte(at + 1) | byte(at + 2) << 8);
    const auto nlen = static_cast<std::uint16_t>(byte(at + 3) | byte(at + 4) << 8);
    if (static_cast<std::uint16_t>(~len) != nlen || stream.size() - at - 5 < len) return std::nullopt;
    bytes.append(stream.substr(at + 5, len));
    at += 5 + len;
  }
  if (stream.size() - at != 4) return std::nullopt;
  std::uint32_t check = 0;
  for (std::size_t i = 0; i < 4; ++i) check = check << 8 | static_cast<unsigned char>(stream[at + i]);
  if (check != adler32(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::int64_t> own_commit_time(const std::string& git_dir, std::string_view id) {
  if (id.size() != 40 || !std::ranges::all_of(id, support::hex::is_digit)) return std::nullopt;
  const std::string path = fmt::format("{}/objects/{}/{}", git_dir, id.substr(0, 2), id.substr(2));
  auto stream = support::read_file_to_end(path.c_str(), std::size_t{1} << 20);
  if (!stream) return std::nullopt;
  auto object = read_zlib_stored(*stream);
  if (!object || !object->starts_with("commit ") || support::sha1_hex(*object) != id) return std::nullopt;
  // "committer <name> <<email>> <seconds> <zone>" in the commit's header.
  const std::size_t header_end = std::min(object->find("\n\n"), object->size());
  const std::size_t line = object->rfind("\ncommitter ", header_end);
  if (line == std::string::npos) return std::nullopt;
  const std::string_view text =
      std::string_view(*object).substr(line + 1, std::min(object->find('\n', line + 1), object->size()) - line - 1);
  const std::size_t zone = text.rfind(' ');
  const std::size_t seconds = zone == std::string_view::npos ? zone : text.rfind(' ', zone - 1);
  if (seconds == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data() + seconds + 1;
  const char* last = text.data() + zone;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

std::expected<std::string, CheckpointError> write_loose_object(const std::string& git_dir, std::string_view type,
                                                               std::string_view body) {
  std::string object = fmt::format("{} {}", type, body.size());
  object += '\0';
  object.append(body);
  const std::string id = support::sha1_hex(object);
  const std::string dir = fmt::format("{}/objects/{}", git_dir, id.substr(0, 2));
  const std::string path = fmt::format("{}/{}", dir, id.substr(2));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return id;

  if (auto made = support::create_directories(dir, 0777); !made) {
    return std::unexpected(CheckpointError::io(dir, made.error().code));
  }
  // Made whole under a temporary name, read-only as git leaves its objects,
  // then renamed into place: a reader sees the object complete or not at all.
  std::string temp = dir + "/tmp_obj_XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(CheckpointError::io(temp, last_error()));
  const std::string stream = zlib_stored(object);
  int failed = support::write_fully(fd, stream);
  if (failed == 0 && ::fchmod(fd, 0444) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(temp.c_str(), path.c_str()) == 0) return id;
  const std::error_code code{failed != 0 ? failed : errno, std::generic_category()};
  ::unlink(temp.c_str());
  return std::unexpected(CheckpointError::io(path, code));
}

LooseObjects::LooseObjects(const std::string& git_dir)
    : objects_(::open((git_dir + "/objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

bool LooseObjects::hold(std::string_view id) const {
  if (objects_.get() < 0 || id.empty()) return false;
  std::string path;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    path += support::hex::lower_digit(byte >> 4);
    path += support::hex::lower_digit(byte);
    if (i == 0) path += '/';
  }
  struct stat st {};
  return ::fstatat(objects_.get(), path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The hex of `bytes`, as object paths spell it.
std::string lower_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += support::hex::lower_digit(byte >> 4);
    hex += support::hex::lower_digit(byte);
  }
  return hex;
}

// Fewer objects of one fan-out directory than this are looked at one by one.
constexpr std::size_t kFewestListed = 8;
// Reading a directory costs a small part of a look by name for each entry it
// holds: one that holds many more than the objects asked for is not read.
constexpr std::size_t kEntriesListedForOneLook = 16;

// The threads that read fan-out directories at once, for at least so many
// objects: a thread's start costs about as much as a few hundred looks.
constexpr std::size_t kReadingThreads = 4;
constexpr std::size_t kIdsForThreads = 4096;

// How many entries the directory found as `st` holds, roughly: its size
// grows by a few tens of bytes with each on the file systems that matter.
std::size_t rough_entry_count(const struct stat& st) { return static_cast<std::size_t>(st.st_size) / 32; }

}  // namespace

// A snapshot of a large tree names tens of thousands of objects, nearly all
// of them stored already, and a look at each by name would cost more than
// the rest of the snapshot: where one fan-out directory holds many of them,
// it is read once instead, and with many objects a few directories are read
// at once. A name not found there as a regular file (a link, a file system
// that does not give an entry's type) is still looked at on its own, so the
// answer is hold()'s.
bool LooseObjects::hold_all(const std::vector<std::string_view>& ids) const {
  // One group a fan-out directory, by the first byte, and one of empty names.
  std::vector<std::vector<std::string_view>> fan_outs(257);
  for (const std::string_view id : ids) fan_outs[id.empty() ? 256 : static_cast<unsigned char>(id[0])].push_back(id);
  std::erase_if(fan_outs, [](const std::vector<std::string_view>& group) { return group.empty(); });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> held{true};
  const auto work = [&] {
    for (std::size_t at = next++; at < fan_outs.size() && held.load(std::memory_order_relaxed); at = next++) {
      if (!hold_fan_out(fan_outs[at])) held = false;
    }
  };
  std::vector<std::future<void>> helpers;
  for (std::size_t i = 1; i < kReadingThreads && ids.size() >= kIdsForThreads; ++i) {
    auto helper = support::start_task("vesk-objects", work);
    // Out of threads: read with those there are.
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  work();
  for (auto& helper : helpers) helper.get();
  return held;
}

bool LooseObjects::hold_fan_out(std::vector<std::string_view>& ids) const {
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto each_alone = [&] { return std::ranges::all_of(ids, [&](std::string_view id) { return hold(id); }); };
  if (ids.size() < kFewestListed || ids.front().empty()) return each_alone();
  const support::DirectoryListing listing =
      support::list_directory_at(objects_.get(), lower_hex(ids.front().substr(0, 1)).c_str());
  struct stat st {};
  if (!listing || ::fstat(::dirfd(listing.get()), &st) != 0 ||
      rough_entry_count(st) > kEntriesListedForOneLook * ids.size()) {
    return each_alone();
  }
  // The hex of raw names sorts as the names do.
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const std::string_view id : ids) names.push_back(lower_hex(id.substr(1)));
  std::vector<bool> found(names.size());
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_type != DT_REG) continue;
    const std::string_view name = entry->d_name;
    const auto at = std::ranges::lower_bound(names, name);
    if (at != names.end() && *at == name) found[static_cast<std::size_t>(at - names.begin())] = true;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!found[i] && !hold(ids[i])) return false;
  }
  return true;
}

}  // namespace vesk::checkpoint::detail
