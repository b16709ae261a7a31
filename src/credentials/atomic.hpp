// Staged: the private, atomic replacement of one credential file. stage()
// writes the new bytes to a fresh 0600 file beside the destination and flushes
// it; commit() renames it over the destination. A reader sees the old file or
// the whole new one, and no other user can read either.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::credentials {

class Staged {
 public:
  // Creates the destination's directory when missing and makes it private
  // (0700) when it grants the group or others anything. The destination is
  // not touched.
  static std::expected<Staged, std::error_code> stage(const std::filesystem::path& destination,
                                                      std::string_view bytes);
  // Renames the staged file over the destination; on failure the staged file
  // is removed and the destination is as it was.
  static std::expected<void, std::error_code> commit(Staged staged, const std::filesystem::path& destination);

  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();  // removes the staged file unless it was committed

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staged(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool committed_ = false;
};

// The temporary name's stem: "." + file name + "." + pid; stage() adds a
// random part and ".tmp". A file name that is not UTF-8 is called "file".
std::string staged_name_prefix(const std::filesystem::path& destination);

}  // namespace vesk::credentials
