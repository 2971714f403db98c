/*
 * Builds a peer's identity from its socket credentials and process data, refusing the peer if the
 * process cannot be pinned down.
 */
#include "platform/ipc/SocketPeerCredentialSource.h"

#include "platform/procfs/ProcessIdentity.h"
#include "platform/unixsocket/SocketPeer.h"

namespace platform {

std::optional<AuditToken> SocketPeerCredentialSource::credentialsForSocket(int fd) {
  std::optional<SocketPeer> peer = SocketPeer::of(fd);
  if (!peer || peer->pid <= 0) return std::nullopt;  // pid 0: a peer in another pid namespace
  AuditToken token;
  token.pid = peer->pid;
  token.uid = peer->uid;
  token.gid = peer->gid;
  std::optional<uint64_t> before = ProcessIdentity::startTime(token.pid);
  if (!before) return std::nullopt;
  token.executablePath = ProcessIdentity::executablePath(token.pid);
  // A start time of 500 before and 900 after means another process now has the pid, so the path
  // may belong to either one. No second reading means the process could not be read again.
  std::optional<uint64_t> after = ProcessIdentity::startTime(token.pid);
  if (!after || *after != *before) return std::nullopt;
  token.startTime = *before;
  return token;
}

}  // namespace platform
