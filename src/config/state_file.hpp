// Reading and writing the configuration's own files (config.toml, models.toml):
// whole-file UTF-8 reads that tell "missing" apart from "unreadable", and
// atomic replacement that keeps the file's permission bits.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::config {

struct FileText {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
};

// The whole file; none when it does not exist. A directory, a FIFO or device,
// an unreadable file and text that is not UTF-8 are errors.
std::expected<std::optional<FileText>, std::error_code> read_state_file_with_identity(
    const std::filesystem::path& path);
std::expected<std::optional<std::string>, std::error_code> read_state_file(const std::filesystem::path& path);

// Replaces `path` through a synced temporary file and a rename, creating its
// directory (0700) when missing. An existing file keeps its permission bits;
// a new one is 0600, since configuration can name credentials and proxies.
std::expected<void, std::error_code> write_state_file(const std::filesystem::path& path,
                                                      std::string_view text);

}  // namespace vesk::config
