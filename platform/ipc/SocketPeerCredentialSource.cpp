#include "platform/ipc/SocketPeerCredentialSource.h"

#include <sys/socket.h>

#include "platform/procfs/ProcessIdentity.h"

namespace platform {

std::optional<AuditToken> SocketPeerCredentialSource::credentialsForSocket(int fd) {
  struct ucred credentials = {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  if (credentials.pid <= 0) return std::nullopt;  // a peer in another pid namespace
  AuditToken token;
  token.pid = credentials.pid;
  token.uid = credentials.uid;
  token.gid = credentials.gid;
  std::optional<uint64_t> before = ProcessIdentity::startTime(token.pid);
  if (!before) return std::nullopt;
  token.executablePath = ProcessIdentity::executablePath(token.pid);
  std::optional<uint64_t> after = ProcessIdentity::startTime(token.pid);
  if (!after || *after != *before) return std::nullopt;
  token.startTime = *before;
  return token;
}

}  // namespace platform
