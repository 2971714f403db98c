#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDIncomingMessage.h"
#include "HVXAgent/store/api/HVXDOutgoingMessage.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

// The message store of one data-protection class (0 C, 1 A, 2 D): the outgoing messages kept
// until they are sent, acknowledged or expire, and the incoming ones kept until a client
// acknowledges them, in that class's database. Every database operation runs on the class's
// database worker, one at a time in submission order: writes are queued and return at once,
// reads wait for their result. A read must never be issued from a block running on the same
// worker (it aborts). Called from the main queue and the priority queues.
//
// "Unsent" means not sent and not pending delete. A read of outgoing messages gives none when
// nothing matched; a nil device ID selects the messages queued for no paired device.
class HVXDMessageStore {
 public:
  using Ref = std::shared_ptr<HVXDMessageStore>;
  using OutgoingMessages = std::vector<HVXDOutgoingMessage::Ref>;
  using IncomingMessages = std::vector<std::shared_ptr<HVXDIncomingMessage>>;
  using Strings = std::vector<std::string>;
  // (the GUID used, whether the row was stored, whether the caller may send it now).
  using OutgoingCompletion = std::function<void(const std::string& guid, bool stored, bool canSend)>;
  // (the new storage GUID, whether the row was stored, YES).
  using IncomingCompletion = std::function<void(const std::string& guid, bool stored, bool flag)>;

  virtual ~HVXDMessageStore() = default;

  virtual uint32_t dataProtectionClass() const = 0;

  // ---- storing ----
  // Called on `fromQueue` (asserted). Without destinations or an account nothing is stored and
  // the completion is not called; with bypassStorage the completion runs with (guid, YES, YES)
  // before the call returns. Otherwise the row is written on the worker and the completion is
  // queued on `fromQueue` once the row is committed (stored NO when it could not be written).
  // The commit survives the daemon's death; it may reach the disk after the completion (see
  // performWhenStoredMessagesDurable). A daemon-death resend of a row still kept is dropped
  // without a completion.
  virtual void storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
      const HVXSendParameters& parameters, const std::string& guid, bool canSend, bool canBypassSimilarMessages,
      platform::Queue fromQueue, OutgoingCompletion completion) = 0;
  // Runs `block` once every outgoing message this store reported stored before the call is on
  // disk (it survives a power cut): at once on the calling thread when it already is, else
  // queued on `queue`. A store whose completions come after a durable commit runs it at once.
  virtual void performWhenStoredMessagesDurable(platform::Queue queue, std::function<void()> block) = 0;
  // An empty topic or a dictionary that cannot be encoded stores nothing and calls nothing; the
  // completion runs on the main queue once the row is on disk (or could not be written), the
  // completions in the order of the calls. Messages stored together share one sync.
  virtual void storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(const hvx::ValueDictionary& message,
                                                                         const std::string& topic,
                                                                         const std::optional<std::string>& fromID,
                                                                         bool isLocal,
                                                                         IncomingCompletion completion) = 0;
  void storeIncomingMessageForTopicFromIDCompletionBlock(const hvx::ValueDictionary& message, const std::string& topic,
                                                          const std::optional<std::string>& fromID,
                                                          IncomingCompletion completion) {
    storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(message, topic, fromID, false, std::move(completion));
  }

  // ---- marking and deleting: queued, no result ----
  virtual void markOutgoingMessageWithGUIDAsSent(const std::string& guid, bool sent) = 0;
  virtual void markAllOutgoingMessagesAsUnsent() = 0;
  virtual void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                                   const std::optional<std::string>& deviceUUID) = 0;
  virtual void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) = 0;
  // Also removes the message's attached files (Library/Halvix/files/<guid>/).
  virtual void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                          const std::optional<std::string>& alternateGUID) = 0;
  // Only the rows whose account (or main account) GUID is listed: what a client acknowledges or
  // cancels for its accounts removes no other account's message.
  virtual void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid,
                                                                   const std::optional<std::string>& alternateGUID,
                                                                   const Strings& accountGUIDs) = 0;
  virtual void deleteIncomingMessageWithGUID(const std::string& guid) = 0;
  // Only the rows of that push topic: what a client acknowledges for one service removes no
  // other service's message.
  virtual void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) = 0;
  virtual void updateInternalMigrationVersionOnDatabaseWithValue(int32_t value) = 0;

  // ---- reading outgoing messages: waits ----
  virtual std::optional<OutgoingMessages> allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) = 0;
  virtual std::optional<OutgoingMessages> allExpiredOutgoingMessages(int64_t limit) = 0;
  // An empty account list gives an empty list at once.
  virtual std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) = 0;
  virtual std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceID, int64_t limit) = 0;
  virtual std::optional<OutgoingMessages>
  allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
      bool wantsPayload, int64_t messageType) = 0;
  virtual std::optional<OutgoingMessages> allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) = 0;
  // Unsent messages enqueued at or before `time` (seconds since 2001) for another device.
  virtual std::optional<OutgoingMessages> outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      int64_t time, const std::optional<std::string>& deviceID, int64_t limit) = 0;
  // The unsent-message family: oldest first, always with payloads.
  virtual std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
      int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) = 0;
  virtual std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) = 0;
  virtual std::optional<OutgoingMessages> unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
      const std::optional<std::string>& deviceID) = 0;
  virtual std::optional<OutgoingMessages>
  unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceIDMessageTypes(
      const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
      const std::optional<std::string>& deviceID, const std::vector<int64_t>& messageTypes) = 0;

  // ---- reading other outgoing data: waits ----
  virtual Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) = 0;
  virtual std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(bool requiringOverrides,
                                                                                             int64_t priority) = 0;
  virtual std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(
      bool requiringOverrides, int64_t priority, const std::vector<int64_t>& messageTypes) = 0;
  virtual std::optional<Strings> unsentUrgentAccountUUIDsForMessageTypes(const std::vector<int64_t>& messageTypes) = 0;
  virtual std::set<std::string> cadenzIdentifiersOverrideForAccountWithGUIDPriority(
      const std::optional<std::string>& accountGUID, int64_t priority) = 0;
  // Whole MiB of the stored sizes of the rows not pending delete.
  virtual int64_t databaseSizeInMB() = 0;
  // {account GUID, its summed stored size as decimal text}, or none.
  virtual std::optional<Strings> largestPayloadSizeAccountUUID() = 0;
  virtual int32_t internalMigrationVersionOnDatabase() = 0;

  // ---- reading incoming messages: waits. Transport type 1 the paired device, other values remote ----
  virtual IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t limit, uint8_t transportType) = 0;

  // Closes the database now (the next operation opens it again). Queued; no result.
  virtual void closeDatabase() = 0;

  // ======== class operations: over the stores of the store map ========
  // The store of class 0, 1 or 2; null when the class cannot have a store now (another class,
  // no hand-off support for A and C, A while locked, C before the first unlock).
  static Ref sharedInstanceForDataProtectionClass(uint64_t dataProtectionClass);
  static std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass);
  static std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
      bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes);
  static std::optional<Strings> unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
      uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes);
  // markAllOutgoingMessagesAsUnsent on every store, the class D one only when asked.
  static void markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD);
  static OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit);
  // The sum of every store's databaseSizeInMB is at least the threshold.
  static bool databaseSizeBiggerThanThreshold(int64_t thresholdMB);
  // The postponed-delete sweep (the store map's deletePostponedMessages).
  static void deletePostponedMessages();

  // The class operations whose instance namesakes act on one store: run on every existing store,
  // the reads collected up to the total limit (each store is asked only for what remains; a
  // limit below 1 asks none) or, without a limit, concatenated.
  struct AllStores {
    static void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                                    const std::optional<std::string>& deviceUUID);
    static void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID);
    static void deleteIncomingMessageWithGUID(const std::string& guid);
    static void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic);
    static void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                           const std::optional<std::string>& alternateGUID);
    static void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid,
                                                                    const std::optional<std::string>& alternateGUID,
                                                                    const Strings& accountGUIDs);
    static IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t limit, uint8_t transportType);
    static OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
        int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID);
    static OutgoingMessages unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
        int64_t limit, int64_t priority, const std::optional<std::string>& deviceID);
    static OutgoingMessages allExpiredOutgoingMessages(int64_t limit);
    // An account with messages in two classes is listed twice.
    static Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit);
    static OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit);
    static OutgoingMessages allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
        bool wantsPayload, int64_t messageType);
    static OutgoingMessages allOutgoingMessagesPendingDeleteWithLimit(int64_t limit);
    static OutgoingMessages outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
        int64_t time, const std::optional<std::string>& deviceID, int64_t limit);
    // Every store's answer, concatenated.
    static OutgoingMessages allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
        const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID);
    // The account with the largest stored size over all stores (ties: the store enumerated
    // first; sizes of 0 or less never win), or none.
    static std::optional<std::string> largestPayloadSizeAccountUUID();
  };
};
