#pragma once

// The selections over outgoing_message: what to send next (by account, priority, message type,
// local destination device, count and byte budget), the expired, pending-delete and long-waiting
// rows, the accounts with waiting rows, their usage-budget identifiers, the stored-size figures
// and the duplicate check. "Unsent" means is_sent = 0 AND pending_delete = 0. Row lists hold one
// handle per row in the statement's order and are empty when nothing matched (or the class's
// database cannot be reached); `includePayloads` false reads the rows without their payloads.
// Every value is bound; only constant fragments and placeholder lists are built.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"

using HVXOutgoingMessageRecordList = std::vector<HVXOutgoingMessageRecordRef>;

// Whether a row with the GUID (and the alternate GUID when given) is stored and not pending
// deletion. False for none or an empty GUID.
bool HVXOutgoingMessageRecordExistsWithGUID(const std::optional<std::string>& guid,
                                            const std::optional<std::string>& alternateGUID,
                                            uint32_t dataProtectionClass);
// Always false, without touching the database.
bool HVXOutgoingMessageRecordHasSimilarUnsentMessages(const std::optional<std::string>& accountGUID, int64_t priority,
                                                      bool flag, uint32_t dataProtectionClass);

// The distinct accounts with unsent rows of the priority that go through admission; with
// `onlyWithCadenzIdentifiers` only rows that carry usage-budget identifiers; of the types when
// some are given.
std::vector<std::string> HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(
    int64_t limit, int64_t priority, bool onlyWithCadenzIdentifiers, const std::vector<int64_t>& messageTypes,
    uint32_t dataProtectionClass);
// The coded usage-budget identifiers of the account's unsent rows of the priority that go through
// admission (rows without identifiers are skipped); none for no account.
std::vector<HVXBytes> HVXOutgoingMessageRecordCopyCadenzIdentifiersForAccount(
    const std::optional<std::string>& accountGUID, int64_t priority, uint32_t dataProtectionClass);

// The sum of stored_size over the rows not pending deletion; 0 when none.
int64_t HVXOutgoingMessageRecordGetTotalStoredSize(uint32_t dataProtectionClass);
// {account GUID, its sum as decimal text} of the account whose rows not pending deletion hold the
// most bytes; empty when there is no such row.
std::vector<std::string> HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(uint32_t dataProtectionClass);
// The distinct accounts with unsent rows.
std::vector<std::string> HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(int64_t limit,
                                                                                   uint32_t dataProtectionClass);

// The account's unsent rows for the device (none: rows for no device).
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccount(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceUUID, bool includePayloads,
    uint32_t dataProtectionClass);
// Unsent rows whose expiry (not 0) has passed at `now` (whole seconds since 2001).
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyExpiredMessages(int64_t now, int64_t limit,
                                                                         bool includePayloads,
                                                                         uint32_t dataProtectionClass);

// Whether a selection by accounts also asks for the local destination device: the replay of
// stored urgent messages does (it must not send another device's messages), the clean-up does not.
enum class HVXOutgoingDeviceFilter { AnyDevice, ForDevice };

// The accounts' unsent rows; with ForDevice only those for the device (none: for no device).
// Empty for no accounts.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(
    const std::vector<std::string>& accountGUIDs, const std::optional<std::string>& deviceUUID, int64_t limit,
    bool includePayloads, HVXOutgoingDeviceFilter deviceFilter, uint32_t dataProtectionClass);
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
    const std::vector<std::string>& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceUUID,
    int64_t limit, bool includePayloads, uint32_t dataProtectionClass);
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriorityAndType(
    const std::vector<std::string>& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceUUID,
    int64_t limit, bool includePayloads, int64_t messageType, uint32_t dataProtectionClass);

// Unsent rows of the priority, oldest first; of the account when given; only those going through
// admission when `requireAdmission`; for the device (none: for no device); of the types when given.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesWithPriority(
    int64_t limit, int64_t priority, const std::optional<std::string>& accountGUID, bool requireAdmission,
    const std::optional<std::string>& deviceUUID, bool includePayloads, uint32_t dataProtectionClass);
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(
    int64_t limit, int64_t priority, const std::optional<std::string>& accountGUID, bool requireAdmission,
    const std::optional<std::string>& deviceUUID, bool includePayloads, const std::vector<int64_t>& messageTypes,
    uint32_t dataProtectionClass);

// The account's unsent rows of the priority (and types) in ROWID order, at most `limit`, as long
// as their running total of stored_size stays within `byteLimit`; the first such row always, even
// when it alone is larger. Oldest first. Empty (and a warning) for no account.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
    int64_t limit, int64_t byteLimit, int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireAdmission, const std::optional<std::string>& deviceUUID, bool includePayloads,
    uint32_t dataProtectionClass);
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimitWithTypes(
    int64_t limit, int64_t byteLimit, int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireAdmission, const std::optional<std::string>& deviceUUID, bool includePayloads,
    const std::vector<int64_t>& messageTypes, uint32_t dataProtectionClass);

// Rows marked for deletion.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyPendingDeleteMessages(int64_t limit, bool includePayloads,
                                                                               uint32_t dataProtectionClass);
// Unsent rows queued since `time` or earlier (enqueued_date > 0) for a device other than `deviceUUID`.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(
    int64_t time, const std::optional<std::string>& deviceUUID, int64_t limit, bool includePayloads,
    uint32_t dataProtectionClass);
