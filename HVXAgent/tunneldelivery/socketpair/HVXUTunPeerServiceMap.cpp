#include "HVXAgent/tunneldelivery/socketpair/HVXUTunPeerServiceMap.h"

#include <cstdio>
#include <utility>

#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"

namespace {

constexpr size_t kHVXUTunPeerServiceMapInitialCapacity = 200;
// More entries than this leave no free ID in 1..65535 for the search.
constexpr size_t kHVXUTunPeerServiceMapMaxEntries = 65534;

}  // namespace

HVXUTunPeerServiceMap::HVXUTunPeerServiceMap(CrashReporter reporter) : crashReporter_(std::move(reporter)) {
  if (!crashReporter_) {
    crashReporter_ = [](std::string_view process, std::string_view text) { QLLogSimulateCrashForProcess(process, text); };
  }
  serviceNameToStreamIDMap_.reserve(kHVXUTunPeerServiceMapInitialCapacity);
  streamIDToServiceNameMap_.reserve(kHVXUTunPeerServiceMapInitialCapacity);
}

std::string HVXUTunPeerServiceMap::instanceIDString(const HVXUTunInstanceID& id) {
  // 32 hex digits, 4 dashes and the closing null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return text;
}

// Numbering restarts at 1 because the old IDs meant something only to the previous instance. The
// held instance ID is left for the caller to change.
void HVXUTunPeerServiceMap::resetLocked() {
  serviceNameToStreamIDMap_.clear();
  streamIDToServiceNameMap_.clear();
  nextStreamID_ = 1;
}

// The new ID is not adopted here: calls that carry it keep failing until `setRemoteInstanceID` is
// called with it. The flag is only ever set to true, so the caller must clear it beforehand.
bool HVXUTunPeerServiceMap::checkInstanceLocked(const HVXUTunInstanceID& instanceID, bool* remoteInstanceIDChanged) {
  if (instanceID == remoteInstanceID_) return true;
  QLLog("Remote instance ID do not match: old [%s] new [%s]", instanceIDString(remoteInstanceID_),
        instanceIDString(instanceID));
  resetLocked();
  if (remoteInstanceIDChanged) *remoteInstanceIDChanged = true;
  return false;
}

void HVXUTunPeerServiceMap::setRemoteInstanceID(const HVXUTunInstanceID& instanceID) {
  std::lock_guard guard(lock_);
  // Setting the same ID again must not lose the pairs already agreed.
  if (instanceID == remoteInstanceID_) return;
  QLLog("Remote instance ID reset: old [%s] new [%s]", instanceIDString(remoteInstanceID_), instanceIDString(instanceID));
  resetLocked();
  remoteInstanceID_ = instanceID;
}

void HVXUTunPeerServiceMap::reportConflictLocked(const std::string& text) {
  QLLog("%@", text);
  const double now = HVXMonotonicTimeGetSeconds();
  // A suppressed report does not move the time. With conflicts at 10, 200 and 310 seconds, the
  // first and the third are reported, since 310 - 10 is not below 300.
  if (lastConflictReportTime_ && now - *lastConflictReportTime_ < kConflictReportIntervalSeconds) return;
  lastConflictReportTime_ = now;
  // Runs with the mutex held, and `std::mutex` is not recursive, so a reporter must not call back
  // into this map.
  if (crashReporter_) crashReporter_("", text);
}

void HVXUTunPeerServiceMap::associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
    const std::string& serviceName, uint16_t streamID, const HVXUTunInstanceID& instanceID,
    bool* remoteInstanceIDChanged) {
  std::lock_guard guard(lock_);
  if (!checkInstanceLocked(instanceID, remoteInstanceIDChanged)) return;
  auto byID = streamIDToServiceNameMap_.find(streamID);
  auto byName = serviceNameToStreamIDMap_.find(serviceName);
  // With "a" = 5 held, "b" with 5 is a name mismatch and "a" with 7 an ID mismatch. In either case
  // the held pair wins and nothing changes. The same pair again passes both tests, and the
  // `emplace` calls below then do nothing.
  const bool nameMismatch = byID != streamIDToServiceNameMap_.end() && byID->second != serviceName;
  const bool idMismatch = byName != serviceNameToStreamIDMap_.end() && byName->second != streamID;
  if (nameMismatch || idMismatch) {
    const std::optional<std::string> existingName =
        byID != streamIDToServiceNameMap_.end() ? std::optional<std::string>(byID->second) : std::nullopt;
    // The name is the one held under `streamID`, the ID the one held for `serviceName`, so the
    // logged halves can come from two different pairs. 0 is logged when the name has no ID.
    const uint64_t existingID = byName != serviceNameToStreamIDMap_.end() ? byName->second : 0;
    reportConflictLocked(hvx::formatLog("serviceMap[%@ <=> %lu] serviceNameMismatch %@ streamIDMismatch %@ [%@ <=> %lu]",
                                        serviceName, static_cast<uint64_t>(streamID), nameMismatch ? "YES" : "NO",
                                        idMismatch ? "YES" : "NO", existingName, existingID));
    return;
  }
  serviceNameToStreamIDMap_.emplace(serviceName, streamID);
  streamIDToServiceNameMap_.emplace(streamID, serviceName);
}

bool HVXUTunPeerServiceMap::translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(
    uint16_t streamID, std::string* serviceName, const HVXUTunInstanceID& instanceID, bool* remoteInstanceIDChanged) {
  std::lock_guard guard(lock_);
  if (!checkInstanceLocked(instanceID, remoteInstanceIDChanged)) return false;
  auto found = streamIDToServiceNameMap_.find(streamID);
  if (found == streamIDToServiceNameMap_.end()) return false;
  // Written only on success; otherwise the caller's string keeps its old content.
  if (serviceName) *serviceName = found->second;
  return true;
}

bool HVXUTunPeerServiceMap::
    translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
        const std::string& serviceName, uint16_t* streamID, bool createIfNotFound, bool* mappingCreated,
        const HVXUTunInstanceID& instanceID, bool* remoteInstanceIDChanged) {
  std::lock_guard guard(lock_);
  if (!checkInstanceLocked(instanceID, remoteInstanceIDChanged)) return false;
  auto found = serviceNameToStreamIDMap_.find(serviceName);
  if (found != serviceNameToStreamIDMap_.end()) {
    // `mappingCreated` is not touched for a name already mapped, nor when creation was not asked
    // for, so the caller must set it to false first.
    if (streamID) *streamID = found->second;
    return true;
  }
  if (!createIfNotFound) return false;
  // This check is what lets the search below end: with at most 65534 pairs, at least one ID in
  // 1..65535 is free.
  if (serviceNameToStreamIDMap_.size() > kHVXUTunPeerServiceMapMaxEntries) {
    QLWarn("ServiceMap is at maximum capacity! %lu", static_cast<uint64_t>(serviceNameToStreamIDMap_.size()));
    if (mappingCreated) *mappingCreated = false;
    return false;
  }
  uint16_t candidate = 0;
  // The search goes on from the last ID given out and passes over those in use, including ones
  // that came through `associate...`. After 65535 it continues at 1, so 0 is never handed out. A
  // removed ID is not given out again until the counter comes round to it or the map is reset.
  do {
    candidate = nextStreamID_;
    nextStreamID_ = nextStreamID_ == 0xffff ? 1 : static_cast<uint16_t>(nextStreamID_ + 1);
  } while (streamIDToServiceNameMap_.count(candidate) != 0);
  serviceNameToStreamIDMap_.emplace(serviceName, candidate);
  streamIDToServiceNameMap_.emplace(candidate, serviceName);
  if (streamID) *streamID = candidate;
  if (mappingCreated) *mappingCreated = true;
  return true;
}

void HVXUTunPeerServiceMap::removeServiceName(const std::string& serviceName) {
  std::lock_guard guard(lock_);
  auto found = serviceNameToStreamIDMap_.find(serviceName);
  if (found == serviceNameToStreamIDMap_.end()) return;
  // The reverse entry goes first, while `found` still supplies its ID. It is erased only if it
  // names this service, so another service's entry would stay.
  auto byID = streamIDToServiceNameMap_.find(found->second);
  if (byID != streamIDToServiceNameMap_.end() && byID->second == serviceName) streamIDToServiceNameMap_.erase(byID);
  serviceNameToStreamIDMap_.erase(found);
}

uint64_t HVXUTunPeerServiceMap::count() const {
  std::lock_guard guard(lock_);
  return serviceNameToStreamIDMap_.size();
}

std::string HVXUTunPeerServiceMap::description() const {
  // Read under the lock all the same: a description taken while another queue changes the map
  // must not walk a map being rehashed.
  std::lock_guard guard(lock_);
  std::string text;
  char head[64];
  // With the pointer printed as 0x and up to 16 digits the text has at most 61 characters, which
  // fits; `snprintf` would cut anything longer.
  std::snprintf(head, sizeof head, "<HVXUTunPeerServiceMap %p> remoteInstanceID: ", static_cast<const void*>(this));
  text += head;
  text += instanceIDString(remoteInstanceID_);
  text += " nextStreamID: " + std::to_string(nextStreamID_) + " serviceNameToStreamID: {";
  // Hash maps have no fixed order, so the two lists can show the same pairs in different orders.
  for (const auto& [name, id] : serviceNameToStreamIDMap_) text += " " + name + " = " + std::to_string(id) + ";";
  text += " } streamIDToServiceName: {";
  for (const auto& [id, name] : streamIDToServiceNameMap_) text += " " + std::to_string(id) + " = " + name + ";";
  text += " }";
  return text;
}
