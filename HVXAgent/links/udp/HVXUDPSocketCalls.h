#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>

// The socket calls a UDP link makes on its socket once it is open, behind one interface so that a
// test can make them fail with the errors a real network gives only now and then (EAGAIN,
// ENOBUFS, EHOSTDOWN, ...), and the options it sets when it opens it. Each call answers as the
// system call of its name: a count or 0 on success, -1 with errno set on failure. Called on the
// transport thread.
class HVXUDPSocketCalls {
 public:
  virtual ~HVXUDPSocketCalls() = default;

  virtual ssize_t send(int fd, const void* bytes, size_t length, int flags);
  virtual ssize_t sendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to, socklen_t toLength);
  virtual ssize_t sendMessage(int fd, const msghdr* message, int flags);
  virtual ssize_t receiveMessage(int fd, msghdr* message, int flags);
  virtual int connect(int fd, const sockaddr* to, socklen_t toLength);
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
  virtual int fcntl(int fd, int command, int argument);

  // The system's calls, shared by every link that was given no other.
  static std::shared_ptr<HVXUDPSocketCalls> system();
};
