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

  // The source listeners use: the instance table's PeerCredentialSource (hvx::Instances), whose
  // factory the program installs (platform::installPlatformFactories: production). Null without
  // a factory. Any thread.
  static std::shared_ptr<PeerCredentialSource> current();
  // Tests: a source for listeners created afterwards, until Instances::resetForTesting; null
  // releases it, so the factory's source comes back. Any thread.
  static void setCurrentForTesting(std::shared_ptr<PeerCredentialSource> source);
  // The production source (SocketPeerCredentialSource), one per process. Any thread.
  static std::shared_ptr<PeerCredentialSource> production();
};

}  // namespace platform
