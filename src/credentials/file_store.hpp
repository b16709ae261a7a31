// FileStore: the credential layer of `credentials.json` in vesk's home, a
// private JSON object from credential name to secret. Every operation reads
// the whole file anew; every change replaces it atomically with mode 0600,
// holding a lock across processes from its read to its write.
#pragma once

#include <map>

#include "credentials/credential_store.hpp"
#include "paths/abs_path.hpp"
#include "support/unique_fd.hpp"

namespace vesk::credentials {

using CredentialMap = std::map<std::string, std::string>;  // ascending byte order

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(paths::AbsPath path) : path_(std::move(path)) {}

  // A missing file or a blank one is an empty map. A damaged file is an error
  // whose reason never quotes the file's text.
  std::expected<CredentialMap, StoreError> read() const;
  std::expected<void, StoreError> write(const CredentialMap& map) const;

  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override;
  std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const override;
  std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) override;
  std::expected<bool, StoreError> remove(const CredentialRef& name) override;

  const paths::AbsPath& path() const { return path_; }

 private:
  // The lock every change holds from its read to its rename (the home made
  // when missing), shared with other processes through `<file>.lock`.
  std::expected<support::UniqueFd, StoreError> lock_for_change() const;

  paths::AbsPath path_;
};

// The file's bytes: members one per line, two spaces in, names in byte order,
// no line break after the closing brace; `{}` when empty.
std::string credential_document(const CredentialMap& map);

}  // namespace vesk::credentials
