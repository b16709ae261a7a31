/*
 * Keeps credentials in one JSON object file. read parses the whole file into a sorted map,
 * credential_document renders a map back, and write stages and commits the result in place. load
 * and describe are a read followed by a lookup. save and remove take the process mutex, then the
 * cross-process lock, then read, change and write. A damaged file makes every operation fail with
 * a fixed reason that never quotes the file's text.
 */
#include "credentials/file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "credentials/atomic.hpp"
#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/file_lock.hpp"
#include "support/json_node.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Changes are read-modify-write of the whole file: two must not interleave,
// or one of them is lost. Editor servers, sign-ins and the command line each
// change it from their own process, so every change also holds the file lock
// beside it (lock_for_change); the mutex orders the threads of one process.
std::mutex& change_mutex() {
  // A function-local static: one mutex shared by every FileStore in the process, whatever path it
  // serves.
  static std::mutex mu;
  return mu;
}

StoreError not_a_document(const paths::AbsPath& path, std::string_view reason) {
  return backend_error(fmt::format("{} is not a credential document: {}", path.str(), reason));
}

// 0 or the errno of the failure (a directory gives EISDIR).
int read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The descriptor is closed right after reading, before the result is checked, so both the
  // success path and the failure path release it.
  auto text = support::read_to_end(fd);
  ::close(fd);
  if (!text) return text.error();
  out.append(*text);
  return 0;
}

}  // namespace

std::string credential_document(const CredentialMap& map) {
  // An empty map gives the bare {}. Otherwise {"A": "upper", "b": "lower"} becomes an opening
  // brace, one indented member per line, and a closing brace with no line break after it;
  // uppercase names come first by byte order.
  if (map.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, secret] : map) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_json_string(out, name);
    out += ": ";
    json::append_json_string(out, secret);
  }
  out += "\n}";
  return out;
}

std::expected<CredentialMap, StoreError> FileStore::read() const {
  std::string text;
  if (const int err = read_whole_file(path_.str(), text); err != 0) {
    // A file that does not exist is an empty store, not an error. Any other errno, such as EISDIR
    // for a directory, is reported with the path and the system text.
    if (err == ENOENT) return CredentialMap{};
    return std::unexpected(backend_error(fmt::format("{}: {}", path_.str(), std::strerror(err))));
  }
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(backend_error(fmt::format("{}: stream did not contain valid UTF-8", path_.str())));
  }
  // Checked after the UTF-8 test, so a file of only white space is an empty store, while invalid
  // bytes are an error.
  if (is_blank(text)) return CredentialMap{};

  auto node = json::parse(text);
  if (!node) {
    // Only two reasons are told apart: a parse that ran out of input is truncated, and anything
    // else is malformed JSON.
    const bool truncated = node.error().message.starts_with("EOF while parsing");
    return std::unexpected(not_a_document(path_, truncated ? "truncated" : "malformed JSON"));
  }
  if (!node->is_object()) return std::unexpected(not_a_document(path_, "expected an object of string values"));
  CredentialMap map;
  for (std::size_t i = 0; i < node->size(); ++i) {
    if (!(*node)[i].is_string()) return std::unexpected(not_a_document(path_, "expected an object of string values"));
    // insert_or_assign keeps the last value of a name that occurs twice, so {"a": "1", "a": "2"}
    // yields "2".
    map.insert_or_assign(node->key(i), (*node)[i].as_string());
  }
  return map;
}

std::expected<void, StoreError> FileStore::write(const CredentialMap& map) const {
  const fs::path path(path_.str());
  const fs::path dir = path.parent_path();
  // A path such as "/" has no filename and is refused before any directory is made.
  if (dir.empty() || path.filename().empty()) {
    return std::unexpected(backend_error(fmt::format("{} has no parent directory", path_.str())));
  }
  // When called from save, the home already exists by now, made with 0700 by lock_for_change.
  if (auto made = support::create_directories(dir, 0777); !made) {
    return std::unexpected(backend_error(fmt::format("{}: {}", json::debug_quoted(dir.native()),
                                                     made.error().code.message())));
  }
  auto fail = [&](std::error_code err) {
    return std::unexpected(backend_error(fmt::format("{}: {}", path_.str(), err.message())));
  };
  // The document goes to a staged file first and replaces the destination only on commit, so a
  // failure while staging leaves the old file whole.
  auto staged = Staged::stage(path, credential_document(map));
  if (!staged) return fail(staged.error());
  if (auto done = Staged::commit(std::move(*staged), path); !done) return fail(done.error());
  return {};
}

std::expected<std::optional<std::string>, StoreError> FileStore::load(const CredentialRef& name) const {
  auto map = read();
  if (!map) return std::unexpected(map.error());
  auto it = map->find(name.str());
  // A stored but blank value reads as absent, though it stays in the file until it is removed.
  if (it == map->end() || is_blank(it->second)) return std::nullopt;
  return it->second;
}

std::expected<std::optional<CredentialOrigin>, StoreError> FileStore::describe(const CredentialRef& name) const {
  auto value = load(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  // Existence is checked through load, so a blank entry is not described either.
  return CredentialOrigin{"file", true};
}

std::expected<support::UniqueFd, StoreError> FileStore::lock_for_change() const {
  const fs::path path(path_.str());
  if (auto made = support::create_directories(path.parent_path(), 0700); !made) {
    return std::unexpected(backend_error(fmt::format("{}: {}", json::debug_quoted(path.parent_path().native()),
                                                     made.error().code.message())));
  }
  auto locked = support::lock_beside(path);
  if (!locked) return std::unexpected(backend_error(fmt::format("{}.lock: {}", path_.str(), locked.error().message())));
  return std::move(*locked);
}

std::expected<void, StoreError> FileStore::save(const CredentialRef& name, std::string_view secret) {
  // The mutex comes first and the file lock second, so threads of this process queue on the mutex
  // before they contend for the lock.
  std::lock_guard lock(change_mutex());
  // The lock is taken before reading, so a change another process makes cannot fall between this
  // read and its write and be lost.
  auto held = lock_for_change();
  if (!held) return std::unexpected(held.error());
  auto map = read();  // a damaged file is reported, never overwritten
  if (!map) return std::unexpected(map.error());
  (*map)[name.str()] = std::string(secret);
  return write(*map);
}

std::expected<bool, StoreError> FileStore::remove(const CredentialRef& name) {
  std::lock_guard lock(change_mutex());
  // Nothing to remove from a file that is not there: no home or lock file is
  // made for it.
  if (auto map = read(); map && map->find(name.str()) == map->end()) return false;
  // Reached when the name is present or when the first read failed. The read is repeated under the
  // lock, where a failure is reported.
  auto held = lock_for_change();
  if (!held) return std::unexpected(held.error());
  auto map = read();
  if (!map) return std::unexpected(map.error());
  // Zero erased means another change removed the name between the two reads.
  if (map->erase(name.str()) == 0) return false;
  if (auto written = write(*map); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace vesk::credentials
