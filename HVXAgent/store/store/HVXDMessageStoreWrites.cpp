// Storing, marking and deleting: blocks queued on the class's worker.
#include <sqlite3.h>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/WriteAheadLogSync.h"
#include "HVXAgent/store/records/HVXIncomingMessageRecord.h"
#include "HVXAgent/store/store/HVXDMessageStore.h"
#include "HVXAgent/store/store/MessageFilesDirectory.h"
#include "HVXAgent/store/store/OutgoingMessageConversion.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kStoreLog = OSLogHandleForHVXCategory("HVXDMessageStore");
constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");

// Gives "(a, b)" for two strings and "()" for none.
std::string joined(const std::vector<std::string>& strings) {
  std::string text = "(";
  for (size_t i = 0; i < strings.size(); ++i) text += (i ? ", " : "") + strings[i];
  return text + ")";
}

// Uses the same storedSeconds conversion as the expiry read, so the dates written into rows and
// the time given to that query are in one unit.
int64_t nowInStoredSeconds() { return storedSeconds(hvx::Date{platform::Clock::now()}); }

// A peer's message as the log shows it: its keys, never its content.
std::string keysForLog(const hvx::ValueDictionary& message) {
  std::vector<std::string> keys;
  for (const hvx::ValueDictionary::Entry& entry : message) keys.push_back(entry.first);
  return joined(keys);
}

// Deletes the rows of the queue-one identifier and adds the new row in one transaction: the old
// rows go only when the new one is committed.
bool replaceQueueOneRows(const std::string& queueOneIdentifier, const HVXOutgoingMessageRecordValues& row,
                         uint32_t dataProtectionClass) {
  bool stored = false;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
        // If no transaction opens, nothing has been deleted yet, and the caller is told the row
        // was not stored.
        if (TBLOSqliteConnectionBegin(database) != SQLITE_OK) return;
        HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(queueOneIdentifier, dataProtectionClass);
        // The commit is tried only after the new row was created, and stored becomes true only if
        // both succeed. A failed commit therefore also ends in the rollback, which brings the
        // deleted rows back.
        stored = hvx::_HVXOutgoingMessageRecordCreate(row, dataProtectionClass) != nullptr &&
                 TBLOSqliteConnectionCommit(database) == SQLITE_OK;
        if (!stored) database.rollback();
      },
      dataProtectionClass);
  return stored;
}

}  // namespace

void HVXDMessageStore::storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
    const HVXSendParameters& parameters, const std::string& guid, bool canSend, bool canBypassSimilarMessages,
    platform::Queue fromQueue, OutgoingCompletion completion) {
  fromQueue.assertCurrent("storeOutgoingMessageWithSendParameters");
  QLLog(kStoreLog, "Asked to store outgoing message with GUID %@", guid);
  const std::optional<std::vector<std::string>> destinations = parameters.destinations();
  const std::optional<std::string> account = parameters.accountUUID();
  if (!destinations || !account || account->empty()) {
    QLWarn(kStoreLog, "Ignoring storeOutgoingMessageWithSendParameters: %@ destinations: %@ accountID: %@", guid,
           destinations ? joined(*destinations) : std::string("(null)"), account.value_or("(null)"));
    // Nothing is kept; the caller hears so rather than waiting for ever.
    if (completion) fromQueue.async([completion, guid] { completion(guid, false, false); });
    return;
  }
  if (parameters.bypassStorage()) {
    QLLog(kStoreLog, "Asked to bypass storage for message with GUID %@", guid);
    if (completion) completion(guid, true, true);
    return;
  }
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  performStoreBlock([weak, parameters, guid, canSend, canBypassSimilarMessages, fromQueue, completion] {
    if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) {
      self->storeOutgoingOnWorker(parameters, guid, canSend, canBypassSimilarMessages, fromQueue, completion);
    }
  });
}

void HVXDMessageStore::storeOutgoingOnWorker(const HVXSendParameters& parameters, const std::string& guid,
                                             bool canSend, bool canBypassSimilarMessages,
                                             const platform::Queue& fromQueue, const OutgoingCompletion& completion) {
  const EncodedOutgoingValues encoded = encodeOutgoingValues(parameters);
  if (encoded.destinationsUnencodable) QLWarn(kStoreLog, "Bad destinationData for outgoing message %@!", guid);
  HVXDatabaseEnsureSetup(dataProtectionClass_);
  bool sendNow = canSend;
  if (canSend && !canBypassSimilarMessages) {
    const bool similar = HVXOutgoingMessageRecordHasSimilarUnsentMessages(parameters.accountUUID(),
                                                                          parameters.priority(), false,
                                                                          dataProtectionClass_);
    QLLog(kStoreLog, "Asked to send Message with guid: %@  database check for similiar messages that should be sent first says %@",
          guid, std::string(similar ? "YES" : "NO"));
    sendNow = !similar;
  }
  const std::optional<std::string> alternateGUID = parameters.alternateCallbackID();
  if (parameters.daemonDeathResend() &&
      HVXOutgoingMessageRecordExistsWithGUID(guid, alternateGUID, dataProtectionClass_)) {
    QLLog(kStoreLog, "We already have message with guid %@ alternate %@ in the database, dropping this redundant resend without calling completion.",
          guid, alternateGUID.value_or("(null)"));
    runDeletionsOnWorker(takeQueuedDeletions());
    return;
  }
  const std::string usedGUID = guid.empty() ? StringGUID() : guid;
  const int64_t date = nowInStoredSeconds();
  const int64_t enqueuedDate = nowInStoredSeconds();
  const HVXOutgoingMessageRecordValues row =
      outgoingRowValues(parameters, encoded, usedGUID, sendNow, date, enqueuedDate);
  const std::optional<std::string> queueOne = parameters.queueOneIdentifier();
  bool stored = false;
  // The commit reaches the log now and the disk with the next sync block, so the send goes on
  // while the disk works; whoever must know it durable asks performWhenStoredMessagesDurable.
  if (queueOne) {
    runDeletionsOnWorker(takeQueuedDeletions());
    HVXDatabasePerformWithRelaxedCommits(
        [&] { stored = replaceQueueOneRows(*queueOne, row, dataProtectionClass_); }, dataProtectionClass_);
  } else {
    // The sent messages' deletions that wait go in the same transaction.
    stored = storeWithQueuedDeletionsOnWorker(
        [&] { return hvx::_HVXOutgoingMessageRecordCreate(row, dataProtectionClass_) != nullptr; });
  }
  if (stored) noteCommittedOnWorker();
  if (completion) fromQueue.async([completion, usedGUID, stored, sendNow] { completion(usedGUID, stored, sendNow); });
}

void HVXDMessageStore::noteCommittedOnWorker() {
  {
    std::lock_guard<std::mutex> lock(durableMutex_);
    ++committedRows_;
  }
  queueSyncOnWorker();
}

void HVXDMessageStore::queueSyncOnWorker() {
  if (syncQueued_) return;
  syncQueued_ = true;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  // The sync reads no row: the deletions that wait keep waiting rather than delay the rows'
  // durability.
  HVXDatabasePerformBlockBeforeDeferredWork(
      [weak] {
        if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->syncCommittedOnWorker();
      },
      dataProtectionClass_);
}

// Clears the flag first, so that a row noted from now on queues a sync of its own, then reads the
// count before syncing: only rows committed by then may be called durable afterwards. The mutex is
// released during the sync, so threads asking about durability are not held up by the disk.
void HVXDMessageStore::syncCommittedOnWorker() {
  syncQueued_ = false;
  uint64_t upTo = 0;
  {
    std::lock_guard<std::mutex> lock(durableMutex_);
    upTo = committedRows_;
  }
  // A disk that refuses is warned about; the rows stay committed and the senders go on.
  HVXDatabaseSyncWriteAheadLog(dataProtectionClass_);
  std::vector<DurableWaiter> ready;
  {
    std::lock_guard<std::mutex> lock(durableMutex_);
    durableRows_ = upTo;
    auto kept = durableWaiters_.begin();
    for (DurableWaiter& waiter : durableWaiters_) {
      // A waiter carries the row count at the time it asked. One that asked at count 3 is ready
      // once a sync has covered 3 rows or more.
      if (waiter.upTo <= upTo) {
        ready.push_back(std::move(waiter));
      } else {
        *kept++ = std::move(waiter);
      }
    }
    durableWaiters_.erase(kept, durableWaiters_.end());
  }
  // Called after the mutex is released, because a waiting block may itself call
  // performWhenStoredMessagesDurable, which takes the same mutex and would deadlock.
  runDurableWaiters(std::move(ready));
}

// Starts the blocks in the order they were registered. A waiter without a queue runs right here on
// the worker, so its block must be short and must not wait for that worker.
void HVXDMessageStore::runDurableWaiters(std::vector<DurableWaiter> waiters) {
  for (DurableWaiter& waiter : waiters) {
    if (waiter.queue) {
      waiter.queue.async(std::move(waiter.block));
    } else {
      waiter.block();
    }
  }
}

// Waits only for rows already counted when it is called; later ones do not delay the block. With 5
// rows committed and 3 durable, the block is kept until a sync covers 5. With 5 and 5 it runs at
// once on the calling thread, and the queue is not used.
void HVXDMessageStore::performWhenStoredMessagesDurable(platform::Queue queue, std::function<void()> block) {
  if (!block) return;
  {
    std::lock_guard<std::mutex> lock(durableMutex_);
    // The comparison and the registration share one lock. Otherwise a sync could finish between
    // them, and the block would wait for a later sync that might not come.
    if (durableRows_ < committedRows_) {
      durableWaiters_.push_back({committedRows_, std::move(queue), std::move(block)});
      return;
    }
  }
  // Reached with the mutex released, so the block may call back into the store.
  block();
}

void HVXDMessageStore::storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
    const hvx::ValueDictionary& message, const std::string& topic, const std::optional<std::string>& fromID,
    bool isLocal, IncomingCompletion completion) {
  // A message that cannot be stored is still answered, as not stored, so that the caller goes on
  // without a stored copy.
  const auto notStored = [&completion] {
    if (completion) platform::Queue::main().async([completion] { completion(std::string(), false, false); });
  };
  if (topic.empty()) {
    QLWarn(kStoreLog, "Ignoring storeMessage: %@ forTopic: %@ fromID: %@", keysForLog(message), topic,
           fromID.value_or("(null)"));
    notStored();
    return;
  }
  std::optional<hvx::Data> encoded = QJEncodeDictionary(message);
  if (!encoded) {
    QLWarn(kStoreLog, "Bad message data for incoming message %@!", keysForLog(message));
    notStored();
    return;
  }
  const uint32_t dataProtectionClass = dataProtectionClass_;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  performStoreBlock([weak, encoded = std::move(*encoded), topic, from = fromID.value_or(""), isLocal, completion,
                     dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    HVXIncomingMessageRecordValues row;
    row.guid = StringGUID();
    row.topic = topic;
    row.fromID = from;
    row.messageData = encoded;
    row.date = nowInStoredSeconds();
    row.isLocal = isLocal;
    // The row reaches the log now and the disk with the next sync block, which the messages that
    // arrive together share; the caller, who acknowledges the message to its sender, hears of it
    // only once it is durable, and in the order the messages came.
    std::shared_ptr<HVXDMessageStore> self = weak.lock();
    bool stored = false;
    if (self) {
      // The acknowledged messages' deletions that wait go in the same transaction.
      stored = self->storeWithQueuedDeletionsOnWorker(
          [&] { return hvx::_HVXIncomingMessageRecordCreate(row, dataProtectionClass) != nullptr; });
    } else {
      HVXDatabasePerformWithRelaxedCommits(
          [&] { stored = hvx::_HVXIncomingMessageRecordCreate(row, dataProtectionClass) != nullptr; },
          dataProtectionClass);
    }
    auto answer = [completion, guid = *row.guid, stored] {
      if (completion) platform::Queue::main().async([completion, guid, stored] { completion(guid, stored, true); });
    };
    if (!self) {
      if (stored) HVXDatabaseSyncWriteAheadLog(dataProtectionClass);
      answer();
      return;
    }
    if (stored) self->noteCommittedOnWorker();
    self->performWhenStoredMessagesDurable(platform::Queue(), std::move(answer));
  });
}

// An empty GUID is ignored. The block captures the class number and not the store, so it needs no
// living store when it runs; the marks and deletes below do the same. This change is not counted
// as a committed row, so performWhenStoredMessagesDurable does not wait for it.
void HVXDMessageStore::markOutgoingMessageWithGUIDAsSent(const std::string& guid, bool sent) {
  if (guid.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([guid, sent, dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    // Whether a row is being sent need not wait for the disk: every start marks them all unsent.
    HVXDatabasePerformWithRelaxedCommits(
        [&] { HVXOutgoingMessageRecordSetSentForGUID(guid, sent, dataProtectionClass); }, dataProtectionClass);
  });
}

// Resets every row of the class, which is what lets the single mark above go without waiting for
// the disk. This write is itself not made with relaxed commits.
void HVXDMessageStore::markAllOutgoingMessagesAsUnsent() {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    HVXOutgoingMessageRecordMarkAllUnsent(dataProtectionClass);
  });
}

// Neither an empty account list nor an absent device is caught here; both go to the record
// function as they are.
void HVXDMessageStore::markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings& accountGUIDs,
                                                                           const std::optional<std::string>& deviceUUID) {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([accountGUIDs, deviceUUID, dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    QLLog(kDaemonLog, "Performing MarkingLocalDestiations with accounts %@ and device %@", joined(accountGUIDs),
          deviceUUID.value_or("(null)"));
    HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(accountGUIDs, deviceUUID,
                                                                            dataProtectionClass);
  });
}

// Only marks the rows. They stay in the database, where allOutgoingMessagesPendingDeleteWithLimit
// finds them for the later deletion.
void HVXDMessageStore::markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([accountGUIDs, deviceUUID, dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    QLLog(kDaemonLog, "Marking all pending delete messages for account %@", joined(accountGUIDs));
    HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(accountGUIDs, deviceUUID, dataProtectionClass);
  });
}

void HVXDMessageStore::deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid,
                                                                  const std::optional<std::string>& alternateGUID) {
  if (guid.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  queueDeletion({[guid, alternateGUID, dataProtectionClass] {
                   HVXOutgoingMessageRecordDeleteMessage(guid, alternateGUID, dataProtectionClass);
                 },
                 guid});
}

void HVXDMessageStore::queueDeletion(Deletion deletion) {
  {
    std::lock_guard<std::mutex> lock(deletionsMutex_);
    queuedDeletions_.push_back(std::move(deletion));
    if (deletionBlockQueued_) return;
    deletionBlockQueued_ = true;
  }
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  HVXDatabaseDeferUntilNextBlock(
      [weak] {
        if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->runDeletionsOnWorker(self->takeQueuedDeletions());
      },
      dataProtectionClass_, kDeletionWaitSeconds);
}

std::vector<HVXDMessageStore::Deletion> HVXDMessageStore::takeQueuedDeletions() {
  std::vector<Deletion> deletions;
  std::lock_guard<std::mutex> lock(deletionsMutex_);
  deletions.swap(queuedDeletions_);
  deletionBlockQueued_ = false;
  return deletions;
}

bool HVXDMessageStore::storeWithQueuedDeletionsOnWorker(const std::function<bool()>& write) {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  std::vector<Deletion> deletions = takeQueuedDeletions();
  bool stored = false;
  if (deletions.empty()) {
    HVXDatabasePerformWithRelaxedCommits([&] { stored = write(); }, dataProtectionClass);
    return stored;
  }
  // The row's sync goes first: the deletions' saves queue their checkpoint behind it.
  queueSyncOnWorker();
  HVXDatabasePerformWithRelaxedCommits(
      [&] {
        HVXDatabasePerformLockedSectionForDatabase(
            [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
              if (database.inTransaction() || TBLOSqliteConnectionBegin(database) != SQLITE_OK) return;
              for (const Deletion& deletion : deletions) deletion.remove();
              stored = write() && TBLOSqliteConnectionCommit(database) == SQLITE_OK;
              if (!stored) database.rollback();
            },
            dataProtectionClass);
      },
      dataProtectionClass);
  if (!stored) {
    // Nothing of the transaction stayed: the row alone, as without deletions, then the deletions.
    HVXDatabasePerformWithRelaxedCommits([&] { stored = write(); }, dataProtectionClass);
    runDeletionsOnWorker(std::move(deletions));
    return stored;
  }
  // The files go in a block of their own, after the commit as before, so that the new row's
  // answer (or its sync) does not wait for them.
  std::vector<std::string> files;
  for (Deletion& deletion : deletions) {
    if (deletion.files) files.push_back(std::move(*deletion.files));
  }
  if (!files.empty()) {
    // Before the deferred work: the deletions asked for meanwhile keep waiting for the next write.
    HVXDatabasePerformBlockBeforeDeferredWork(
        [files = std::move(files)] {
          for (const std::string& guid : files) removeMessageFilesDirectory(guid);
        },
        dataProtectionClass);
  }
  return stored;
}

void HVXDMessageStore::runDeletionsOnWorker(std::vector<Deletion> deletions) {
  if (deletions.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  HVXDatabaseEnsureSetup(dataProtectionClass);
  // The rows need not wait for the disk at their commit: the checkpoint right after syncs the log
  // before it copies it, and a power cut before that only sends a message again or offers an
  // incoming one again.
  HVXDatabasePerformWithRelaxedCommits(
      [&] {
        if (deletions.size() == 1) {
          // Its own save commits and checkpoints.
          deletions.front().remove();
          return;
        }
        HVXDatabasePerformLockedSectionForDatabase(
            [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
              const bool own = !database.inTransaction() && TBLOSqliteConnectionBegin(database) == SQLITE_OK;
              for (const Deletion& deletion : deletions) deletion.remove();
              if (own && TBLOSqliteConnectionCommit(database) != SQLITE_OK) database.rollback();
              // The saves inside the transaction left their checkpoint for later; it is due now.
              if (!database.inTransaction()) database.checkpointTruncate();
            },
            dataProtectionClass);
      },
      dataProtectionClass);
  for (const Deletion& deletion : deletions) {
    if (deletion.files) removeMessageFilesDirectory(*deletion.files);
  }
}

// Narrows the delete to the given accounts. The record function's result decides about the files,
// which are shared by GUID and not kept per account.
void HVXDMessageStore::deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(
    const std::string& guid, const std::optional<std::string>& alternateGUID, const Strings& accountGUIDs) {
  // An empty account list deletes nothing; it does not mean all accounts.
  if (guid.empty() || accountGUIDs.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([guid, alternateGUID, accountGUIDs, dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    // The files go with the message, never while another account's message of that GUID stays.
    if (HVXOutgoingMessageRecordDeleteMessageOnAccounts(guid, alternateGUID, accountGUIDs, dataProtectionClass)) {
      removeMessageFilesDirectory(guid);
    }
  });
}

void HVXDMessageStore::deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) {
  if (guid.empty() || topic.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  queueDeletion({[guid, topic, dataProtectionClass] {
                   HVXIncomingMessageRecordDeleteMessageForGUIDOnTopic(guid, topic, dataProtectionClass);
                 },
                 std::nullopt});
}

void HVXDMessageStore::deleteIncomingMessageWithGUID(const std::string& guid) {
  if (guid.empty()) return;
  const uint32_t dataProtectionClass = dataProtectionClass_;
  queueDeletion({[guid, dataProtectionClass] { HVXIncomingMessageRecordDeleteMessageForGUID(guid, dataProtectionClass); },
                 std::nullopt});
}

void HVXDMessageStore::deletePostponedMessages(const std::vector<HVXMessageToDelete>& entries, bool wait) {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  // The entries are copied into the block because without wait it runs after this method has
  // returned. With wait this must not be called from the class's worker.
  performBlockWaitUntilDone(
      [entries, dataProtectionClass] { HVXOutgoingMessageRecordDeletePostponedMessages(entries, dataProtectionClass); },
      wait);
}

// Queued on the same worker as internalMigrationVersionOnDatabase, so a read made after this call
// runs behind the write.
void HVXDMessageStore::updateInternalMigrationVersionOnDatabaseWithValue(int32_t value) {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([value, dataProtectionClass] {
    HVXDatabaseEnsureSetup(dataProtectionClass);
    HVXOutgoingMessageRecordSetInternalMigrationVersion(value, dataProtectionClass);
  });
}

}  // namespace hvx::store
