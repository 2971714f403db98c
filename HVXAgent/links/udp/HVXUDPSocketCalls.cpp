#include "HVXAgent/links/udp/HVXUDPSocketCalls.h"

#include <fcntl.h>

ssize_t HVXUDPSocketCalls::send(int fd, const void* bytes, size_t length, int flags) {
  return ::send(fd, bytes, length, flags);
}

ssize_t HVXUDPSocketCalls::sendTo(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
                                  socklen_t toLength) {
  return ::sendto(fd, bytes, length, flags, to, toLength);
}

ssize_t HVXUDPSocketCalls::sendMessage(int fd, const msghdr* message, int flags) { return ::sendmsg(fd, message, flags); }

ssize_t HVXUDPSocketCalls::receiveMessage(int fd, msghdr* message, int flags) { return ::recvmsg(fd, message, flags); }

int HVXUDPSocketCalls::connect(int fd, const sockaddr* to, socklen_t toLength) { return ::connect(fd, to, toLength); }

int HVXUDPSocketCalls::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}

int HVXUDPSocketCalls::fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

std::shared_ptr<HVXUDPSocketCalls> HVXUDPSocketCalls::system() {
  // Made once, on first use, and never destroyed, so links still alive during static destruction
  // can call it.
  static const std::shared_ptr<HVXUDPSocketCalls>& calls =
      *new std::shared_ptr<HVXUDPSocketCalls>(std::make_shared<HVXUDPSocketCalls>());
  return calls;
}
