/*
 * Holds the texts of keychain failures and the check for a reachable session bus. It also defines
 * MemoryKeychain, an in-memory keychain keyed by (service, account). Every MemoryKeychain call
 * takes one mutex, and the calls can be made to fail on demand.
 */
#include "credentials/keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vesk::credentials {

std::string_view failure_text(KeychainFailure failure) {
  switch (failure) {
    case KeychainFailure::platform: return "platform failure";
    case KeychainFailure::no_storage_access: return "no storage access";
    case KeychainFailure::no_entry: return "no entry";
    case KeychainFailure::not_utf8: return "stored value is not UTF-8";
    case KeychainFailure::too_long: return "value too long for this backend";
    case KeychainFailure::invalid_attribute: return "invalid attribute";
    case KeychainFailure::ambiguous: return "several matching entries";
  }
  // Reached only by a value outside the seven named kinds.
  return "platform failure";
}

bool session_bus_present() {
  // An empty variable counts as unset and falls through to the runtime-directory check.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    // A plain socket path we can check; other address kinds are tried as given.
    std::string_view text(address);
    constexpr std::string_view kPath = "unix:path=";
    if (text.starts_with(kPath)) {
      std::string path(text.substr(kPath.size()));
      // Only the socket path is kept: "unix:path=/tmp/b,guid=x" gives "/tmp/b", which must exist
      // and be a socket.
      path = path.substr(0, path.find(','));
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    // Any other address form is taken as reachable without a check.
    return true;
  }
  std::string runtime_dir;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    runtime_dir = dir;
  } else {
    // Without XDG_RUNTIME_DIR the directory is built from the real user id, for example
    // /run/user/1000 for uid 1000.
    runtime_dir = fmt::format("/run/user/{}", ::getuid());
  }
  struct stat st {};
  return ::stat((runtime_dir + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::expected<std::string, KeychainFailure> MemoryKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // A failure set by fail_with takes precedence over the items, so even a stored entry cannot be
  // read while it is set.
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(KeychainFailure::no_entry);
  return it->second;
}

std::expected<void, KeychainFailure> MemoryKeychain::write(std::string_view service, std::string_view account,
                                                           std::string_view secret) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<void, KeychainFailure> MemoryKeychain::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  // Removing an item that is not there gives no_entry, as the interface expects.
  if (items_.erase({std::string(service), std::string(account)}) == 0) {
    return std::unexpected(KeychainFailure::no_entry);
  }
  return {};
}

void MemoryKeychain::fail_with(std::optional<KeychainFailure> failure) {
  std::lock_guard lock(mu_);
  // Passing nullopt clears the failure, and later calls use the items again.
  failure_ = failure;
}

}  // namespace vesk::credentials
