// The store table's lock gate: which class may get a store in which lock state, and the delete of
// a class A row while its database cannot be reached, postponed into the class D database.
#include <gtest/gtest.h>

#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "StoreDatabaseFixture.h"

namespace {

// The tests here begin in the base fixture's initial state and lock the monitor themselves at the
// point where the lock matters.
class DatabaseLockGateTest : public hvx::test::StoreDatabaseFixture {};

// Starts the monitor as after a boot with no unlock yet. Both flags are needed: locked on its own
// describes a device locked again after use, where class C is still given.
class DatabaseBeforeFirstUnlockTest : public hvx::test::StoreDatabaseFixture {
 protected:
  QLSystemMonitorState initialState() const override {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = false;
    state.locked = true;
    return state;
  }
};

// The postponed deletes as the sweep reads them from the class D database.
std::vector<HVXMessageToDelete> postponedDeletes() {
  // Reads through class D because that database can be reached while the device is locked, which
  // is when the tests need to look at the list.
  std::vector<HVXMessageToDelete> entries;
  HVXDatabasePerformLockedSectionForQueryForReading(
      "SELECT ROWID, data_protection_class, guid, alternate_guid FROM outgoing_messages_to_delete;",
      [&](TBLORecordStore&, TBLOSqliteDatabase&, TBLOSqliteStatement& statement) {
        while (statement.step()) {
          // Column 0 is the ROWID, so the class is column 1. The guid is dereferenced because its
          // column is NOT NULL, while the alternate guid may be null and stays optional.
          entries.push_back({static_cast<uint32_t>(statement.integer64Column(1)), *statement.stringColumn(2),
                             statement.stringColumn(3)});
        }
      },
      kHVXDataProtectionClassD);
  return entries;
}

TEST_F(DatabaseBeforeFirstUnlockTest, ClassesAAndCGetNoStoreUntilTheFirstUnlockClassDAlways) {
  EXPECT_FALSE(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassC));
  EXPECT_FALSE(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassA));
  EXPECT_TRUE(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassD));
  EXPECT_FALSE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("g"), kHVXDataProtectionClassC));
  // The refusal has to come before the file is opened, so asking for class C must not leave an
  // empty database behind.
  EXPECT_FALSE(std::filesystem::exists(databasePath(kHVXDataProtectionClassC)));

  ASSERT_TRUE(monitor_->unlock());
  // The same call that was refused above succeeds after the unlock, so a refusal is not
  // remembered.
  TBLORecordStoreRef store = HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassC);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->name(), "HVXMessageStore-ClassC");
  // Class A was asked for while refused and has not been asked for since, so the logged table
  // holds only C and D.
  EXPECT_TRUE(logged("SharedMessage store {ClassC = HVXMessageStore-ClassC; ClassD = HVXMessageStore-ClassD; }"));
}

TEST_F(DatabaseLockGateTest, ClassAWhileLockedGetsNoStoreButClassCDoesOnceUnlockedBefore) {
  ASSERT_TRUE(monitor_->lock());
  EXPECT_FALSE(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassA));
  EXPECT_TRUE(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassC));
  // The value 3 gets no store, although class C is open at this moment.
  EXPECT_FALSE(HVXDatabaseRecordStoreForDataProtectionClass(3));
}

TEST_F(DatabaseLockGateTest, AStoreOnceMadeIsGivenWhileLockedAndItsRowsStayReadable) {
  TBLORecordStoreRef store = HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassA);
  ASSERT_TRUE(store);
  HVXOutgoingMessageRecordRef handle = hvx::_HVXOutgoingMessageRecordCreate(outgoing("g-a"), kHVXDataProtectionClassA);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(monitor_->lock());
  // Compared with the store obtained before locking: the lock stops a class A store from being
  // made, not the handing out of one that exists.
  EXPECT_EQ(HVXDatabaseRecordStoreForDataProtectionClass(kHVXDataProtectionClassA), store);
  EXPECT_EQ(HVXOutgoingMessageRecordCopyGUID(handle, kHVXDataProtectionClassA), "g-a");
}

TEST_F(DatabaseLockGateTest, AClassADeleteWhileLockedIsPostponedIntoClassDAndAppliedLater) {
  // A row stored in the class A file by an earlier run of the daemon.
  ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("g-a"), kHVXDataProtectionClassA));
  ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("g-other"), kHVXDataProtectionClassA));
  // Drops the stores already made. Otherwise the open class A store would still be given while
  // locked, and the deletes below would be carried out at once.
  hvx::Instances::releaseForTesting<hvx::store::HVXDatabaseStoreTable>();
  ASSERT_TRUE(monitor_->lock());

  // Only g-a has a row in the class A file, but g-b is postponed as well since the file cannot be
  // consulted. The empty guid adds nothing, so three calls leave two entries.
  HVXOutgoingMessageRecordDeleteMessage(std::string("g-a"), std::nullopt, kHVXDataProtectionClassA);
  HVXOutgoingMessageRecordDeleteMessage(std::string("g-b"), std::string("alt"), kHVXDataProtectionClassA);
  HVXOutgoingMessageRecordDeleteMessage(std::string(""), std::nullopt, kHVXDataProtectionClassA);  // nothing
  engine_.runReady();
  EXPECT_TRUE(logged("Could not delete outgoing message from database. Postponing delete. Guid: g-b  AlternateGuid: alt"));
  std::vector<HVXMessageToDelete> entries = postponedDeletes();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dataProtectionClass, kHVXDataProtectionClassA);
  EXPECT_EQ(entries[0].guid, "g-a");
  EXPECT_EQ(entries[0].alternateGUID, std::nullopt);
  EXPECT_EQ(entries[1].guid, "g-b");
  EXPECT_EQ(entries[1].alternateGUID, "alt");

  ASSERT_TRUE(monitor_->unlock());
  // An entry of another class in the same list is skipped.
  entries.push_back({kHVXDataProtectionClassC, "g-other", std::nullopt});
  // g-other has a row in class A but is listed under class C. If the sweep ignored the class of an
  // entry, that row would go too and the last check would fail.
  HVXOutgoingMessageRecordDeletePostponedMessages(entries, kHVXDataProtectionClassA);
  EXPECT_FALSE(HVXOutgoingMessageRecordExistsWithGUID(std::string("g-a"), std::nullopt, kHVXDataProtectionClassA));
  EXPECT_TRUE(HVXOutgoingMessageRecordExistsWithGUID(std::string("g-other"), std::nullopt, kHVXDataProtectionClassA));
}

TEST_F(DatabaseLockGateTest, WithoutAStoreEveryRecordFunctionAnswersNothing) {
  ASSERT_TRUE(monitor_->lock());
  const uint32_t a = kHVXDataProtectionClassA;
  EXPECT_FALSE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("g"), a));
  EXPECT_FALSE(HVXOutgoingMessageRecordCreateWithRecordID(1, a));
  EXPECT_EQ(HVXOutgoingMessageRecordGetInternalMigrationVersion(a), 0);
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(10, a).empty());
  EXPECT_EQ(HVXOutgoingMessageRecordGetTotalStoredSize(a), 0);
  bool ran = false;
  // The block is not run at all when there is no store, so callers cannot count on its side
  // effects.
  HVXDatabasePerformLocked([&] { ran = true; }, a);
  EXPECT_FALSE(ran);
  // None of the calls above may create the class A file as a by-product of being refused.
  EXPECT_FALSE(std::filesystem::exists(databasePath(a)));
}

}  // namespace
