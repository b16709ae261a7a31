// The one file outside the workspace that write_file may write: the plan of an
// active plan mode. The composition fills the slot once plan mode is built;
// until then, and whenever its source answers none, nothing outside the
// workspace is writable.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace vesk::tools {

struct AllowedFile {
  std::filesystem::path base;  // the directory below which no link is followed
  std::filesystem::path file;  // absolute and below `base`
};

class WriteAllowance {
 public:
  using Source = std::function<std::optional<AllowedFile>()>;

  void set(Source source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }

  std::optional<AllowedFile> current() const {
    Source source;
    {
      std::lock_guard lock(mu_);
      source = source_;
    }
    if (!source) return std::nullopt;
    return source();
  }

 private:
  mutable std::mutex mu_;
  Source source_;
};

}  // namespace vesk::tools
