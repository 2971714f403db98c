/*
 * Remembers the GUIDs of incoming messages per delivery path, so that a message arriving both from
 * the server and over the paired-device link is recognised the second time. One mutex guards both
 * sets, and writes to them go through noteLocked. Server GUIDs are noted as they are checked;
 * paired-device GUIDs are noted on request or once their acknowledgement has been sent.
 */
#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"

#include <utility>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunPeer.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::store {
namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");

// Without a service controller or a matching service the answer is false, so the duplicate check
// stays in force.
bool serviceAllowsDuplicates(const std::string& identifier) {
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  if (!services) return false;
  std::shared_ptr<HVXDService> service = services->serviceWithIdentifier(identifier);
  return service && service->allowsDuplicates();
}

}  // namespace

// An empty function selects the catalogue lookup, so allowsDuplicates_ can be called without a
// test.
IncomingMessageGUIDTracker::IncomingMessageGUIDTracker(AllowsDuplicates allowsDuplicates)
    : allowsDuplicates_(allowsDuplicates ? std::move(allowsDuplicates) : AllowsDuplicates(serviceAllowsDuplicates)) {}

bool IncomingMessageGUIDTracker::_checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool local,
                                                                                 const std::optional<std::string>& topic,
                                                                                 bool forceNoteGuid) {
  if (guid.empty()) return false;
  // Asked before the mutex is taken, so the service lookup does not run under it. GUIDs of such a
  // service are neither compared nor noted here.
  if (topic && allowsDuplicates_(*topic)) return false;
  const bool velith = topic && topic->find("velith") != std::string::npos;

  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  const bool knownLocally = localIncomingGUIDs_.contains(guid);
  bool duplicate = false;
  // A server GUID that arrives twice gives false both times, unless the paired-device path noted
  // it in between; then the second call gives true.
  if (!local) {
    // Server GUIDs are compared with the paired-device path only.
    duplicate = knownLocally;
    if (!duplicate && velith) {
      QLLog(kDaemonLog, "The delivery path for message with guid %@ is %@, service: %@", guid, "Cloud Fallback", *topic);
    }
    // Noted even when it is a duplicate, so that a later copy over the paired-device link finds
    // it.
    noteLocked(guid, false);
  } else {
    duplicate = knownLocally || remoteIncomingGUIDs_.contains(guid);
    if (!duplicate && velith) {
      QLLog(kDaemonLog, "The delivery path for message with guid %@ is %@, service: %@", guid, "Local", *topic);
    }
    // Without the force flag a paired-device GUID is only tested here; the acknowledgement below
    // adds it later.
    if (forceNoteGuid) noteLocked(guid, true);
  }
  return duplicate;
}

// The mutex is not recursive: hasLock must be true exactly when the calling thread already holds
// it. A false value under the lock would lock it twice, and a true value without it would change
// the sets unguarded.
void IncomingMessageGUIDTracker::_addIncomingGUIDsWithGuidIsLocalHasLock(const std::string& guid, bool isLocal,
                                                                         bool hasLock) {
  if (guid.empty()) return;
  if (hasLock) {
    noteLocked(guid, isLocal);
    return;
  }
  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  noteLocked(guid, isLocal);
}

void IncomingMessageGUIDTracker::noteLocked(const std::string& guid, bool isLocal) {
  (isLocal ? localIncomingGUIDs_ : remoteIncomingGUIDs_).note(guid);
}

// The work runs in a block at the message's priority, so failures are logged and not returned to
// the caller.
void IncomingMessageGUIDTracker::_ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(
    uint32_t sequenceNumber, const std::string& deviceID, int64_t priority, int64_t connectionType,
    const std::string& guid) {
  auto acknowledge = [this, sequenceNumber, deviceID, priority, connectionType, guid]() {
    // Connection type 2 selects the cloud connection, and every other value the local one.
    const bool cloud = connectionType == 2;
    std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance();
    std::shared_ptr<HVXUTunPeer> peer = controller ? controller->copyPeerWithID(deviceID) : nullptr;
    if (!peer || priority < 1) {
      QLWarn(kDaemonLog, "Could not acknowledge message %@ with sequence number %u: no peer %@ priority %lld", guid,
             sequenceNumber, deviceID, priority);
      return;
    }
    std::shared_ptr<HVXUTunConnection> connection =
        cloud ? peer->copyCloudConnectionForPriority(priority) : peer->copyConnectionForPriority(priority);
    if (!connection) {
      QLWarn(kDaemonLog,
             "Could not acknowledge message %@ with sequence number %u: no %@ connection for peer %@ priority %lld",
             guid, sequenceNumber, cloud ? "cloud" : "local", deviceID, priority);
      return;
    }
    connection->sendAckForMessageWithSequenceNumber(sequenceNumber);
    // Noted only after the acknowledgement was sent. The early returns above leave the GUID out,
    // so this call does not make a copy that is sent again look like a duplicate.
    _addIncomingGUIDsWithGuidIsLocalHasLock(guid, true, false);
  };
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) {
    QLWarn(kDaemonLog, "Could not acknowledge message %@ with sequence number %u: no queue for priority %lld", guid,
           sequenceNumber, priority);
    return;
  }
  queues->performBlockWithImplicitPriority(std::move(acknowledge), static_cast<int32_t>(priority));
}

// Counts both generations; no GUID is in both, because noting skips one that either holds. After
// 1000 different server GUIDs this gives 1000, and the next one brings it down to 501.
size_t IncomingMessageGUIDTracker::remoteCount() const {
  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  return remoteIncomingGUIDs_.currentCount() + remoteIncomingGUIDs_.previousCount();
}

size_t IncomingMessageGUIDTracker::localCount() const {
  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  return localIncomingGUIDs_.currentCount() + localIncomingGUIDs_.previousCount();
}

}  // namespace hvx::store
