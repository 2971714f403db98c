#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"

#include <utility>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"

namespace hvx::store {
namespace {

constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");

bool serviceAllowsDuplicates(const std::string& identifier) {
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  if (!services) return false;
  std::shared_ptr<HVXDService> service = services->serviceWithIdentifier(identifier);
  return service && service->allowsDuplicates();
}

}  // namespace

IncomingMessageGUIDTracker::IncomingMessageGUIDTracker(AllowsDuplicates allowsDuplicates)
    : allowsDuplicates_(allowsDuplicates ? std::move(allowsDuplicates) : AllowsDuplicates(serviceAllowsDuplicates)) {}

bool IncomingMessageGUIDTracker::_checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool local,
                                                                                 const std::optional<std::string>& topic,
                                                                                 bool forceNoteGuid) {
  if (guid.empty()) return false;
  if (topic && allowsDuplicates_(*topic)) return false;
  const bool velith = topic && topic->find("velith") != std::string::npos;

  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  const bool knownLocally = localIncomingGUIDs_.contains(guid);
  bool duplicate = false;
  if (!local) {
    // Server GUIDs are compared with the paired-device path only.
    duplicate = knownLocally;
    if (!duplicate && velith) {
      QLLog(kDaemonLog, "The delivery path for message with guid %@ is %@, service: %@", guid, "Cloud Fallback", *topic);
    }
    noteLocked(guid, false);
  } else {
    duplicate = knownLocally || remoteIncomingGUIDs_.contains(guid);
    if (!duplicate && velith) {
      QLLog(kDaemonLog, "The delivery path for message with guid %@ is %@, service: %@", guid, "Local", *topic);
    }
    if (forceNoteGuid) noteLocked(guid, true);
  }
  return duplicate;
}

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

void IncomingMessageGUIDTracker::_ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(
    uint32_t sequenceNumber, const std::string& deviceID, int64_t priority, int64_t connectionType,
    const std::string& guid) {
  // This daemon's paired-device delivery has no peers with connections (no pairing yet), so
  // every acknowledgement ends in the warning; the GUID is noted only once one was sent.
  auto warn = [sequenceNumber, deviceID, priority, connectionType, guid]() {
    QLWarn(kDaemonLog, "Could not acknowledge message %@ with sequence number %u: no %@ connection for peer %@ priority %lld",
           guid, sequenceNumber, connectionType == 2 ? "cloud" : "local", deviceID, priority);
  };
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) {
    warn();
    return;
  }
  queues->performBlockWithImplicitPriority(std::move(warn), static_cast<int32_t>(priority));
}

size_t IncomingMessageGUIDTracker::remoteCount() const {
  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  return remoteIncomingGUIDs_.currentCount() + remoteIncomingGUIDs_.previousCount();
}

size_t IncomingMessageGUIDTracker::localCount() const {
  std::lock_guard<std::mutex> lock(localIncomingGUIDsLock_);
  return localIncomingGUIDs_.currentCount() + localIncomingGUIDs_.previousCount();
}

}  // namespace hvx::store
