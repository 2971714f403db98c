/*
 * Registers the factories that the client send path needs: access to the daemon, the send entry
 * itself and resource availability. They have to be installed before anything asks for these
 * instances.
 */
#include "HVXAgent/entry/ClientSendEntryInstall.h"

#include <memory>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"
#include "platform/instances/Instances.h"

namespace hvx::entry {

void installClientSendEntry() {
  // The send entry finds its requesting client, and broadcasts, through the daemon object.
  hvx::Instances::setFactory<hvx::core::DaemonClientAccess>(
      []() -> std::shared_ptr<hvx::core::DaemonClientAccess> { return hvx::core::HVXDaemon::daemon(); });
  hvx::Instances::setFactory<hvx::store::ClientSendEntry>([]() -> std::shared_ptr<hvx::store::ClientSendEntry> {
    return hvx::store::HVXDaemonClientSend::create({});
  });
  hvx::store::installResourceAvailabilityFactory();
}

}  // namespace hvx::entry
