// The command line of a process under /proc, for tests that look for what
// still runs. Read with plain calls: a process that ends meanwhile fails the
// read (ESRCH), which a stream reading through an iterator throws as an
// exception.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vesk::test_support {

// The NUL-separated words of the process at `proc_entry` (/proc/<pid>);
// empty when it has ended or cannot be read.
inline std::string command_line_of(const std::filesystem::path& proc_entry) {
  const int fd = ::open((proc_entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string words;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) words.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return words;
}

}  // namespace vesk::test_support
