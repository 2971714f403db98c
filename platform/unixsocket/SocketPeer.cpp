/*
 * Asks the kernel, not the peer, who is at the other end of a Unix socket.
 */
#include "platform/unixsocket/SocketPeer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::optional<SocketPeer> SocketPeer::of(int fd) {
  ucred credentials = {};
  socklen_t length = sizeof credentials;
  // A different length would mean that `credentials` was not filled as expected, so it counts as
  // no answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  SocketPeer peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  return peer;
}

bool SocketPeer::isSameUserOrRoot() const { return uid == ::geteuid() || uid == 0; }

}  // namespace platform
