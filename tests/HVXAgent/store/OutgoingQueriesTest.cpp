// The selections over crafted outgoing_message rows: each statement picks exactly the rows it
// names, in order, and the byte-budget selection keeps its running total over its own candidates.
#include <gtest/gtest.h>

#include <algorithm>

#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "StoreDatabaseFixture.h"

namespace {

// The tests store rows and run the selections under this one protection class, so both work on the
// same database. Each test builds rows that differ in the one or two columns a selection looks at,
// then compares the GUIDs that come back.
constexpr uint32_t kD = kHVXDataProtectionClassD;

class OutgoingQueriesTest : public hvx::test::StoreDatabaseFixture {
 protected:
  // Stores the row and gives it back for building the next ones.
  void store(const HVXOutgoingMessageRecordValues& values) {
    // ASSERT_TRUE returns from this helper only. A failed insert is recorded against the test, but
    // the test body goes on with the row absent.
    ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(values, kD)) << *values.guid;
  }
  // Sets the stored size by hand, so the byte budgets can be worked out from the table without
  // regard to the payloads.
  static HVXOutgoingMessageRecordValues sized(const std::string& guid, int64_t size, const std::string& account = "acct") {
    HVXOutgoingMessageRecordValues values = outgoing(guid, account);
    values.storedSize = size;
    return values;
  }
  static std::vector<std::string> guids(const HVXOutgoingMessageRecordList& list) {
    std::vector<std::string> names;
    for (const HVXOutgoingMessageRecordRef& handle : list) {
      // A handle whose GUID cannot be read still takes a place in the list as "?", so the
      // comparison fails visibly instead of losing an entry.
      names.push_back(HVXOutgoingMessageRecordCopyGUID(handle, kD).value_or("?"));
    }
    return names;
  }
  // For the statements that fix no order.
  static std::vector<std::string> sortedGuids(const HVXOutgoingMessageRecordList& list) {
    // Sorting makes the result comparable where the statement promises no order. Use guids() where
    // the order itself is under test.
    std::vector<std::string> names = guids(list);
    std::sort(names.begin(), names.end());
    return names;
  }
  using Names = std::vector<std::string>;
};

// One run of the byte-budget selection. limit caps the number of rows and byteLimit their summed
// stored size; an empty types list means no filter on type. expected is compared in order.
struct BudgetCase {
  const char* name;
  std::vector<HVXOutgoingMessageRecordValues> rows;
  int64_t limit;
  int64_t byteLimit;
  std::vector<int64_t> types;
  std::vector<std::string> expected;
};

TEST_F(OutgoingQueriesTest, TheByteBudgetSelectionKeepsItsRunningTotalOverItsOwnCandidates) {
  auto typed = [](HVXOutgoingMessageRecordValues values, int64_t type) {
    values.messageType = type;
    return values;
  };
  auto sent = [](HVXOutgoingMessageRecordValues values) {
    values.isSent = true;
    return values;
  };
  // In the first entry the running total goes 10, 20, 30, so with a budget of 25 the third row is
  // left out. A first row of 50 against a budget of 20 still comes back, alone, so an oversized
  // row cannot block the queue for good. In the entry with t4, its 90 bytes would use up the
  // budget of 25 if they were counted; left out of the sum, the totals are 10 and 20 and both type
  // 2 rows fit.
  const std::vector<BudgetCase> cases = {
      {"within the budget, oldest first", {sized("a", 10), sized("b", 10), sized("c", 10)}, 10, 25, {}, {"a", "b"}},
      {"a budget below the first row gives that row alone", {sized("a", 50), sized("b", 1)}, 10, 20, {}, {"a"}},
      {"another account's large row does not count", {sized("big", 1000, "other"), sized("a", 10), sized("b", 10)},
       10, 25, {}, {"a", "b"}},
      {"sent rows do not count", {sent(sized("s", 1000)), sized("a", 10)}, 10, 25, {}, {"a"}},
      {"the count limit holds", {sized("a", 1), sized("b", 1), sized("c", 1)}, 2, 100, {}, {"a", "b"}},
      {"types filter both halves", {typed(sized("t4", 1), 4), typed(sized("t2", 1), 2), typed(sized("t2b", 1), 2)}, 10,
       100, {2}, {"t2", "t2b"}},
      {"a row of another type neither counts nor comes back",
       {typed(sized("t4", 90), 4), typed(sized("t2", 10), 2), typed(sized("t2b", 10), 2)}, 10, 25, {2},
       {"t2", "t2b"}},
      {"nothing waiting gives nothing", {sized("x", 1, "other")}, 10, 100, {}, {}},
  };
  for (const BudgetCase& c : cases) {
    // The cases share one database, so rows left from the case before would be added to the
    // running total and show up in the result.
    HVXDatabasePerformLockedSectionForConnectionForWriting(
        [](TBLOSqliteDatabase& d) { d.performSQL("DELETE FROM outgoing_message;"); }, kD);
    // The rows go in one after the other in table order, which is the order expected back.
    for (const auto& row : c.rows) store(row);
    // Leaving out the payloads must not change which rows are picked, so both forms are held to
    // the same expectation.
    for (bool payloads : {true, false}) {
      EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimitWithTypes(
                    c.limit, c.byteLimit, 200, std::string("acct"), false, std::nullopt, payloads, c.types, kD)),
                c.expected)
          << c.name;
    }
  }
}

// Holds the sizes far below the budget, so only the admission flag, the device and the account
// decide what comes back.
TEST_F(OutgoingQueriesTest, TheByteBudgetSelectionFollowsAdmissionAndTheDevice) {
  HVXOutgoingMessageRecordValues bypass = sized("bypass", 1);
  bypass.bypassCadenz = true;
  HVXOutgoingMessageRecordValues device = sized("device", 1);
  device.localDestinationDeviceUUID = "dev";
  for (const auto& v : {sized("plain", 1), bypass, device}) store(v);
  // Without a device the selection takes only rows that have none, so the row for "dev" stays out.
  // With the flag false, the bypassing row is admitted.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(10, 100, 200, std::string("acct"), false,
                                                                          std::nullopt, true, kD)),
            (Names{"plain", "bypass"}));
  // With the flag true, the row marked bypassCadenz is left out.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(10, 100, 200, std::string("acct"), true,
                                                                          std::nullopt, true, kD)),
            (Names{"plain"}));
  // Naming a device narrows the result to its rows; rows without a device are not added to them.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(10, 100, 200, std::string("acct"), false,
                                                                          std::string("dev"), true, kD)),
            (Names{"device"}));
  // A missing account selects nothing here, unlike the selection by priority, where it means every
  // account.
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyUnsentMessagesUpToSizeLimit(10, 100, 200, std::nullopt, false, std::nullopt,
                                                                      true, kD)
                  .empty());
}

TEST_F(OutgoingQueriesTest, TheDuplicateCheckIgnoresRowsPendingDeletion) {
  HVXOutgoingMessageRecordValues live = outgoing("live");
  live.alternateGUID = "alt";
  HVXOutgoingMessageRecordValues going = outgoing("going");
  going.pendingDelete = true;
  store(live);
  store(going);
  EXPECT_TRUE(HVXOutgoingMessageRecordExistsWithGUID(std::string("live"), std::nullopt, kD));
  // An alternate GUID, when given, must match as well: "alt" finds the row and "other" does not,
  // although the GUID is the same.
  EXPECT_TRUE(HVXOutgoingMessageRecordExistsWithGUID(std::string("live"), std::string("alt"), kD));
  EXPECT_FALSE(HVXOutgoingMessageRecordExistsWithGUID(std::string("live"), std::string("other"), kD));
  // A row on its way out counts as absent, so its GUID does not block a new message.
  EXPECT_FALSE(HVXOutgoingMessageRecordExistsWithGUID(std::string("going"), std::nullopt, kD));
  EXPECT_FALSE(HVXOutgoingMessageRecordExistsWithGUID(std::string(""), std::nullopt, kD));
  EXPECT_FALSE(HVXOutgoingMessageRecordHasSimilarUnsentMessages(std::string("acct"), 200, false, kD));
}

// The numbers are small and set by hand, so 100 can serve as the current time: 50, 60 and 70 lie
// before it and 500 after.
TEST_F(OutgoingQueriesTest, ExpiryAndEnqueuedBeforeSkipRowsWithoutADateOrDevice) {
  auto row = [](const std::string& guid, int64_t expiry, int64_t enqueued, std::optional<std::string> device) {
    HVXOutgoingMessageRecordValues values = outgoing(guid);
    values.expirationDate = expiry;
    values.enqueuedDate = enqueued;
    values.localDestinationDeviceUUID = std::move(device);
    return values;
  };
  // An expiry of 0 means no expiry. Read as a plain date it would lie before 100 and the row would
  // count as expired.
  store(row("never", 0, 0, std::nullopt));
  store(row("expired", 50, 50, std::string("dev-old")));
  store(row("later", 500, 500, std::string("dev-old")));
  store(row("this-device", 60, 60, std::string("dev-now")));
  store(row("no-device", 70, 70, std::nullopt));
  EXPECT_EQ(sortedGuids(HVXOutgoingMessageRecordCopyExpiredMessages(100, 10, false, kD)),
            (Names{"expired", "no-device", "this-device"}));
  // Three rows have expired, so a size of 1 shows that the limit is applied.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyExpiredMessages(100, 1, false, kD).size(), 1u);
  // Looks for rows left by another device. The row of "dev-now" is passed over, and so is the one
  // with no device, although both were enqueued before 100.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyMessagesEnqueuedBefore(100, std::string("dev-now"), 10, false, kD)),
            (Names{"expired"}));
}

TEST_F(OutgoingQueriesTest, TheLargestAccountCountsOnlyRowsNotPendingDeletion) {
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(kD).empty());
  HVXOutgoingMessageRecordValues huge = sized("huge", 10000, "acct-b");
  huge.pendingDelete = true;
  store(huge);
  // The marked row is the only one stored so far, so its 10000 bytes must not make "acct-b" an
  // answer.
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(kD).empty());
  store(sized("a1", 300, "acct-a"));
  store(sized("a2", 300, "acct-a"));
  store(sized("b1", 500, "acct-b"));
  // The result is the account followed by its total as text. The sizes are summed per account: 300
  // + 300 = 600 beats the single row of 500.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyLargestStoredSizeAccount(kD), (Names{"acct-a", "600"}));
  // 300 + 300 + 500 = 1100; the 10000 of the marked row is left out here too.
  EXPECT_EQ(HVXOutgoingMessageRecordGetTotalStoredSize(kD), 1100);
}

// Account "c" has a row that would match on device and priority, so a selection that lost its
// account filter would show it.
TEST_F(OutgoingQueriesTest, AccountListsAndTheirDeviceFilter) {
  auto row = [](const std::string& guid, const std::string& account, int64_t priority, std::optional<std::string> device,
                int64_t type) {
    HVXOutgoingMessageRecordValues values = outgoing(guid, account);
    values.priority = priority;
    values.localDestinationDeviceUUID = std::move(device);
    values.messageType = type;
    return values;
  };
  store(row("a-none", "a", 300, std::nullopt, 1));
  store(row("a-dev1", "a", 300, std::string("dev1"), 4));
  store(row("a-dev2", "a", 200, std::string("dev2"), 4));
  store(row("b-dev1", "b", 300, std::string("dev1"), 1));
  store(row("c-dev1", "c", 300, std::string("dev1"), 1));

  const Names accounts = {"a", "b"};
  // The clean-up takes every device's rows; the urgent replay only the device's.
  EXPECT_EQ(sortedGuids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(accounts, std::string("dev1"), 10, false,
                                                                              HVXOutgoingDeviceFilter::AnyDevice, kD)),
            (Names{"a-dev1", "a-dev2", "a-none", "b-dev1"}));
  // The same arguments with the other filter drop "a-none" and "a-dev2".
  EXPECT_EQ(sortedGuids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(accounts, std::string("dev1"), 10, false,
                                                                              HVXOutgoingDeviceFilter::ForDevice, kD)),
            (Names{"a-dev1", "b-dev1"}));
  // With ForDevice, a missing device means rows that have no device, not rows of every device.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts(accounts, std::nullopt, 10, false,
                                                                        HVXOutgoingDeviceFilter::ForDevice, kD)),
            (Names{"a-none"}));
  // An empty account list selects nothing; it is not taken as no filter.
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyUnsentMessagesForAccounts({}, std::nullopt, 10, false,
                                                                    HVXOutgoingDeviceFilter::AnyDevice, kD)
                  .empty());

  EXPECT_EQ(sortedGuids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority(
                accounts, 300, std::string("dev1"), 10, false, kD)),
            (Names{"a-dev1", "b-dev1"}));
  // Both rows left by the call above have priority 300 and device "dev1"; type 4 keeps "a-dev1"
  // and drops "b-dev1", which has type 1.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriorityAndType(
                accounts, 300, std::string("dev1"), 10, false, 4, kD)),
            (Names{"a-dev1"}));
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyUnsentMessagesForAccountsAndPriority({}, 300, std::nullopt, 10, false, kD)
                  .empty());
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesForAccount(std::string("a"), std::nullopt, true, kD)),
            (Names{"a-none"}));

  Names withUnsent = HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(10, kD);
  // The accounts come back in no fixed order, so they are sorted before the comparison.
  std::sort(withUnsent.begin(), withUnsent.end());
  EXPECT_EQ(withUnsent, (Names{"a", "b", "c"}));
  // The limit counts accounts, not rows: "a" alone has three rows.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyAccountGUIDsWithUnsentMessages(1, kD).size(), 1u);
}

TEST_F(OutgoingQueriesTest, PriorityListsFollowAdmissionTypesAndOrder) {
  auto row = [](const std::string& guid, int64_t type, bool bypass, std::optional<HVXBytes> cadenz) {
    HVXOutgoingMessageRecordValues values = outgoing(guid, "acct");
    values.messageType = type;
    values.bypassCadenz = bypass;
    values.cadenzIdentifiers = std::move(cadenz);
    return values;
  };
  store(row("t1", 1, false, HVXBytes{1}));
  store(row("t2-bypass", 2, true, std::nullopt));
  store(row("t2", 2, false, std::nullopt));
  store(row("t5", 5, false, HVXBytes{5}));
  // Matches on account and type but not on priority, and carries its own cadenz identifier, so it
  // would show in the results below if the priority were ignored.
  HVXOutgoingMessageRecordValues otherPriority = row("p100", 1, false, HVXBytes{9});
  otherPriority.priority = 100;
  store(otherPriority);

  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesWithPriority(10, 200, std::string("acct"), false,
                                                                         std::nullopt, false, kD)),
            (Names{"t1", "t2-bypass", "t2", "t5"}));
  // A missing account lifts the account filter here, and the true flag takes out the bypassing
  // row.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesWithPriority(10, 200, std::nullopt, true, std::nullopt,
                                                                         false, kD)),
            (Names{"t1", "t2", "t5"}));
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(10, 200, std::nullopt, false,
                                                                                 std::nullopt, false, {2, 5}, kD)),
            (Names{"t2-bypass", "t2", "t5"}));
  // An empty type list lifts the type filter, so the first two rows in order fill the limit of 2.
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyUnsentMessagesWithPriorityAndTypes(2, 200, std::nullopt, false,
                                                                                 std::nullopt, false, {}, kD)),
            (Names{"t1", "t2-bypass"}));

  // Four rows of the account match, yet it is listed once.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1000, 200, false, {}, kD), (Names{"acct"}));
  EXPECT_EQ(HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1000, 200, false, {7}, kD), Names{});
  // The expected result is empty although "t2" has type 2 and does not bypass, so do not read this
  // flag as the admission flag of the calls above.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyUnsentAccountGUIDsForPriority(1000, 200, true, {2}, kD), Names{});
  // The two rows without identifiers add no entry, and the {9} stored at priority 100 stays out.
  EXPECT_EQ(HVXOutgoingMessageRecordCopyCadenzIdentifiersForAccount(std::string("acct"), 200, kD),
            (std::vector<HVXBytes>{{1}, {5}}));
  EXPECT_TRUE(HVXOutgoingMessageRecordCopyCadenzIdentifiersForAccount(std::nullopt, 200, kD).empty());
}

TEST_F(OutgoingQueriesTest, PendingDeleteListTakesOnlyMarkedRows) {
  HVXOutgoingMessageRecordValues marked = outgoing("marked");
  marked.pendingDelete = true;
  // The row is marked as sent too, which shows that sent rows awaiting deletion are still listed.
  marked.isSent = true;
  store(marked);
  store(outgoing("kept"));
  EXPECT_EQ(guids(HVXOutgoingMessageRecordCopyPendingDeleteMessages(10, false, kD)), (Names{"marked"}));
}

}  // namespace
