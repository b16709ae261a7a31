// Importer: reads, never writes, the login files that the vendors' own
// command-line tools leave behind (`$CODEX_HOME/auth.json`,
// `$ZOZI_HOME/auth.json`) and turns them into a sign-in document a vendor
// sign-in can adopt when it has no account of its own. The foreign file is
// read like our own credential files: without blocking, private, small.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/auth_file_error.hpp"
#include "credentials/vendor_auth.hpp"

namespace vesk::credentials {

struct ImportedCredential {
  std::string vendor;
  std::string path;  // the file that was read
  std::string tool;  // "codex" or "zozi"
  std::optional<std::string> home_variable;  // "CODEX_HOME" / "ZOZI_HOME" when set
  AuthDocument document;  // at least one account, an active one
};

class Importer {
 public:
  Importer() = default;  // imports nothing
  Importer(std::optional<std::string> codex_home, std::optional<std::string> zozi_home)
      : codex_home_(std::move(codex_home)), zozi_home_(std::move(zozi_home)) {}

  // VESK_IMPORT=off turns importing off; the homes are CODEX_HOME and
  // ZOZI_HOME, else ~/.codex and ~/.zozi.
  static Importer from_env();

  // Nothing when importing is off, the file is missing, the vendor is another
  // one or the file holds no login.
  std::expected<std::optional<ImportedCredential>, AuthFileError> import(std::string_view vendor) const;

 private:
  std::optional<std::string> codex_home_;
  std::optional<std::string> zozi_home_;
};

}  // namespace vesk::credentials
