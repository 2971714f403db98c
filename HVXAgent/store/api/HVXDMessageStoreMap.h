#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "platform/instances/SharedInstance.h"

// The one table from data-protection class to message store. A class gets its store at the
// first request that finds it available (class A only while unlocked, class C only after the
// first unlock, neither on a device without hand-off support) and keeps it from then on. Any
// thread.
//
// It also runs the message store's class operations (HVXDMessageStore's static members, which
// forward here): over one class's store, or over every existing store in the table's order, the
// reads collected up to a total limit (each store is asked only for what remains; a limit below
// 1 asks none) or, without a limit, concatenated.
class HVXDMessageStoreMap : public hvx::SharedInstance<HVXDMessageStoreMap> {
 public:
  using Strings = HVXDMessageStore::Strings;
  using OutgoingMessages = HVXDMessageStore::OutgoingMessages;
  using IncomingMessages = HVXDMessageStore::IncomingMessages;

  virtual ~HVXDMessageStoreMap() = default;

  // The class's store, created when needed and allowed; null otherwise.
  virtual std::shared_ptr<HVXDMessageStore> getOrCreateMessageStoreForDataProtectionClass(uint32_t dataProtectionClass) = 0;
  // A snapshot of the existing stores.
  virtual std::vector<std::shared_ptr<HVXDMessageStore>> messageStores() const = 0;
  // The postponed-delete sweep: hands the deletes postponed in the class D database to the store
  // of each class and clears the rows of every class whose store received them. Waits for the
  // class D worker.
  virtual void deletePostponedMessages() = 0;

  // ---- over the store of one class: none when the class has no store now ----
  virtual std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass) = 0;
  virtual std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass,
      const std::vector<int64_t>& messageTypes) = 0;
  virtual std::optional<Strings> unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
      uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) = 0;

  // ---- over every store ----
  // markAllOutgoingMessagesAsUnsent on every store, the class D one only when asked.
  virtual void markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) = 0;
  // The sum of every store's databaseSizeInMB is at least the threshold.
  virtual bool databaseSizeBiggerThanThreshold(int64_t thresholdMB) = 0;
  virtual OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit) = 0;
  virtual void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                                   const std::optional<std::string>& deviceUUID) = 0;
  virtual void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) = 0;
  virtual void deleteIncomingMessageWithGUID(const std::string& guid) = 0;
  virtual void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) = 0;
  virtual void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                          const std::optional<std::string>& alternateGUID) = 0;
  virtual void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid,
                                                                   const std::optional<std::string>& alternateGUID,
                                                                   const Strings& accountGUIDs) = 0;
  virtual IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t limit, uint8_t transportType) = 0;
  virtual OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) = 0;
  virtual OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
      int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) = 0;
  virtual OutgoingMessages allExpiredOutgoingMessages(int64_t limit) = 0;
  // An account with messages in two classes is listed twice.
  virtual Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) = 0;
  virtual OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) = 0;
  virtual OutgoingMessages
  allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
      bool wantsPayload, int64_t messageType) = 0;
  virtual OutgoingMessages allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) = 0;
  virtual OutgoingMessages outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      int64_t time, const std::optional<std::string>& deviceID, int64_t limit) = 0;
  // Every store's answer, concatenated.
  virtual OutgoingMessages allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) = 0;
  // The account with the largest stored size over all stores (ties: the store enumerated first;
  // sizes of 0 or less never win), or none.
  virtual std::optional<std::string> largestPayloadSizeAccountUUID() = 0;
};
