#pragma once

// The rows of outgoing_message and the handles that name them: create, read, update and delete,
// the postponed deletes kept in the class D database, and the database's "InternalMigration"
// value. Every function takes the data-protection class last and works through the database
// layer (HVXAgent/store/database/HVXDatabase.h): while the class's database cannot be reached it
// stores nothing and gives none, false or 0, except a delete by GUID, which is postponed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tabulo/TBLORecord.h"
#include "platform/tabulo/TBLOSpinLock.h"

using HVXBytes = std::vector<uint8_t>;

// A handle naming one outgoing_message row: its record ID (the row's 64-bit ROWID; -1 while
// unset and once finalised) and a spin lock held while a thread reads through it. It caches no
// column: every read fetches the row again, and a handle whose row went reads as none.
struct HVXOutgoingMessageRecord {
  HVXOutgoingMessageRecord() = default;
  explicit HVXOutgoingMessageRecord(int64_t id) : recordID(id) {}
  ~HVXOutgoingMessageRecord();
  HVXOutgoingMessageRecord(const HVXOutgoingMessageRecord&) = delete;
  HVXOutgoingMessageRecord& operator=(const HVXOutgoingMessageRecord&) = delete;

  mutable TBLOSpinLock lock;
  int64_t recordID = -1;
};
using HVXOutgoingMessageRecordRef = std::shared_ptr<HVXOutgoingMessageRecord>;

// Handles are equal when their record IDs are; the hash is the record ID.
bool HVXOutgoingMessageRecordEqual(const HVXOutgoingMessageRecordRef& a, const HVXOutgoingMessageRecordRef& b);
size_t HVXOutgoingMessageRecordHash(const HVXOutgoingMessageRecordRef& handle);
// "<HVXOutgoingMessageRecord 0x... [0x0]>{}" (the handle's address; no allocator), under its lock.
std::string HVXOutgoingMessageRecordCopyDescription(const HVXOutgoingMessageRecordRef& handle);

// The 39 columns of one row, in table order. Booleans are stored as 0 and 1, times as whole
// seconds since 2001-01-01 UTC.
struct HVXOutgoingMessageRecordValues {
  std::optional<std::string> guid;
  std::optional<std::string> alternateGUID;
  std::optional<std::string> accountGUID;
  std::optional<std::string> fromIdentifier;
  std::optional<HVXBytes> messageData;
  std::optional<HVXBytes> data;
  std::optional<HVXBytes> protobufData;
  std::optional<HVXBytes> destinations;
  std::optional<HVXBytes> dataToEncrypt;
  bool encryptPayload = false;
  bool compressPayload = false;
  bool useTopLevelDict = false;
  bool wantsResponse = false;
  int64_t expirationDate = 0;
  int64_t command = 0;
  bool wantsDeliveryStatus = false;
  std::optional<HVXBytes> deliveryStatusContext;
  std::optional<HVXBytes> messageUUID;
  int64_t priority = 0;
  int64_t date = 0;
  bool isSent = false;
  std::optional<std::string> identifier;
  bool forcedLocal = false;
  std::optional<std::string> peerResponseIdentifier;
  bool expectsPeerResponse = false;
  bool wantsAppAck = false;
  bool nonWaking = false;
  bool fireAndForget = false;
  int64_t storedSize = 0;
  std::optional<HVXBytes> cadenzIdentifiers;
  bool bypassCadenz = false;
  std::optional<std::string> queueOneIdentifier;
  bool enforceRemoteTimeout = false;
  std::optional<std::string> mainAccountGUID;
  bool pendingDelete = false;
  std::optional<std::string> localDestinationDeviceUUID;
  int64_t enqueuedDate = 0;
  int64_t messageType = 0;
  bool skipSelf = false;

  friend bool operator==(const HVXOutgoingMessageRecordValues&, const HVXOutgoingMessageRecordValues&) = default;
};

// What BulkCopy hands out: the record ID, then the columns.
struct HVXOutgoingMessageRecordBulk {
  int64_t recordID = 0;
  HVXOutgoingMessageRecordValues values;
};

// A postponed delete, as the sweep reads it back from the class D database.
struct HVXMessageToDelete {
  uint32_t dataProtectionClass = 0;
  std::string guid;
  std::optional<std::string> alternateGUID;
};

// ---- the shared statement texts ----
// "ROWID, guid, ..., skip_self " (ending in a blank); the lean form reads NULL for the four payloads.
const std::string& HVXOutgoingMessageRecordFullColumnList();
const std::string& HVXOutgoingMessageRecordColumnList(bool includePayloads);
// "SELECT " + column list + "FROM outgoing_message ".
const std::string& HVXOutgoingMessageRecordFullSelect();
const std::string& HVXOutgoingMessageRecordSelect(bool includePayloads);

namespace hvx {

// Adds the row and gives a new handle naming it; null when nothing was stored.
HVXOutgoingMessageRecordRef _HVXOutgoingMessageRecordCreate(const HVXOutgoingMessageRecordValues& values,
                                                            uint32_t dataProtectionClass);

}  // namespace hvx

// Adds a filled wrapper record and saves: whether the save stored it.
bool HVXOutgoingMessageRecordAddMessageRecord(const TBLORecordRef& record, uint32_t dataProtectionClass);
// A handle for an existing row; null when there is none. The unlocked form is for callers inside
// the class's section.
HVXOutgoingMessageRecordRef HVXOutgoingMessageRecordCreateWithRecordID(int64_t recordID, uint32_t dataProtectionClass);
HVXOutgoingMessageRecordRef HVXOutgoingMessageRecordCreateWithRecordIDUnlocked(int64_t recordID,
                                                                               uint32_t dataProtectionClass);
// The handle's record ID; 0 (and a log line) for no handle.
int64_t HVXOutgoingMessageRecordGetRecordID(const HVXOutgoingMessageRecordRef& handle);
int64_t HVXOutgoingMessageRecordGetRecordIDOfRecord(const TBLORecordRef& record);

// ---- reading through a handle: none or 0 for no handle (a warning) or a row that went ----
std::optional<std::string> HVXOutgoingMessageRecordCopyGUID(const HVXOutgoingMessageRecordRef& handle,
                                                            uint32_t dataProtectionClass);
std::optional<std::string> HVXOutgoingMessageRecordCopyGUIDUnlocked(const HVXOutgoingMessageRecordRef& handle,
                                                                    uint32_t dataProtectionClass);
std::optional<std::string> HVXOutgoingMessageRecordCopyAccountGUID(const HVXOutgoingMessageRecordRef& handle,
                                                                   uint32_t dataProtectionClass);
int64_t HVXOutgoingMessageRecordGetDate(const HVXOutgoingMessageRecordRef& handle, uint32_t dataProtectionClass);
std::optional<HVXOutgoingMessageRecordBulk> HVXOutgoingMessageRecordBulkCopy(const HVXOutgoingMessageRecordRef& handle,
                                                                            uint32_t dataProtectionClass);

// ---- updates: one statement each, values bound ----
void HVXOutgoingMessageRecordSetSentForGUID(const std::optional<std::string>& guid, bool sent,
                                            uint32_t dataProtectionClass);
void HVXOutgoingMessageRecordMarkAllUnsent(uint32_t dataProtectionClass);
// The unsent rows (not pending deletion) of the accounts get the device (none clears it).
void HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(
    const std::vector<std::string>& accountGUIDs, const std::optional<std::string>& deviceUUID,
    uint32_t dataProtectionClass);
// The accounts' rows queued for the device, sent or not, are marked pending deletion.
void HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID(const std::vector<std::string>& accountGUIDs,
                                                                        const std::optional<std::string>& deviceUUID,
                                                                        uint32_t dataProtectionClass);

// ---- deletes ----
// Every row with the GUID (and the alternate GUID when given). When that cannot be done now (no
// database, or the save failed), the delete is written to the class D database for later.
void HVXOutgoingMessageRecordDeleteMessage(const std::optional<std::string>& guid,
                                           const std::optional<std::string>& alternateGUID,
                                           uint32_t dataProtectionClass);
// The rows with the GUID (and the alternate GUID when given) whose account GUID or main account
// GUID is one of `accountGUIDs`; a row of another account stays, with a warning. A failed save is
// postponed as above unless another account's row shares the GUID (a postponed delete names no
// account). True when rows were removed and none of another account shares the GUID.
bool HVXOutgoingMessageRecordDeleteMessageOnAccounts(const std::string& guid,
                                                     const std::optional<std::string>& alternateGUID,
                                                     const std::vector<std::string>& accountGUIDs,
                                                     uint32_t dataProtectionClass);
// Every row with the queue-one identifier, sent or not; nothing is postponed.
void HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(const std::optional<std::string>& identifier,
                                                                 uint32_t dataProtectionClass);
// Applies the entries of this class, in order (a delete that fails again is postponed again).
void HVXOutgoingMessageRecordDeletePostponedMessages(const std::vector<HVXMessageToDelete>& entries,
                                                     uint32_t dataProtectionClass);

// ---- the database's "InternalMigration" value (0 when never written or unreachable) ----
void HVXOutgoingMessageRecordSetInternalMigrationVersion(int32_t value, uint32_t dataProtectionClass);
int32_t HVXOutgoingMessageRecordGetInternalMigrationVersion(uint32_t dataProtectionClass);

namespace hvx::store {

// The wrapper record's columns as values, and values into a new wrapper record.
HVXOutgoingMessageRecordValues outgoingValuesOfRecord(const TBLORecordRef& record);
TBLORecordRef outgoingRecordOfValues(const HVXOutgoingMessageRecordValues& values);
// A handle for a record ID that the caller has just read inside the section.
HVXOutgoingMessageRecordRef makeOutgoingHandle(int64_t recordID);

}  // namespace hvx::store
