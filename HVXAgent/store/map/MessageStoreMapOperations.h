#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStoreMap.h"

namespace hvx::store {

// The message store's class operations over a store map's stores: a map (the daemon's, or a
// test's over stores of its own) derives from it and gives the table itself
// (getOrCreateMessageStoreForDataProtectionClass, messageStores, deletePostponedMessages).
// Every operation takes one snapshot of the stores and runs on the caller's thread.
class MessageStoreMapOperations : public ::HVXDMessageStoreMap {
 public:
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass) override;
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass,
      const std::vector<int64_t>& messageTypes) override;
  std::optional<Strings> unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
      uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) override;

  void markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) override;
  bool databaseSizeBiggerThanThreshold(int64_t thresholdMB) override;
  OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority,
      int64_t limit) override;
  void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                           const std::optional<std::string>& deviceUUID) override;
  void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) override;
  void deleteIncomingMessageWithGUID(const std::string& guid) override;
  void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) override;
  void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                  const std::optional<std::string>& alternateGUID) override;
  void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid,
                                                           const std::optional<std::string>& alternateGUID,
                                                           const Strings& accountGUIDs) override;
  IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t limit, uint8_t transportType) override;
  OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) override;
  OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
      int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) override;
  OutgoingMessages allExpiredOutgoingMessages(int64_t limit) override;
  Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) override;
  OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) override;
  OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
      bool wantsPayload, int64_t messageType) override;
  OutgoingMessages allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) override;
  OutgoingMessages outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      int64_t time, const std::optional<std::string>& deviceID, int64_t limit) override;
  OutgoingMessages allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) override;
  std::optional<std::string> largestPayloadSizeAccountUUID() override;
};

}  // namespace hvx::store
