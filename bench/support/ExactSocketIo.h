#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace hvxbench {

// The raw-echo halves of the client benchmarks move fixed-size messages over a blocking socket;
// a short read or write is finished here, an end of stream or an error ends the exchange.
inline bool readExactly(int fd, char* buffer, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool writeExactly(int fd, const char* buffer, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace hvxbench
