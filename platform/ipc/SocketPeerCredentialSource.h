#pragma once

#include "platform/ipc/PeerCredentialSource.h"

namespace platform {

// The production source: SO_PEERCRED, then /proc/<pid>/stat and /proc/<pid>/exe. The start
// time is read before and after the executable; when the two differ the pid was reused
// meanwhile and the peer is refused.
class SocketPeerCredentialSource : public PeerCredentialSource {
 public:
  std::optional<AuditToken> credentialsForSocket(int fd) override;
};

}  // namespace platform
