// outgoing_message rows through their handles: every column round-trips, the updates and deletes
// act on the rows they name, and failed saves leave nothing half stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "StoreDatabaseFixture.h"

namespace {

// Rows are created, changed and deleted through the record functions under this one protection
// class, and the outcome is mostly checked by counting in the database file itself. The fault
// tests arm an error first, make one call that must fail, then show that the next call works.
constexpr uint32_t kD = kHVXDataProtectionClassD;

class OutgoingRecordTest : public hvx::test::StoreDatabaseFixture {
 protected:
  // Counts in the file found by its path and not through the record functions, so a check does not
  // lean on the code it tests. The caller passes the whole clause, including the word WHERE; an
  // empty string counts all rows.
  int64_t rows(const std::string& where = "") const {
    return hvx::test::countOnFile(databasePath(kD), "SELECT COUNT(1) FROM outgoing_message " + where + ";");
  }
  // Arms the fault on the database object handed out for writing, so the record call that follows
  // runs into it. It holds for one failure: callers do not clear it before the call they expect to
  // succeed.
  static void failNext(TBLOFaultPoint point, int code) {
    HVXDatabasePerformLockedSectionForConnectionForWriting([&](TBLOSqliteDatabase& d) { d.failNext(point, code); }, kD);
  }
};

// The byte columns all hold different contents and so do the text columns, so two of them swapped
// in a statement or a read would break the comparison. The flags are all true and cannot show a
// swap. A new column needs a value here that differs from its default, or the round trip would not
// notice that it was lost.
HVXOutgoingMessageRecordValues everyColumnSet() {
  HVXOutgoingMessageRecordValues v;
  v.guid = "guid-1";
  v.alternateGUID = "alt-1";
  v.accountGUID = "account-1";
  v.fromIdentifier = "tel:+15555550100";
  v.messageData = HVXBytes{1, 2, 3};
  v.data = HVXBytes{4};
  v.protobufData = HVXBytes{5, 6};
  v.destinations = HVXBytes{7};
  v.dataToEncrypt = HVXBytes{8};
  v.encryptPayload = v.compressPayload = v.useTopLevelDict = v.wantsResponse = true;
  v.expirationDate = int64_t{1} << 40;  // beyond 2^31 seconds
  v.command = 100;
  v.wantsDeliveryStatus = true;
  v.deliveryStatusContext = HVXBytes{9};
  v.messageUUID = HVXBytes(16, 0xab);
  v.priority = 300;
  // 2^31 + 5 does not fit a signed 32-bit integer, so a narrowing anywhere on the way to the file
  // or back changes the value.
  v.date = (int64_t{1} << 31) + 5;
  v.isSent = true;
  v.identifier = "client-id";
  v.forcedLocal = true;
  v.peerResponseIdentifier = "peer-id";
  v.expectsPeerResponse = v.wantsAppAck = v.nonWaking = v.fireAndForget = true;
  v.storedSize = 6;
  v.cadenzIdentifiers = HVXBytes{10};
  v.bypassCadenz = true;
  v.queueOneIdentifier = "q1";
  v.enforceRemoteTimeout = true;
  v.mainAccountGUID = "main-account";
  v.pendingDelete = true;
  v.localDestinationDeviceUUID = "device-1";
  v.enqueuedDate = 77;
  v.messageType = 6;
  v.skipSelf = true;
  return v;
}

TEST_F(OutgoingRecordTest, EveryColumnRoundTripsThroughBulkCopy) {
  // The second set leaves most columns alone, which checks that absent values come back absent and
  // not as empty ones.
  for (const HVXOutgoingMessageRecordValues& values : {everyColumnSet(), outgoing("sparse")}) {
    HVXOutgoingMessageRecordRef handle = hvx::_HVXOutgoingMessageRecordCreate(values, kD);
    ASSERT_TRUE(handle);
    // Row IDs start above 0, which leaves 0 free as the answer for a null handle.
    EXPECT_GT(HVXOutgoingMessageRecordGetRecordID(handle), 0);
    std::optional<HVXOutgoingMessageRecordBulk> bulk = HVXOutgoingMessageRecordBulkCopy(handle, kD);
    ASSERT_TRUE(bulk);
    EXPECT_EQ(bulk->recordID, handle->recordID);
    EXPECT_EQ(bulk->values, values) << *values.guid;
    EXPECT_EQ(HVXOutgoingMessageRecordGetDate(handle, kD), values.date);
    EXPECT_EQ(HVXOutgoingMessageRecordCopyAccountGUID(handle, kD), values.accountGUID);
    EXPECT_EQ(HVXOutgoingMessageRecordCopyGUIDUnlocked(handle, kD), values.guid);
  }
}

// Compares a handle from the insert with one looked up by row ID: equality and hash must agree for
// both, or they would count as different messages in a hashed collection.
TEST_F(OutgoingRecordTest, HandlesForOneRowAreEqualAndAGoneRowReadsAsNothing) {
  HVXOutgoingMessageRecordRef created = hvx::_HVXOutgoingMessageRecordCreate(outgoing("g"), kD);
  ASSERT_TRUE(created);
  HVXOutgoingMessageRecordRef fetched = HVXOutgoingMessageRecordCreateWithRecordID(created->recordID, kD);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(HVXOutgoingMessageRecordEqual(created, fetched));
  EXPECT_EQ(HVXOutgoingMessageRecordHash(created), HVXOutgoingMessageRecordHash(fetched));
  EXPECT_FALSE(HVXOutgoingMessageRecordCreateWithRecordID(created->recordID + 1000, kD));

  HVXOutgoingMessageRecordDeleteMessage(std::string("g"), std::nullopt, kD);
  // The handle outlives its row. Reads through it then give no value, so a caller holding one has
  // to expect that.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyGUID(created, kD), std::nullopt);
  EXPECT_FALSE(HVXOutgoingMessageRecordBulkCopy(created, kD));
  // A null handle is accepted and reads as 0.
  EXPECT_EQ(HVXOutgoingMessageRecordGetDate(nullptr, kD), 0);
  EXPECT_EQ(HVXOutgoingMessageRecordGetRecordID(nullptr), 0);
}

// rowsLeft is counted out of three stored rows: two share the GUID "dup" and differ in the
// alternate GUID, and one is unrelated.
struct DeleteCase {
  const char* name;
  std::optional<std::string> guid;
  std::optional<std::string> alternateGUID;
  int64_t rowsLeft;
};

TEST_F(OutgoingRecordTest, DeletesByGUIDActOnEveryRowWithItNarrowedByTheAlternateGUID) {
  const std::vector<DeleteCase> cases = {
      {"every row with the GUID", std::string("dup"), std::nullopt, 1},
      {"only the row with both", std::string("dup"), std::string("alt-a"), 2},
      {"an empty GUID deletes nothing", std::string(""), std::nullopt, 3},
      {"no GUID deletes nothing", std::nullopt, std::nullopt, 3},
  };
  for (const DeleteCase& c : cases) {
    // Starts each case from an empty table, as rowsLeft assumes exactly three rows before the
    // delete.
    HVXDatabasePerformLockedSectionForConnectionForWriting(
        [](TBLOSqliteDatabase& d) { d.performSQL("DELETE FROM outgoing_message;"); }, kD);
    HVXOutgoingMessageRecordValues a = outgoing("dup");
    a.alternateGUID = "alt-a";
    HVXOutgoingMessageRecordValues b = outgoing("dup");
    b.alternateGUID = "alt-b";
    ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(a, kD));
    ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(b, kD));
    ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("other"), kD));
    HVXOutgoingMessageRecordDeleteMessage(c.guid, c.alternateGUID, kD);
    // Runs work that is ready on the engine before counting, so a delete carried out or repeated
    // later would show in the result.
    engine_.runReady();
    EXPECT_EQ(rows(), c.rowsLeft) << c.name;
    // The total alone could be right with the wrong row gone; this pins the unrelated one.
    EXPECT_EQ(rows("WHERE guid = 'other'"), 1) << c.name;
  }
  // Deletes that succeed leave no entry in the table of postponed ones.
  EXPECT_EQ(hvx::test::countOnFile(databasePath(kD), "SELECT COUNT(1) FROM outgoing_messages_to_delete;"), 0);
}

TEST_F(OutgoingRecordTest, QueueOneDeleteTakesEveryRowWithTheIdentifierWhateverItsState) {
  HVXOutgoingMessageRecordValues sent = outgoing("a");
  sent.queueOneIdentifier = "q";
  sent.isSent = true;
  HVXOutgoingMessageRecordValues pending = outgoing("b");
  pending.queueOneIdentifier = "q";
  pending.pendingDelete = true;
  for (const auto& v : {sent, pending, outgoing("c")}) ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(v, kD));
  // A missing identifier deletes nothing.
  HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(std::nullopt, kD);
  EXPECT_EQ(rows(), 3);
  HVXOutgoingMessageRecordDeleteMessageWithQueueOneIdentifier(std::string("q"), kD);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(rows("WHERE guid = 'c'"), 1);
}

// The steps build on each other: later counts depend on the flags and devices that earlier calls
// left behind, so they cannot be reordered on their own.
TEST_F(OutgoingRecordTest, UpdatesChangeTheRowsTheyNameAndNoOthers) {
  HVXOutgoingMessageRecordValues queued = outgoing("queued", "acct-1");
  queued.localDestinationDeviceUUID = "dev-1";
  HVXOutgoingMessageRecordValues sent = outgoing("sent", "acct-1");
  sent.isSent = true;
  sent.localDestinationDeviceUUID = "dev-1";
  HVXOutgoingMessageRecordValues pending = outgoing("pending", "acct-1");
  pending.pendingDelete = true;
  HVXOutgoingMessageRecordValues otherAccount = outgoing("other", "acct-2");
  otherAccount.localDestinationDeviceUUID = "dev-1";
  for (const auto& v : {queued, sent, pending, otherAccount}) ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(v, kD));

  HVXOutgoingMessageRecordSetSentForGUID(std::string("queued"), true, kD);
  // "sent" was stored as sent and "queued" has just joined it, which makes 2.
  EXPECT_EQ(rows("WHERE is_sent = 1"), 2);
  HVXOutgoingMessageRecordMarkAllUnsent(kD);  // pending rows too
  EXPECT_EQ(rows("WHERE is_sent = 1"), 0);
  // Marks "sent" again after the reset, so that the device update below has a sent row to pass
  // over.
  HVXOutgoingMessageRecordSetSentForGUID(std::string("sent"), true, kD);

  // Only unsent rows not pending deletion of the listed accounts move to the device.
  HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs({"acct-1"}, std::string("dev-2"), kD);
  // One row in total, and the next check names it: "sent" is sent, "pending" awaits deletion and
  // "other" belongs to another account.
  EXPECT_EQ(rows("WHERE local_destination_device_uuid = 'dev-2'"), 1);
  EXPECT_EQ(rows("WHERE guid = 'queued' AND local_destination_device_uuid = 'dev-2'"), 1);
  // A NULL device clears it.
  HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs({"acct-1"}, std::nullopt, kD);
  EXPECT_EQ(rows("WHERE guid = 'queued' AND local_destination_device_uuid IS NULL"), 1);
  // An empty account list changes nothing.
  HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs({}, std::string("dev-9"), kD);
  EXPECT_EQ(rows("WHERE local_destination_device_uuid = 'dev-9'"), 0);
  // The logged text contains the whole function signature, so changing that text breaks this
  // check.
  EXPECT_TRUE(logged(
      "NULL accountGUIDs passed to void HVXOutgoingMessageRecordUpdateLocalDestinationDeviceOnAccountsWithUUIDs(CFArrayRef, "
      "CFStringRef, HVXDataProtectionClass)"));

  // Pending deletion marks sent rows too, only of the device and accounts; a NULL device marks nothing.
  HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID({"acct-1"}, std::nullopt, kD);
  // The one marked row is "pending", which was stored that way.
  EXPECT_EQ(rows("WHERE pending_delete = 1"), 1);
  // Only "sent" is added, giving 2. "queued" belongs to the account as well, but lost its device
  // when it was cleared above.
  HVXOutgoingMessageRecordUpdatePendingDeleteOnAccountsWithDeviceUUID({"acct-1"}, std::string("dev-1"), kD);
  EXPECT_EQ(rows("WHERE pending_delete = 1"), 2);
  EXPECT_EQ(rows("WHERE guid = 'sent' AND pending_delete = 1"), 1);
  // "other" is on the same device, so only the account keeps it from being marked.
  EXPECT_EQ(rows("WHERE guid = 'other' AND pending_delete = 1"), 0);
}

TEST_F(OutgoingRecordTest, TheInternalMigrationValueIsKeptInTheFile) {
  // A database in which the value was never set reads as 0.
  EXPECT_EQ(HVXOutgoingMessageRecordGetInternalMigrationVersion(kD), 0);
  HVXOutgoingMessageRecordSetInternalMigrationVersion(100, kD);
  // Closing in between makes the next read open the database again, so the 100 has to come from
  // the file and not from the open connection.
  HVXDatabaseClose(kD);
  EXPECT_EQ(HVXOutgoingMessageRecordGetInternalMigrationVersion(kD), 100);
}

struct FaultCase {
  const char* name;
  TBLOFaultPoint point;
  int code;
};

// Shared by the insert and the delete test. The step entry fails while the statement runs, the
// others when the change is saved.
const std::vector<FaultCase> kFaults = {
    {"disk full on save", TBLOFaultPoint::Save, SQLITE_FULL},
    {"I/O error on save", TBLOFaultPoint::Save, SQLITE_IOERR},
    {"busy on save", TBLOFaultPoint::Save, SQLITE_BUSY},
    {"I/O error on the insert's step", TBLOFaultPoint::Step, SQLITE_IOERR},
};

TEST_F(OutgoingRecordTest, AFailedInsertGivesNoHandleAndStoresNothing) {
  // A row that is already there shows that a failed insert takes nothing away either: the count
  // must stay at 1.
  ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("before"), kD));
  for (const FaultCase& fault : kFaults) {
    failNext(fault.point, fault.code);
    EXPECT_FALSE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("failed"), kD)) << fault.name;
    EXPECT_EQ(rows(), 1) << fault.name;
    // The next write after the fault works and stores only its own row.
    HVXOutgoingMessageRecordRef after = hvx::_HVXOutgoingMessageRecordCreate(outgoing("after"), kD);
    ASSERT_TRUE(after) << fault.name;
    // Had the failed insert been left pending, this successful write could have saved it along
    // with its own row.
    EXPECT_EQ(rows("WHERE guid = 'failed'"), 0) << fault.name;
    // Brings the table back to the single "before" row that the next round counts on.
    HVXOutgoingMessageRecordDeleteMessage(std::string("after"), std::nullopt, kD);
  }
}

TEST_F(OutgoingRecordTest, AFailedDeleteKeepsTheRowAndIsPostponed) {
  for (const FaultCase& fault : kFaults) {
    ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("doomed"), kD));
    // The fault is set on the save in every round; only the error code is taken from the table.
    failNext(TBLOFaultPoint::Save, fault.code);
    HVXOutgoingMessageRecordDeleteMessage(std::string("doomed"), std::nullopt, kD);
    engine_.runReady();
    // The row must still be there after the ready work has run, as the failed delete is noted for
    // later and not repeated at once.
    EXPECT_EQ(rows("WHERE guid = 'doomed'"), 1) << fault.name;
    // No fault is armed any more, so the same call now removes the row and the next round starts
    // without it.
    HVXOutgoingMessageRecordDeleteMessage(std::string("doomed"), std::nullopt, kD);
    engine_.runReady();
    EXPECT_EQ(rows("WHERE guid = 'doomed'"), 0) << fault.name;
  }
  // Each round adds one entry, so four faults make four. The later delete that succeeds does not
  // take its entry away.
  EXPECT_EQ(hvx::test::countOnFile(databasePath(kD),
                                   "SELECT COUNT(1) FROM outgoing_messages_to_delete WHERE guid = 'doomed' AND "
                                   "data_protection_class = 2 AND alternate_guid IS NULL;"),
            static_cast<int64_t>(kFaults.size()));
}

TEST_F(OutgoingRecordTest, TheLeanSelectReadsNoPayloadsAndTheFullOneEvery) {
  // rfind with position 0 tests for a prefix: it gives 0 only if the statement starts with this
  // text.
  EXPECT_EQ(HVXOutgoingMessageRecordFullSelect().rfind("SELECT ROWID, guid, alternate_guid, ", 0), 0u);
  // The payload columns are replaced by NULL under the same names and not dropped, so each column
  // keeps its position in both forms. destinations is still read.
  EXPECT_NE(HVXOutgoingMessageRecordSelect(false).find("NULL AS message_data, NULL AS data, NULL AS protobuf_data, "
                                                       "destinations, NULL AS data_to_encrypt, "),
            std::string::npos);
  EXPECT_TRUE(HVXOutgoingMessageRecordFullColumnList().ends_with("message_type, skip_self "));
  HVXOutgoingMessageRecordValues values = everyColumnSet();
  // everyColumnSet() marks the row as sent and as pending deletion; either would keep it out of a
  // list of unsent messages.
  values.pendingDelete = false;
  values.isSent = false;
  ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(values, kD));
  // A lean list still names the row; its handle reads the payloads from the file.
  HVXOutgoingMessageRecordList lean = HVXOutgoingMessageRecordCopyUnsentMessagesForAccount(
      std::string("account-1"), std::string("device-1"), false, kD);
  // Stops here on any other size, as the next line reads the first element.
  ASSERT_EQ(lean.size(), 1u);
  EXPECT_EQ(HVXOutgoingMessageRecordBulkCopy(lean[0], kD)->values.messageData, values.messageData);
}

}  // namespace
