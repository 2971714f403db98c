// The store map and the operations over every store: which classes get a store in which state,
// the collected reads and their total limit, the largest account, the postponed-delete sweep and
// the migrator.
#include <gtest/gtest.h>

#include "HVXAgent/store/api/HVXDMessageStoreMap.h"
#include "HVXAgent/store/migrator/HVXDMessageStoreMigrator.h"
#include "MessageStoreFixture.h"

namespace {

using hvx::test::MessageStoreFixture;

// Fills the stores of classes A, C and D with numbered rows and checks the operations that work
// across them. The helpers write rows through a store, but put postponed deletes straight into
// their table, which lives in the class D database whatever class a delete is for. Which stores
// exist depends on the hand-off flag and on the lock state of the monitor, so tests set those
// before they ask for a store. Results are then checked by reads, by counts on the files and by
// log lines.
class MessageStoreMapTest : public MessageStoreFixture {
 protected:
  // Asking the map for its stores is enough to make those the present state permits: a test that
  // calls this before anything else already gets class D.
  std::vector<uint32_t> classesInMap() {
    std::vector<uint32_t> classes;
    for (const auto& store : HVXDMessageStoreMap::sharedInstance()->messageStores()) {
      classes.push_back(store->dataProtectionClass());
    }
    return classes;
  }
  // GUIDs are the prefix and an index, so count 3 with "a" gives a0, a1 and a2. A nonzero bytes
  // replaces the dictionary with data of exactly that length, which makes the payload size known.
  // A failed assertion here ends this helper, not the test that called it.
  void storeRows(uint32_t dataProtectionClass, int count, const std::string& prefix, const std::string& account = "account-1",
                 size_t bytes = 0) {
    for (int i = 0; i < count; ++i) {
      HVXSendParameters parameters = minimalParameters(account);
      if (bytes) {
        parameters.setMessage(std::nullopt);
        parameters.setData(hvx::Data(bytes, 1));
      }
      ASSERT_TRUE(storeOutgoing(store(dataProtectionClass), parameters, prefix + std::to_string(i)));
    }
  }
  // The table has to exist before the insert, so a test first stores a class D row, which creates
  // that database.
  void postpone(uint32_t dataProtectionClass, const std::string& guid) {
    engine_.runReady();
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD),
                                      "INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (" +
                                          std::to_string(dataProtectionClass) + ", '" + guid + "');"));
  }
  int64_t postponed() {
    engine_.runReady();
    return hvx::test::countOnFile(databasePath(kHVXDataProtectionClassD),
                                  "SELECT COUNT(*) FROM outgoing_messages_to_delete");
  }
};

// Starts the device locked and not yet unlocked since boot. The state is supplied through an
// override, so it holds from the start of the test and needs no lock call in the body.
class MessageStoreMapBeforeFirstUnlockTest : public MessageStoreMapTest {
 protected:
  QLSystemMonitorState initialState() const override {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = false;
    state.locked = true;
    return state;
  }
};

TEST_F(MessageStoreMapTest, WithoutHandOffSupportOnlyClassDHasAStore) {
  *handoff_ = false;
  EXPECT_FALSE(store(kHVXDataProtectionClassA));
  EXPECT_FALSE(store(kHVXDataProtectionClassC));
  ASSERT_TRUE(store(kHVXDataProtectionClassD));
  EXPECT_EQ(classesInMap(), std::vector<uint32_t>{kHVXDataProtectionClassD});
  storeRows(kHVXDataProtectionClassD, 2, "d");
  // These rows carry no timeout, so none of them counts as expired, while the next read finds both
  // through the single store.
  EXPECT_EQ(HVXDMessageStore::AllStores::allExpiredOutgoingMessages(10).size(), 0u);
  EXPECT_EQ(HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(10, 200, std::nullopt).size(), 2u);
  EXPECT_FALSE(store(3));
}

// Three states are walked through in order. Before the first unlock there is just class D. After
// an unlock and a lock, class C is available but class A is not. After a second unlock class A is
// made, and locking again does not take it away.
TEST_F(MessageStoreMapBeforeFirstUnlockTest, ClassesAAndCWaitForTheFirstUnlockAndAForAnUnlockedDevice) {
  EXPECT_EQ(classesInMap(), std::vector<uint32_t>{kHVXDataProtectionClassD});
  EXPECT_FALSE(store(kHVXDataProtectionClassC));
  EXPECT_FALSE(store(kHVXDataProtectionClassA));
  ASSERT_TRUE(monitor_->unlock());
  // Unlocking and locking at once gives the state that tells the two classes apart: unlocked since
  // boot, yet locked now.
  ASSERT_TRUE(monitor_->lock());
  EXPECT_TRUE(store(kHVXDataProtectionClassC));
  EXPECT_FALSE(store(kHVXDataProtectionClassA));  // locked now
  ASSERT_TRUE(monitor_->unlock());
  auto classA = store(kHVXDataProtectionClassA);
  ASSERT_TRUE(classA);
  ASSERT_TRUE(monitor_->lock());
  EXPECT_EQ(store(kHVXDataProtectionClassA), classA);  // kept once made
  EXPECT_TRUE(logged("Message store map {ClassA = <HVXDMessageStore ClassA>; ClassC = <HVXDMessageStore ClassC>; ClassD = <HVXDMessageStore ClassD>; }"));
}

TEST_F(MessageStoreMapTest, CollectedReadsAskEachStoreForWhatRemainsOfTheLimit) {
  storeRows(kHVXDataProtectionClassA, 3, "a");
  storeRows(kHVXDataProtectionClassC, 4, "c");
  storeRows(kHVXDataProtectionClassD, 1, "d");
  using All = HVXDMessageStore::AllStores;
  // A limit of 0 means no messages, not an unlimited read.
  EXPECT_TRUE(All::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(0, 200, std::nullopt).empty());
  // Class A fills 3 of the 5 places, class C is left with 2 and gives c0 and c1 of its four rows,
  // and nothing remains for class D.
  HVXDMessageStore::OutgoingMessages five = All::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(5, 200, std::nullopt);
  std::vector<std::string> guids;
  for (const auto& message : five) guids.push_back(*message->guid());
  EXPECT_EQ(guids, (std::vector<std::string>{"a0", "a1", "a2", "c0", "c1"}));
  // Accounts are unique within a store but are not merged across stores, so one account with rows
  // in three stores appears three times.
  EXPECT_EQ(All::uniqueAccountGUIDsForUnsentOutgoingMessages(10),
            (std::vector<std::string>{"account-1", "account-1", "account-1"}));
  EXPECT_EQ(All::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(std::string("account-1"), std::nullopt).size(), 8u);
}

TEST_F(MessageStoreMapTest, MarkingUnsentLeavesClassDAloneWhenAsked) {
  storeRows(kHVXDataProtectionClassC, 1, "c");
  storeRows(kHVXDataProtectionClassD, 1, "d");
  // Comparing with 0 picks out class C, so each store marks the GUID it actually holds.
  for (uint32_t c : {kHVXDataProtectionClassC, kHVXDataProtectionClassD}) store(c)->markOutgoingMessageWithGUIDAsSent(c == 0 ? "c0" : "d0", true);
  HVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(false);
  EXPECT_EQ(rows(kHVXDataProtectionClassC, "is_sent = 0"), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "is_sent = 1"), 1);
  HVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(true);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "is_sent = 0"), 1);
}

// Classes A and C tie at 100 bytes and the account of class A is given, being first in the order
// of stores. One byte more in class D, 101, is enough to win.
TEST_F(MessageStoreMapTest, TheLargestAccountWinsAndOnATieTheFirstStore) {
  EXPECT_FALSE(HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID());
  storeRows(kHVXDataProtectionClassA, 1, "a", "account-a", 100);
  storeRows(kHVXDataProtectionClassC, 1, "c", "account-c", 100);
  EXPECT_EQ(HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID(), "account-a");
  storeRows(kHVXDataProtectionClassD, 1, "d", "account-d", 101);
  EXPECT_EQ(HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID(), "account-d");
  // The payloads come to 100 + 100 + 101 = 301 bytes, which is over a threshold of 0 and under a
  // threshold of 1.
  EXPECT_TRUE(HVXDMessageStore::databaseSizeBiggerThanThreshold(0));
  EXPECT_FALSE(HVXDMessageStore::databaseSizeBiggerThanThreshold(1));
}

// One of two rows is postponed in each class. The sweep must take a0 from class A and d1 from
// class D, leave a1 in place, and empty the table of postponed deletes.
TEST_F(MessageStoreMapTest, TheSweepHandsEachClassItsRowsAndClearsThemAll) {
  storeRows(kHVXDataProtectionClassA, 2, "a");
  storeRows(kHVXDataProtectionClassD, 2, "d");
  postpone(kHVXDataProtectionClassA, "a0");
  postpone(kHVXDataProtectionClassD, "d1");
  HVXDMessageStore::deletePostponedMessages();
  EXPECT_EQ(rows(kHVXDataProtectionClassA, "guid = 'a0'"), 0);
  EXPECT_EQ(rows(kHVXDataProtectionClassA), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'd1'"), 0);
  EXPECT_EQ(postponed(), 0);
  EXPECT_TRUE(logged("Clearing postponed messages"));
}

// The flag is changed before the first store is asked for, so there is no class A store that could
// carry out the delete of a0. Its entry has to outlast the sweep, or the delete would be lost.
TEST_F(MessageStoreMapTest, WithOnlyTheClassDStoreTheSweepClearsClassDRowsAndKeepsTheOthers) {
  *handoff_ = false;
  storeRows(kHVXDataProtectionClassD, 1, "d");
  postpone(kHVXDataProtectionClassA, "a0");
  postpone(kHVXDataProtectionClassD, "d0");
  HVXDMessageStore::deletePostponedMessages();
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
  EXPECT_EQ(postponed(), 1);  // the class A row waits for a class A store
}

TEST_F(MessageStoreMapTest, ASweepOverAnEmptyTableDoesNothing) {
  // Makes the class D store first, so the missing log line comes from the empty table and not from
  // having no store.
  ASSERT_TRUE(store());
  HVXDMessageStore::deletePostponedMessages();
  EXPECT_FALSE(logged("Clearing postponed messages"));
}

// Version 0 is raised to 100, 100 stays with a line saying so, and 250 stays without either line,
// so a newer database is never taken back to 100.
TEST_F(MessageStoreMapTest, TheMigratorWritesVersion100OnlyBelowIt) {
  struct Case {
    int32_t before, after;
    const char* line;
  };
  for (const Case& c : {Case{0, 100, "Updated DB to version 100"}, Case{100, 100, "DB version up to date"},
                        Case{250, 250, nullptr}}) {
    store(kHVXDataProtectionClassC)->updateInternalMigrationVersionOnDatabaseWithValue(c.before);
    // Each case looks for its own line, so lines from the case before must be gone.
    log_->clear();
    hvx::store::HVXDMessageStoreMigrator migrator;
    migrator.migrateClassC();
    EXPECT_EQ(store(kHVXDataProtectionClassC)->internalMigrationVersionOnDatabase(), c.after) << c.before;
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.before;
    } else {
      EXPECT_FALSE(logged("Updated DB to version 100") || logged("DB version up to date"));
    }
  }
}

}  // namespace
