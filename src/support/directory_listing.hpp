// DirectoryListing: a directory opened for readdir(3), closed when the
// listing goes. The scans of /proc, of protected and secret directories, the
// sweep of abandoned files and the directory walk read entries through it.
#pragma once

#include <dirent.h>

#include <memory>

namespace vesk::support {

struct CloseDirectory {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Null when the directory could not be opened; errno then says why.
using DirectoryListing = std::unique_ptr<DIR, CloseDirectory>;

// The directory at `path`, as opendir(3) opens it.
DirectoryListing list_directory(const char* path);

// The directory `name` beneath the open directory `dir_fd` ("." for itself),
// through a descriptor of its own: `dir_fd` stays open and unread.
DirectoryListing list_directory_at(int dir_fd, const char* name);

}  // namespace vesk::support
