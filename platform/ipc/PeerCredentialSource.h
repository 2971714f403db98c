#pragma once

#include <memory>
#include <optional>

#include "platform/ipc/AuditToken.h"

namespace platform {

// Tells who is at the other end of a connected Unix socket. Listeners ask it once per
// accepted connection. In production: SO_PEERCRED for pid, uid and gid, the start time from
// /proc/<pid>/stat and the executable from /proc/<pid>/exe. Tests install a source that gives
// each in-process client its own identity (ScriptedPeerCredentialSource).
class PeerCredentialSource {
 public:
  virtual ~PeerCredentialSource() = default;

  // The peer of the connected socket `fd`, or none when it cannot be told (the listener then
  // refuses the connection). Runs on the listener's queue.
  virtual std::optional<AuditToken> credentialsForSocket(int fd) = 0;

  // The source listeners use: the one a test installed, else the production one. Any thread.
  static std::shared_ptr<PeerCredentialSource> current();
  // Installs a source for listeners created afterwards; null restores production. Any thread.
  static void setCurrentForTesting(std::shared_ptr<PeerCredentialSource> source);
  // The production source. Any thread.
  static std::shared_ptr<PeerCredentialSource> production();
};

}  // namespace platform
