/*
 * Hands out credential sources by two routes: current() asks the shared instance table, where a
 * test can install its own, while production() bypasses the table.
 */
#include "platform/ipc/PeerCredentialSource.h"

#include "platform/instances/Instances.h"
#include "platform/ipc/SocketPeerCredentialSource.h"

namespace platform {

std::shared_ptr<PeerCredentialSource> PeerCredentialSource::production() {
  // Built on the first call; the language makes concurrent first calls wait for that one
  // construction.
  static const std::shared_ptr<PeerCredentialSource> source = std::make_shared<SocketPeerCredentialSource>();
  return source;
}

std::shared_ptr<PeerCredentialSource> PeerCredentialSource::current() {
  return hvx::Instances::sharedInstance<PeerCredentialSource>();
}

void PeerCredentialSource::setCurrentForTesting(std::shared_ptr<PeerCredentialSource> source) {
  if (source) {
    hvx::Instances::installForTesting<PeerCredentialSource>(std::move(source));
  } else {
    hvx::Instances::releaseForTesting<PeerCredentialSource>();
  }
}

}  // namespace platform
