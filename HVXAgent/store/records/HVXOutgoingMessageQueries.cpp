/*
 * Selects and measures rows of outgoing_message: unsent, expired or waiting for deletion, and the
 * space they take up. Most queries assemble their SQL from optional clauses and pair it with a
 * binder; a shared helper then runs both in a locked database section and collects row handles or
 * the values of one column. Text and binder must agree, because values are bound by position: a
 * clause added under a condition needs its value bound under the same condition and at the same
 * place. Rows marked pending_delete are left out everywhere except in the query that asks for
 * them. A statement that cannot be prepared gives an empty list.
 */
#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"

#include <functional>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"
#include "platform/log/QLLog.h"

namespace {

using Binder = std::function<void(TBLOSqliteStatement&)>;

// No device means rows that have no device, not rows of any device. It needs its own wording
// because "= NULL" matches nothing in SQL. The first form holds one question mark and the second
// none, which bindDevice mirrors.
std::string deviceClause(const std::optional<std::string>& deviceUUID) {
  return deviceUUID ? "AND local_destination_device_uuid = ? " : "AND local_destination_device_uuid is null ";
}

// Call it exactly where deviceClause stands in the text. Without a device it must bind nothing, or
// the values after it would land on the wrong question marks.
void bindDevice(TBLOSqliteStatement& statement, const std::optional<std::string>& deviceUUID) {
  if (deviceUUID) TBLOSqliteBindText(statement, deviceUUID);
}

// Binds one value per type, matching the count that typeClause used for its question marks. Both
// must be given the same list.
void bindTypes(TBLOSqliteStatement& statement, const std::vector<int64_t>& messageTypes) {
  for (int64_t type : messageTypes) TBLOSqliteBindInt64(statement, type);
}

// An empty list means no restriction on the type, so the clause is dropped altogether instead of
// becoming an IN over nothing, which would match no row.
std::string typeClause(const std::vector<int64_t>& messageTypes) {
  return messageTypes.empty() ? std::string() : "AND message_type " + TBLOGenerateInClauseForCount(messageTypes.size());
}

// The binder runs inside the section, before this function returns. That is why callers can pass
// lambdas that capture their parameters by reference.
HVXOutgoingMessageRecordList rowList(const std::string& text, const Binder& bind, uint32_t dataProtectionClass) {
  HVXOutgoingMessageRecordList handles;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore& store, TBLOSqliteDatabase& database) {
        TBLOSqliteStatementRef statement = TBLOSqliteDatabaseStatementForReading(&database, text);
        // Leaves the section early, and the caller then gets an empty list, just as when no row
        // matches.
        if (!statement) return;
        bind(*statement);
        std::vector<TBLORecordRef> records =
            TBLORecordStoreProcessStatement(store, HVXOutgoingMessageRecordClass(), *statement);
        handles.reserve(records.size());
        // The rows were just read inside this section, so each still exists.
        for (const TBLORecordRef& record : records) {
          handles.push_back(hvx::store::makeOutgoingHandle(TBLORecordGetID(record)));
        }
        // The records have all been collected by now, so the statement can be reset before the
        // section ends.
        TBLOSqliteStatementReset(*statement);
      },
      dataProtectionClass);
  return handles;
}

// Column 0 of each row that has one (a NULL is skipped rather than ending the list).
template <typename Item, typename Read>
std::vector<Item> columnList(const std::string& text, const Binder& bind, uint32_t dataProtectionClass, Read read) {
  std::vector<Item> items;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
        TBLOSqliteStatementRef statement = TBLOSqliteDatabaseStatementForReading(&database, text);
        if (!statement) return;
        bind(*statement);
        while (TBLOSqliteStep(*statement)) {
          // A skipped NULL has still used up a place in the query's LIMIT, so the list can be
          // shorter than the limit even when more rows match.
          if (std::optional<Item> item = read(*statement)) items.push_back(std::move(*item));
        }
        TBLOSqliteStatementReset(*statement);
      },
      dataProtectionClass);
  return items;
}

std::vector<std::string> stringList(const std::string& text, const Binder& bind, uint32_t dataProtectionClass) {
  return columnList<std::string>(text, bind, dataProtectionClass,
                                 [](TBLOSqliteStatement& statement) { return statement.stringColumn(0); });
}

// Shortens the query texts below. The flag chooses whether the payload columns are read too.
const std::string& select(bool includePayloads) { return HVXOutgoingMessageRecordSelect(includePayloads); }

// Follows directly on the select text and ends in a space, so that the next AND can be appended as
// it is.
constexpr const char* kUnsentWhere = "WHERE is_sent = 0 AND pending_delete = 0 ";

}  // namespace

// When an alternate GUID is given, both have to match in the same row; it narrows the search and
// is not a second chance. A missing or empty GUID is answered without a query.
bool HVXOutgoingMessageRecordExistsWithGUID(const std::optional<std::string>& guid,
                                            const std::optional<std::string>& alternateGUID,
                                            uint32_t dataProtectionClass) {
  if (!guid || guid->empty()) return false;
  const char* text =
      alternateGUID
          ? "SELECT COUNT(1) FROM outgoing_message WHERE guid = ? AND alternate_guid = ? AND pending_delete = 0 LIMIT 1;"
          : "SELECT COUNT(1) FROM outgoing_message WHERE guid = ? AND pending_delete = 0 LIMIT 1;";
  bool exists = false;
  HVXDatabasePerformLockedSectionForQueryForReading(
      text,
      [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        TBLOSqliteBindText(statement, guid);
        if (alternateGUID) TBLOSqliteBindText(statement, alternateGUID);
        // COUNT gives a row even when nothing matches, so getting a row proves nothing and the
        // number itself has to be checked.
        exists = TBLOSqliteStep(statement) && TBLOSqliteStatementInteger64ResultColumn(statement, 0) > 0;
      },
      dataProtectionClass);
  return exists;
}

bool HVXOutgoingMessageRecordHasSimilarUnsentMessages(const std::optional<std::string>&, int64_t, bool, uint32_t) {
  return false;
}

// Lists accounts that have unsent rows of the priority with bypass_cadenz 0. There is no ORDER BY,
// so when more accounts match than the limit allows, which ones are returned is not defined.
std::vector<std::string> HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(
    int64_t limit, int64_t priority, bool onlyWithCadenzIdentifiers, const std::vector<int64_t>& messageTypes,
    uint32_t dataProtectionClass) {
  std::string text =
      "SELECT DISTINCT account_guid FROM outgoing_message WHERE priority = ? AND is_sent = 0 AND bypass_cadenz = 0 AND "
      "pending_delete = 0 ";
  // This condition holds no question mark, so the binder has nothing to do for it.
  if (onlyWithCadenzIdentifiers) text += "AND cadenz_identifiers IS NOT NULL ";
  text += typeClause(messageTypes);
  text += "LIMIT ?";
  return stringList(
      text,
      [&](TBLOSqliteStatement& statement) {
        // Follows the text from left to right. For the types 2 and 5 the bound values are
        // priority, 2, 5, limit.
        TBLOSqliteBindInt64(statement, priority);
        bindTypes(statement, messageTypes);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}

// Returns one entry per matching row that has identifiers. Rows with NULL are skipped by
// columnList and equal entries are kept, so the length is not a count of the account's rows.
std::vector<HVXBytes> HVXOutgoingMessageRecordCopyCadenzIdentifiersForAccount(
    const std::optional<std::string>& accountGUID, int64_t priority, uint32_t dataProtectionClass) {
  return columnList<HVXBytes>(
      "SELECT cadenz_identifiers FROM outgoing_message WHERE priority = ? AND is_sent = 0 AND bypass_cadenz = 0 AND "
      "pending_delete = 0 AND account_guid = ? ",
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindInt64(statement, priority);
        // No account leaves the parameter NULL, which matches nothing.
        if (accountGUID) TBLOSqliteBindText(statement, accountGUID);
      },
      dataProtectionClass, [](TBLOSqliteStatement& statement) { return statement.dataColumn(0); });
}

// SUM over no rows is NULL in SQL, not 0, so turning that into a number is left to the result
// call. The total stays 0 if the section's body does not run.
int64_t HVXOutgoingMessageRecordGetTotalStoredSize(uint32_t dataProtectionClass) {
  int64_t total = 0;
  HVXDatabasePerformLockedSectionForQueryForReading(
      "SELECT SUM(stored_size) FROM outgoing_message WHERE pending_delete = 0 ",
      [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        total = TBLOSqliteStatementInteger64Result(statement);
      },
      dataProtectionClass);
  return total;
}

// The list is a pair and not a list of accounts: first the account GUID, then its total size as
// text. If A has rows of 100 and 200 and B one of 250, the result is "A", "300".
std::vector<std::string> HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(uint32_t dataProtectionClass) {
  std::vector<std::string> result;
  HVXDatabasePerformLockedSectionForQueryForReading(
      "SELECT account_guid, SUM(stored_size) AS total_size FROM outgoing_message WHERE pending_delete = 0 "
      "GROUP BY account_guid ORDER BY total_size DESC LIMIT 1;",
      [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        std::optional<std::vector<std::optional<std::string>>> columns =
            TBLOSqliteStatementCopyStringsForColumnsAtIndices(statement, {0, 1});
        // Rows without an account form a group of their own. If that group is the largest, the
        // result is empty and the runner-up is not tried, because LIMIT 1 has already dropped it.
        if (columns && (*columns)[0] && (*columns)[1]) result = {*(*columns)[0], *(*columns)[1]};
      },
      dataProtectionClass);
  return result;
}

// Takes unsent rows of any priority and does not look at bypass_cadenz, unlike
// HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority.
std::vector<std::string> HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(int64_t limit,
                                                                                   uint32_t dataProtectionClass) {
  return stringList(
      "SELECT DISTINCT account_guid FROM outgoing_message WHERE is_sent = 0 AND pending_delete = 0 LIMIT ? ",
      [&](TBLOSqliteStatement& statement) { TBLOSqliteBindInt64(statement, limit); }, dataProtectionClass);
}

// Has no LIMIT, so an account with a long queue gets a handle for each of its matching rows. The
// order is not defined either.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccount(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceUUID, bool includePayloads,
    uint32_t dataProtectionClass) {
  return rowList(
      select(includePayloads) + kUnsentWhere + "AND account_guid = ? " + deviceClause(deviceUUID),
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindText(statement, accountGUID);
        bindDevice(statement, deviceUUID);
      },
      dataProtectionClass);
}

// A date of 0 counts as having no expiration. The bound is inclusive: with now at 100, a row dated
// 100 is returned, while rows dated 0 or 101 are not.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyExpiredMessages(int64_t now, int64_t limit,
                                                                         bool includePayloads,
                                                                         uint32_t dataProtectionClass) {
  return rowList(
      select(includePayloads) + kUnsentWhere + "AND expiration_date > 0 AND expiration_date <= ? LIMIT ? ",
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindInt64(statement, now);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(
    const std::vector<std::string>& accountGUIDs, const std::optional<std::string>& deviceUUID, int64_t limit,
    bool includePayloads, HVXOutgoingDeviceFilter deviceFilter, uint32_t dataProtectionClass) {
  // Returning here keeps an IN clause over zero accounts from being built.
  if (accountGUIDs.empty()) return {};
  // With the ForDevice filter, a missing deviceUUID selects rows without a device. With another
  // filter, deviceUUID is ignored and rows for any device match. The same flag guards both the
  // clause and its binding.
  const bool forDevice = deviceFilter == HVXOutgoingDeviceFilter::ForDevice;
  return rowList(
      select(includePayloads) + kUnsentWhere + "AND account_guid " + TBLOGenerateInClauseForCount(accountGUIDs.size()) +
          (forDevice ? deviceClause(deviceUUID) : std::string()) + "LIMIT ? ",
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindTextsFromArray(statement, accountGUIDs);
        if (forDevice) bindDevice(statement, deviceUUID);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}

namespace {

// Shared body of the two public functions below. The signature is used only in the warning, so
// that the log names the function that was called.
HVXOutgoingMessageRecordList unsentForAccountsAndPriority(const std::vector<std::string>& accountGUIDs,
                                                          int64_t priority, const std::optional<int64_t>& messageType,
                                                          const std::optional<std::string>& deviceUUID, int64_t limit,
                                                          bool includePayloads, const char* signature,
                                                          uint32_t dataProtectionClass) {
  if (accountGUIDs.empty()) {
    QLWarn("NULL accountGUIDs passed to %s", signature);
    return {};
  }
  return rowList(
      select(includePayloads) + kUnsentWhere + "AND account_guid " + TBLOGenerateInClauseForCount(accountGUIDs.size()) +
          "AND priority = ? " + (messageType ? "AND message_type = ? " : "") + deviceClause(deviceUUID) + "LIMIT ? ",
      [&](TBLOSqliteStatement& statement) {
        // The order is accounts, priority, type, device, limit, as in the text. Two accounts with
        // a type and a device make six values; without type and device there are four.
        TBLOSqliteBindTextsFromArray(statement, accountGUIDs);
        TBLOSqliteBindInt64(statement, priority);
        if (messageType) TBLOSqliteBindInt64(statement, *messageType);
        bindDevice(statement, deviceUUID);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}

}  // namespace

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
    const std::vector<std::string>& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceUUID,
    int64_t limit, bool includePayloads, uint32_t dataProtectionClass) {
  // Passing no type leaves out the message_type condition, so rows of all types match.
  return unsentForAccountsAndPriority(
      accountGUIDs, priority, std::nullopt, deviceUUID, limit, includePayloads,
      "CFArrayRef HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(CFArrayRef, int64_t, CFStringRef, "
      "int64_t, BOOL, HVXDataProtectionClass)",
      dataProtectionClass);
}

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriorityAndType(
    const std::vector<std::string>& accountGUIDs, int64_t priority, const std::optional<std::string>& deviceUUID,
    int64_t limit, bool includePayloads, int64_t messageType, uint32_t dataProtectionClass) {
  // The type becomes a present optional whatever its value, so 0 is a filter like any other. Note
  // that the shared function takes it before the device, not after the payload flag as here.
  return unsentForAccountsAndPriority(
      accountGUIDs, priority, messageType, deviceUUID, limit, includePayloads,
      "CFArrayRef HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriorityAndType(CFArrayRef, int64_t, "
      "CFStringRef, int64_t, BOOL, int64_t, HVXDataProtectionClass)",
      dataProtectionClass);
}

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesWithPriority(
    int64_t limit, int64_t priority, const std::optional<std::string>& accountGUID, bool requireAdmission,
    const std::optional<std::string>& deviceUUID, bool includePayloads, uint32_t dataProtectionClass) {
  // The empty list stands for no type filter. limit and priority come in this order and have the
  // same type, so swapping them would compile without complaint.
  return HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(limit, priority, accountGUID, requireAdmission,
                                                                        deviceUUID, includePayloads, {},
                                                                        dataProtectionClass);
}

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(
    int64_t limit, int64_t priority, const std::optional<std::string>& accountGUID, bool requireAdmission,
    const std::optional<std::string>& deviceUUID, bool includePayloads, const std::vector<int64_t>& messageTypes,
    uint32_t dataProtectionClass) {
  std::string text = select(includePayloads) + "WHERE priority = ? AND is_sent = 0 AND pending_delete = 0 ";
  // No account drops the condition, so rows of any account match. The size-limited query below
  // refuses that case instead.
  if (accountGUID) text += "AND account_guid = ? ";
  // Without requireAdmission the column is not tested, and rows with either value are returned.
  if (requireAdmission) text += "AND bypass_cadenz = 0 ";
  text += deviceClause(deviceUUID);
  text += typeClause(messageTypes);
  // The lowest ROWIDs come first, so the limit cuts off the rows added last rather than an
  // arbitrary part.
  text += "ORDER BY ROWID ASC LIMIT ?";
  return rowList(
      text,
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindInt64(statement, priority);
        if (accountGUID) TBLOSqliteBindText(statement, accountGUID);
        bindDevice(statement, deviceUUID);
        bindTypes(statement, messageTypes);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}

namespace {

// The candidates are the account's unsent rows of the priority (and types); the running total
// is summed over them alone, in ROWID order, and the result is ordered by ROWID.
std::string sizeLimitedText(bool includePayloads, const std::optional<std::string>& deviceUUID,
                            const std::vector<int64_t>& messageTypes) {
  // The list is used for both halves of the UNION and has to include ROWID, because the final
  // ORDER BY can only sort by a column that the halves return.
  const std::string& columns = HVXOutgoingMessageRecordColumnList(includePayloads);
  // This text goes into the query twice, so its values have to be bound twice. The two
  // bypass_cadenz marks keep the text the same whether or not admission is required; only the
  // values differ.
  const std::string candidates =
      "FROM outgoing_message WHERE priority = ? AND pending_delete = 0 AND is_sent = 0 AND account_guid = ? AND "
      "(bypass_cadenz = ? OR bypass_cadenz = ?) " +
      deviceClause(deviceUUID) + typeClause(messageTypes);
  // The first half keeps rows while the running sum fits the byte limit; the second adds the first
  // candidate whatever its size. For sizes 40, 50, 30 and a limit of 100 the sums are 40, 90, 120,
  // so two rows return. With a limit of 30 the first half is empty, and the second still yields
  // the row of 40, so a large message cannot block the queue. UNION removes the first row's
  // duplicate when both halves return it.
  return "SELECT " + columns + "FROM (   SELECT " + columns + ", SUM(stored_size) OVER (ORDER BY ROWID ASC) AS running_size " +
         candidates + "  ORDER BY ROWID ASC   LIMIT ? ) AS ofilt WHERE ofilt.running_size <= ? UNION SELECT " + columns +
         "FROM (   SELECT " + columns + candidates + "  ORDER BY ROWID ASC LIMIT 1 ) ORDER BY ROWID ASC";
}

}  // namespace

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(
    int64_t limit, int64_t byteLimit, int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireAdmission, const std::optional<std::string>& deviceUUID, bool includePayloads,
    uint32_t dataProtectionClass) {
  return HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimitWithTypes(
      limit, byteLimit, priority, accountGUID, requireAdmission, deviceUUID, includePayloads, {}, dataProtectionClass);
}

HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimitWithTypes(
    int64_t limit, int64_t byteLimit, int64_t priority, const std::optional<std::string>& accountGUID,
    bool requireAdmission, const std::optional<std::string>& deviceUUID, bool includePayloads,
    const std::vector<int64_t>& messageTypes, uint32_t dataProtectionClass) {
  // The query always compares the account, so a missing one is refused with a warning and an empty
  // list. Calls without types also pass through here, so this check covers both functions.
  if (!accountGUID) {
    QLWarn("NULL accountGUID passed to %s",
           "CFArrayRef HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(int64_t, int64_t, int64_t, CFStringRef, "
           "BOOL, CFStringRef, BOOL, HVXDataProtectionClass)");
    return {};
  }
  auto bindCandidates = [&](TBLOSqliteStatement& statement) {
    TBLOSqliteBindInt64(statement, priority);
    TBLOSqliteBindText(statement, accountGUID);
    // With admission required both marks get 0, so only rows with bypass_cadenz 0 match. Otherwise
    // they get 1 and 0, and rows with either value match.
    TBLOSqliteBindInt(statement, requireAdmission ? 0 : 1);
    TBLOSqliteBindInt(statement, 0);
    bindDevice(statement, deviceUUID);
    bindTypes(statement, messageTypes);
  };
  return rowList(
      sizeLimitedText(includePayloads, deviceUUID, messageTypes),
      [&](TBLOSqliteStatement& statement) {
        // The candidates' values come first, then the row limit and byte limit of the first half,
        // then the candidates' values again for the second half, whose LIMIT 1 is written in the
        // text. Without device or types that makes 4 + 2 + 4 = 10 values.
        bindCandidates(statement);
        TBLOSqliteBindInt64(statement, limit);
        TBLOSqliteBindInt64(statement, byteLimit);
        bindCandidates(statement);
      },
      dataProtectionClass);
}

// Does not look at is_sent, so rows marked for deletion are returned whether they were sent or
// not.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyPendingDeleteMessages(int64_t limit, bool includePayloads,
                                                                               uint32_t dataProtectionClass) {
  return rowList(
      select(includePayloads) + "WHERE pending_delete = 1 LIMIT ? ",
      [&](TBLOSqliteStatement& statement) { TBLOSqliteBindInt64(statement, limit); }, dataProtectionClass);
}

// Finds unsent rows meant for a device other than the given one and enqueued at or before the
// time. With time 500 and device A, a row for B dated 500 is returned; a row for A, a row without
// a device and a row dated 0 are not.
HVXOutgoingMessageRecordList HVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(
    int64_t time, const std::optional<std::string>& deviceUUID, int64_t limit, bool includePayloads,
    uint32_t dataProtectionClass) {
  return rowList(
      select(includePayloads) + kUnsentWhere +
          "AND enqueued_date > 0 AND enqueued_date <= ? AND local_destination_device_uuid IS NOT NULL AND "
          "local_destination_device_uuid != ? LIMIT ? ",
      [&](TBLOSqliteStatement& statement) {
        TBLOSqliteBindInt64(statement, time);
        TBLOSqliteBindText(statement, deviceUUID);
        TBLOSqliteBindInt64(statement, limit);
      },
      dataProtectionClass);
}
