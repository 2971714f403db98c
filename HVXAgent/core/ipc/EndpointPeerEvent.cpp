/*
 * Sorts peer events into those worth reading and those that end here, logging the latter, so that
 * only a message event returns true.
 */
#include "HVXAgent/core/ipc/EndpointPeerEvent.h"

#include "platform/ipc/QLLocalObject.h"
#include "platform/log/QLLog.h"

namespace hvx {

bool endpointShouldReadPeerEvent(const std::shared_ptr<platform::IpcConnection>& connection,
                                 const platform::IpcPeerEvent& event, LogHandle log,
                                 const std::string& connectionLabel) {
  switch (event.type) {
    case platform::IpcPeerEvent::Type::connectionInvalid:
      QLLog(log, "%@ from peer(%d) invalid: %@", connectionLabel, connection->pid(), event.reason);
      // The proxy hears of the end before the connection is cancelled. A connection without a
      // proxy is still cancelled.
      if (std::shared_ptr<QLLocalObject> localObject = ql_local_object_from_connection(connection)) {
        localObject->portDidBecomeInvalid();
      }
      connection->cancel();
      return false;
    // Neither event cancels the connection or reaches the proxy here, unlike the invalid case
    // above.
    case platform::IpcPeerEvent::Type::connectionInterrupted:
    case platform::IpcPeerEvent::Type::terminationImminent:
      QLLog(log, "%@ from peer(%d): %@ (%@)", connectionLabel, connection->pid(),
            platform::IpcPeerEvent::typeName(event.type), event.reason);
      return false;
    case platform::IpcPeerEvent::Type::message:
      break;
  }
  return true;
}

}  // namespace hvx
