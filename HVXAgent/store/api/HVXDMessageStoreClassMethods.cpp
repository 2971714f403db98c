// The class operations of the message store, forwarded to the installed store map, which runs
// them over one class's store or over every store; without a map each answers none or empty.
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/HVXDMessageStoreMap.h"

namespace {

using Ref = HVXDMessageStore::Ref;
using Strings = HVXDMessageStore::Strings;
using Outgoing = HVXDMessageStore::OutgoingMessages;
using Incoming = HVXDMessageStore::IncomingMessages;

std::shared_ptr<HVXDMessageStoreMap> storeMap() { return HVXDMessageStoreMap::sharedInstance(); }

}  // namespace

Ref HVXDMessageStore::sharedInstanceForDataProtectionClass(uint64_t dataProtectionClass) {
  std::shared_ptr<HVXDMessageStoreMap> map = dataProtectionClass <= 2 ? storeMap() : nullptr;
  return map ? map->getOrCreateMessageStoreForDataProtectionClass(static_cast<uint32_t>(dataProtectionClass)) : nullptr;
}

std::optional<Strings> HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass) {
  std::shared_ptr<HVXDMessageStoreMap> map = storeMap();
  return map ? map->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
                   requiringOverrides, priority, dataProtectionClass)
             : std::nullopt;
}

std::optional<Strings>
HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  std::shared_ptr<HVXDMessageStoreMap> map = storeMap();
  return map ? map->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
                   requiringOverrides, priority, dataProtectionClass, messageTypes)
             : std::nullopt;
}

std::optional<Strings> HVXDMessageStore::unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
    uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  std::shared_ptr<HVXDMessageStoreMap> map = storeMap();
  return map ? map->unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(dataProtectionClass, messageTypes)
             : std::nullopt;
}

void HVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) {
  if (auto map = storeMap()) map->markOutgoingMessagesAsUnsentIncludingClassD(includingClassD);
}

Outgoing HVXDMessageStore::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit) {
  std::shared_ptr<HVXDMessageStoreMap> map = storeMap();
  return map ? map->allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(accountGUIDs, deviceID,
                                                                                                 priority, limit)
             : Outgoing();
}

bool HVXDMessageStore::databaseSizeBiggerThanThreshold(int64_t thresholdMB) {
  std::shared_ptr<HVXDMessageStoreMap> map = storeMap();
  return map && map->databaseSizeBiggerThanThreshold(thresholdMB);
}

void HVXDMessageStore::deletePostponedMessages() {
  if (std::shared_ptr<HVXDMessageStoreMap> map = storeMap()) map->deletePostponedMessages();
}

// ---- AllStores ----

void HVXDMessageStore::AllStores::markLocalDestinationDeviceUUIDForAccountsDeviceUUID(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  if (auto map = storeMap()) map->markLocalDestinationDeviceUUIDForAccountsDeviceUUID(accountGUIDs, deviceUUID);
}

void HVXDMessageStore::AllStores::markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  if (auto map = storeMap()) {
    map->markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(accountGUIDs, deviceUUID);
  }
}

void HVXDMessageStore::AllStores::deleteIncomingMessageWithGUIDOnTopic(const std::string& guid,
                                                                      const std::string& topic) {
  if (auto map = storeMap()) map->deleteIncomingMessageWithGUIDOnTopic(guid, topic);
}

void HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(const std::string& guid) {
  if (auto map = storeMap()) map->deleteIncomingMessageWithGUID(guid);
}

void HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUID(
    const std::string& guid, const std::optional<std::string>& alternateGUID) {
  if (auto map = storeMap()) map->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
}

void HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(
    const std::string& guid, const std::optional<std::string>& alternateGUID, const Strings& accountGUIDs) {
  if (auto map = storeMap()) {
    map->deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(guid, alternateGUID, accountGUIDs);
  }
}

Incoming HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(uint64_t limit,
                                                                                  uint8_t transportType) {
  auto map = storeMap();
  return map ? map->incomingMessagesUpToLimitMessageTransportType(limit, transportType) : Incoming();
}

Outgoing HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
    int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) {
  auto map = storeMap();
  return map ? map->unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(limit, priority,
                                                                                               wantsPayload, deviceID)
             : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
    int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) {
  auto map = storeMap();
  return map ? map->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(limit, priority, deviceID)
             : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::allExpiredOutgoingMessages(int64_t limit) {
  auto map = storeMap();
  return map ? map->allExpiredOutgoingMessages(limit) : Outgoing();
}

Strings HVXDMessageStore::AllStores::uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) {
  auto map = storeMap();
  return map ? map->uniqueAccountGUIDsForUnsentOutgoingMessages(limit) : Strings();
}

Outgoing HVXDMessageStore::AllStores::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) {
  auto map = storeMap();
  return map ? map->allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(accountGUIDs, deviceID, limit)
             : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::
    allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
        bool wantsPayload, int64_t messageType) {
  auto map = storeMap();
  return map ? map->allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
                   accountGUIDs, deviceID, priority, limit, wantsPayload, messageType)
             : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) {
  auto map = storeMap();
  return map ? map->allOutgoingMessagesPendingDeleteWithLimit(limit) : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
    int64_t time, const std::optional<std::string>& deviceID, int64_t limit) {
  auto map = storeMap();
  return map ? map->outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(time, deviceID, limit)
             : Outgoing();
}

Outgoing HVXDMessageStore::AllStores::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) {
  auto map = storeMap();
  return map ? map->allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(accountGUID, deviceID) : Outgoing();
}

std::optional<std::string> HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID() {
  auto map = storeMap();
  return map ? map->largestPayloadSizeAccountUUID() : std::nullopt;
}
