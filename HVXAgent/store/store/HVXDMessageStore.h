#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/system/QLSystemMonitorListener.h"

class QLSystemMonitor;

namespace hvx::store {

// The message store of one class, over the class's database (HVXAgent/store/database): every
// operation is a block on the class's worker. After each block the idle-close deadline moves to
// 600 s later; the database closes then, or at once under memory pressure. The close timer
// belongs to the store's own serial queue (ivarQueue); a block notes its time where the timer
// reads it and wakes ivarQueue only to arm a timer that is not armed.
class HVXDMessageStore final : public ::HVXDMessageStore,
                               public QLSystemMonitorListener,
                               public std::enable_shared_from_this<HVXDMessageStore> {
 public:
  static constexpr double kIdleCloseSeconds = 600;

  // A store of the class, listening to `monitor` (none: nothing) for memory pressure. The map
  // queues its housekeeping right after. Any thread.
  static std::shared_ptr<HVXDMessageStore> create(uint32_t dataProtectionClass,
                                                  const std::shared_ptr<QLSystemMonitor>& monitor);
  HVXDMessageStore(uint32_t dataProtectionClass, std::weak_ptr<QLSystemMonitor> monitor);
  ~HVXDMessageStore() override;

  uint32_t dataProtectionClass() const override { return dataProtectionClass_; }
  // Queued, without set-up: the page cache size (10) and the dropped record caches.
  void performInitialHousekeeping();

  // ---- the worker ----
  // Runs `block` on the class's worker without waiting, then moves the idle-close deadline.
  void performBlock(std::function<void()> block);
  // As performBlock, waiting with `wait`; also drops the record caches after the block. Called
  // with `wait` from the class's own worker it aborts (it would wait for itself).
  void performBlockWaitUntilDone(std::function<void()> block, bool wait);
  // How long a deletion of a sent or acknowledged message waits at most for the next store write
  // to take it into its transaction (and for anything else on the worker to run it first).
  static constexpr double kDeletionWaitSeconds = 0.1;

  // ---- ::HVXDMessageStore ----
  void storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
      const HVXSendParameters& parameters, const std::string& guid, bool canSend, bool canBypassSimilarMessages,
      platform::Queue fromQueue, OutgoingCompletion completion) override;
  // Outgoing rows are committed without waiting for the disk; one sync block on the worker then
  // makes every row committed before it durable (group commit) and runs the waiting blocks.
  void performWhenStoredMessagesDurable(platform::Queue queue, std::function<void()> block) override;
  void storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(const hvx::ValueDictionary& message,
                                                                 const std::string& topic,
                                                                 const std::optional<std::string>& fromID, bool isLocal,
                                                                 IncomingCompletion completion) override;
  void markOutgoingMessageWithGUIDAsSent(const std::string& guid, bool sent) override;
  void markAllOutgoingMessagesAsUnsent() override;
  void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                           const std::optional<std::string>& deviceUUID) override;
  void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) override;
  void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                  const std::optional<std::string>& alternateGUID) override;
  void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid,
                                                           const std::optional<std::string>& alternateGUID,
                                                           const Strings& accountGUIDs) override;
  void deleteIncomingMessageWithGUID(const std::string& guid) override;
  void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) override;
  // The postponed deletes of this class (the record function sets the database up); with `wait`
  // returns once they have run.
  void deletePostponedMessages(const std::vector<HVXMessageToDelete>& entries, bool wait = false);
  void updateInternalMigrationVersionOnDatabaseWithValue(int32_t value) override;

  std::optional<OutgoingMessages> allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) override;
  std::optional<OutgoingMessages> allExpiredOutgoingMessages(int64_t limit) override;
  std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) override;
  std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceID,
      int64_t limit) override;
  std::optional<OutgoingMessages>
  allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
      bool wantsPayload, int64_t messageType) override;
  std::optional<OutgoingMessages> allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) override;
  std::optional<OutgoingMessages> outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      int64_t time, const std::optional<std::string>& deviceID, int64_t limit) override;
  std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
      int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) override;
  std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) override;
  std::optional<OutgoingMessages> unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
      const std::optional<std::string>& deviceID) override;
  std::optional<OutgoingMessages>
  unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceIDMessageTypes(
      const std::optional<std::string>& accountGUID, int64_t priority, int64_t byteLimit, int64_t limit,
      const std::optional<std::string>& deviceID, const std::vector<int64_t>& messageTypes) override;

  Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) override;
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(bool requiringOverrides,
                                                                                     int64_t priority) override;
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(
      bool requiringOverrides, int64_t priority, const std::vector<int64_t>& messageTypes) override;
  std::optional<Strings> unsentUrgentAccountUUIDsForMessageTypes(const std::vector<int64_t>& messageTypes) override;
  std::set<std::string> cadenzIdentifiersOverrideForAccountWithGUIDPriority(const std::optional<std::string>& accountGUID,
                                                                            int64_t priority) override;
  int64_t databaseSizeInMB() override;
  std::optional<Strings> largestPayloadSizeAccountUUID() override;
  int32_t internalMigrationVersionOnDatabase() override;
  IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t limit, uint8_t transportType) override;

  // Clears the close timer on ivarQueue, then closes the database on the worker (waiting there,
  // never on the worker itself).
  void closeDatabase() override;

  // ---- QLSystemMonitorListener ----
  void systemDidEnterMemoryPressure() override;
  void systemDidLeaveMemoryPressure() override;

  // The close timer's next firing (monotonic), or -1; ivarQueue's state read there. Any thread.
  double closeTimerFireTimeForTesting() const;

 private:
  template <typename T, typename Read>
  T waitFor(Read&& read);
  std::optional<OutgoingMessages> convert(const HVXOutgoingMessageRecordList& records, bool includePayloads);
  using UnsentRecords = std::function<HVXOutgoingMessageRecordList()>;
  std::optional<OutgoingMessages> readUnsent(const UnsentRecords& query);
  std::optional<OutgoingMessages> unsentUpToLimit(int64_t limit, int64_t byteLimit, int64_t priority,
                                                  const std::optional<std::string>& accountGUID, bool requireCadenz,
                                                  const std::optional<std::string>& deviceID,
                                                  const std::optional<std::vector<int64_t>>& messageTypes);
  void storeOutgoingOnWorker(const HVXSendParameters& parameters, const std::string& guid, bool canSend,
                             bool canBypassSimilarMessages, const platform::Queue& fromQueue,
                             const OutgoingCompletion& completion);
  void readIncomingOnWorker(uint64_t limit, uint8_t transportType, IncomingMessages& messages);
  // Worker: notes a committed row (outgoing or incoming) and queues the sync block unless one
  // waits already.
  void noteCommittedOnWorker();
  void syncCommittedOnWorker();
  struct DurableWaiter {
    uint64_t upTo;
    platform::Queue queue;
    std::function<void()> block;
  };
  void runDurableWaiters(std::vector<DurableWaiter> waiters);
  // A sent outgoing message's or an acknowledged incoming message's deletion: `remove` deletes
  // its row (inside the section), and the message's files go after the commit when `files`
  // names its GUID.
  struct Deletion {
    std::function<void()> remove;
    std::optional<std::string> files;
  };
  // A deletion waits, with those asked for after it, for the next store write of the class,
  // which makes them in its own transaction (storeWithQueuedDeletionsOnWorker), or for the
  // start of any other block on the worker (a read, a wait for the worker), or at most
  // kDeletionWaitSeconds; then they are one transaction and one checkpoint, which takes the
  // rows' old pages out of the log before that block runs. Any thread.
  void queueDeletion(Deletion deletion);
  std::vector<Deletion> takeQueuedDeletions();
  // Worker: `deletions` in one relaxed transaction and then the checkpoint (which syncs the log
  // first, so that they are durable by the end of the block too).
  void runDeletionsOnWorker(std::vector<Deletion> deletions);
  // Worker: `write` (which adds one row and says whether it did) with the deletions waiting, in
  // one relaxed transaction; the sync block is queued before the deletions' checkpoint, so that
  // the new row is durable (and its waiters told) before the checkpoint runs; the deleted
  // messages' files go in a worker block after both. True when the row was committed; the
  // deletions are made alone when it was not.
  bool storeWithQueuedDeletionsOnWorker(const std::function<bool()>& write);
  // Worker: queues the sync block unless one waits already.
  void queueSyncOnWorker();
  // Runs `block` on the worker before the deletions waiting there (it takes them itself).
  void performStoreBlock(std::function<void()> block);

  // After a block on the worker: the idle-close deadline moves on.
  void noteDatabaseUsedOnWorker();
  // ---- ivarQueue ----
  void setDatabaseCloseTimerOnIvarQueue();
  void clearDatabaseCloseTimerOnIvarQueue();
  void closeDatabaseOnIvarQueue();
  void closeTimerFired();

  const uint32_t dataProtectionClass_;
  std::weak_ptr<QLSystemMonitor> monitor_;
  platform::Queue ivarQueue_;
  std::shared_ptr<platform::Timer> databaseCloseTimer_;  // ivarQueue
  // Noted after each block and read by the close timer: the monotonic seconds of the last block,
  // and whether a timer is armed or being armed (set by the block that asks ivarQueue to arm it,
  // cleared when ivarQueue drops it).
  std::atomic<double> databaseLastUpdateTime_{0};
  std::atomic<bool> databaseCloseTimerArmed_{false};
  bool syncQueued_ = false;                              // worker
  std::mutex durableMutex_;                              // guards the three below
  uint64_t committedRows_ = 0;
  uint64_t durableRows_ = 0;
  std::vector<DurableWaiter> durableWaiters_;
  std::mutex deletionsMutex_;  // guards the two below
  std::vector<Deletion> queuedDeletions_;
  bool deletionBlockQueued_ = false;
};

// Runs `read` on the worker after the set-up and waits for its result.
template <typename T, typename Read>
T HVXDMessageStore::waitFor(Read&& read) {
  T result{};
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlockWaitUntilDone(
      [&] {
        HVXDatabaseEnsureSetup(dataProtectionClass);
        result = read();
      },
      true);
  return result;
}

}  // namespace hvx::store
