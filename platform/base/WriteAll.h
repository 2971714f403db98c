#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace hvx {

// Writes all `size` bytes to a blocking descriptor (a file), retrying after short writes and
// EINTR. Success: true. Failure: false with errno set by the write that failed (or unchanged
// after a write of nothing). Any thread.
inline bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace hvx
