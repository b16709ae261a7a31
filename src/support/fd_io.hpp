// Writing to and syncing a descriptor the way every durable write here
// needs: all the bytes despite short writes, and signals never an error.
#pragma once

#include <string_view>

namespace vesk::support {

// Writes every byte of `bytes` to `fd`; 0, or the errno of the failed write.
int write_fully(int fd, std::string_view bytes);

// fsync of `fd`, retried when a signal interrupts it; 0, or the errno.
int fsync_retrying(int fd);

}  // namespace vesk::support
