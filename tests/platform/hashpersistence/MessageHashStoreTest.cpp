/*
 * Exercises a message hash store kept in an SQLite file: which hashes were seen, which stored copy
 * recorded them, and which message identifiers were delivered. The tests run against a temporary
 * directory and a virtual clock, and close and reopen the store to show what survives on disk.
 * Hashes and delivered identifiers both age out after thirty days. Claims, in contrast, belong to
 * a store object and to the handle that holds them. The later suites reuse the first fixture, so
 * they share its path and its starting time.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::bytesOf;

class MessageHashStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before a store could be opened at a path without its temporary directory.
    ASSERT_FALSE(directory.path().empty());
    // A fixed start lets the tests write ages as offsets from this number.
    engine.setWallClock(800000000.0);
  }
  std::shared_ptr<HVXMessageHashStore> open() { return HVXMessageHashStore::open(file()); }
  // The "state" directory does not exist yet, so opening the store has to create it along with the
  // file.
  std::filesystem::path file() const { return directory.path() / "state" / "message-hashes.db"; }

  platform::TestEngine engine;
  hvx::test::TemporaryDirectory directory{"hvx-hashes"};
};

TEST_F(MessageHashStore, AnAddedHashIsFoundAgainAfterAReopen) {
  {
    auto store = open();
    EXPECT_FALSE(store->containsMessageHash(bytesOf("one")));
    EXPECT_TRUE(store->addMessageHash(bytesOf("one")));
    EXPECT_TRUE(store->containsMessageHash(bytesOf("one")));
    // Asking about a hash does not add it, as the same question after the reopen confirms.
    EXPECT_FALSE(store->containsMessageHash(bytesOf("two")));
  }
  auto reopened = open();
  EXPECT_TRUE(reopened->containsMessageHash(bytesOf("one")));
  EXPECT_FALSE(reopened->containsMessageHash(bytesOf("two")));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessageHashStore, HashesAgeOutAfterThirtyDaysUnlessSeenAgain) {
  auto store = open();
  ASSERT_TRUE(store->addMessageHash(bytesOf("old")));
  ASSERT_TRUE(store->addMessageHash(bytesOf("refreshed")));
  // On day 20 one hash gets a new date. At 30 days and one second it is therefore about 10 days
  // old and stays, while the other has passed the limit.
  engine.setWallClock(800000000.0 + 20 * 86400.0);
  store->updateCreationDateForHash(bytesOf("refreshed"));
  // Refreshing an unknown hash must not create it, which the lookup below and the final count both
  // confirm.
  store->updateCreationDateForHash(bytesOf("never added"));
  engine.setWallClock(800000000.0 + 30 * 86400.0 + 1);
  EXPECT_FALSE(store->containsMessageHash(bytesOf("old")));
  EXPECT_TRUE(store->containsMessageHash(bytesOf("refreshed")));
  EXPECT_FALSE(store->containsMessageHash(bytesOf("never added")));
  // The next add prunes what aged out; a reopen does too.
  ASSERT_TRUE(store->addMessageHash(bytesOf("new")));
  // What remains is "refreshed" and "new"; "old" was removed from the file and not merely hidden
  // from lookups.
  EXPECT_EQ(store->count(), 2);
}

// The store lets go of every statement before its connection, so the last close folds the
// write-ahead log into the file and removes it; a statement left open would keep the log behind.
TEST_F(MessageHashStore, ClosingTheStoreFoldsItsLogIntoTheFile) {
  // SQLite names the write-ahead log after the database file, with "-wal" added.
  const std::filesystem::path log = file().string() + "-wal";
  {
    auto store = open();
    ASSERT_TRUE(store->addMessageHash(bytesOf("one")));
    ASSERT_TRUE(store->checkAndAddMessageHashForOwner(bytesOf("two"), std::string("copy")) ==
                HVXMessageHashStore::HashCheck::fresh);
    EXPECT_FALSE(store->noteDeliveryIsRepeat("service", "guid", "copy"));
    EXPECT_TRUE(std::filesystem::exists(log));
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  // Both hashes were folded into the file. The delivered identifier is not part of this count.
  EXPECT_EQ(open()->count(), 2);
}

TEST_F(MessageHashStore, EmptyHashesAreNeitherAddedNorFound) {
  auto store = open();
  EXPECT_FALSE(store->addMessageHash({}));
  EXPECT_FALSE(store->containsMessageHash({}));
  EXPECT_EQ(store->count(), 0);
}

TEST_F(MessageHashStore, AnUnusableFileLeavesAStoreThatHoldsNothing) {
  std::filesystem::create_directories(file().parent_path());
  // Long enough to be read as a database header, and wrong, so SQLite rejects the file.
  hvx::test::writeFile(file(), bytesOf("this is not a database file, only some text of some length"));
  auto store = open();
  // Opening still returns a store, so callers need no null check for this case; its operations
  // fail one by one instead.
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->addMessageHash(bytesOf("one")));
  EXPECT_FALSE(store->containsMessageHash(bytesOf("one")));
  // No value rather than 0, which separates a store that cannot be read from one that is empty.
  EXPECT_EQ(store->count(), std::nullopt);
}

}  // namespace

namespace {

using HashCheck = HVXMessageHashStore::HashCheck;

// Adds nothing to the fixture and just gives these tests a suite name of their own.
class MessageHashOwners : public MessageHashStore {};

}  // namespace

// A stored copy opened again (after a restart) is its own hash, not a replay; every other opening
// of the same bytes is a duplicate, whoever asks and in whatever order.
TEST_F(MessageHashOwners, OnlyTheCopyThatRecordedAHashMayOpenItAgain) {
  // first is the owner that records the hash, and again is the one that asks after the store was
  // reopened.
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> again;
    HashCheck expected;
  };
  const Case cases[] = {
      {"same stored copy", "copy-1", "copy-1", HashCheck::reopened},
      {"another stored copy", "copy-1", "copy-2", HashCheck::duplicate},
      {"no copy, then a copy", std::nullopt, "copy-1", HashCheck::duplicate},
      {"a copy, then none", "copy-1", std::nullopt, HashCheck::duplicate},
      {"no copy twice", std::nullopt, std::nullopt, HashCheck::duplicate},
      {"empty owner is none", "", "", HashCheck::duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each needs a hash of its own; otherwise the second case would
    // find the first one's record and not be fresh.
    const auto hash = bytesOf(std::string("hash of ") + c.name);
    {
      auto store = open();
      EXPECT_EQ(store->checkAndAddMessageHashForOwner(hash, c.first), HashCheck::fresh);
    }
    // Opened after the first store is gone, so the owner must come from the file and not from
    // memory.
    auto reopened = open();
    EXPECT_EQ(reopened->checkAndAddMessageHashForOwner(hash, c.again), c.expected);
    // The owner is kept whoever asked: the first copy still opens it, a stranger still cannot.
    if (c.first && !c.first->empty()) {
      // The question before this one, from another owner or from none, must not have replaced the
      // recorded owner.
      EXPECT_EQ(reopened->checkAndAddMessageHashForOwner(hash, c.first), HashCheck::reopened);
    }
    EXPECT_EQ(reopened->checkAndAddMessageHashForOwner(hash, std::string("stranger")), HashCheck::duplicate);
  }
}

TEST_F(MessageHashOwners, AnOwnedHashAgesOutLikeAnyOther) {
  auto store = open();
  ASSERT_EQ(store->checkAndAddMessageHashForOwner(bytesOf("h"), std::string("copy")), HashCheck::fresh);
  engine.setWallClock(800000000.0 + 30 * 86400.0 + 1);
  // The aged record no longer counts, so "other" is fresh and becomes the owner. The former owner
  // then gets duplicate.
  EXPECT_EQ(store->checkAndAddMessageHashForOwner(bytesOf("h"), std::string("other")), HashCheck::fresh);
  EXPECT_EQ(store->checkAndAddMessageHashForOwner(bytesOf("h"), std::string("copy")), HashCheck::duplicate);
}

// A file of the first layout (no owners, no delivered identifiers) keeps its hashes, which stay
// duplicates for every copy.
TEST_F(MessageHashOwners, AFileOfTheFirstLayoutIsTakenOver) {
  {
    std::filesystem::create_directories(file().parent_path());
    // The old file is built with SQLite directly, because the store itself would create the
    // current layout.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    const auto old = bytesOf("old hash");
    // The user_version of 1 marks the first layout, whose single table has a hash and a date but
    // no owner.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE hashes(hash BLOB PRIMARY KEY NOT NULL, created REAL NOT NULL) WITHOUT ROWID;"
                           "CREATE INDEX hashes_by_date ON hashes(created); PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO hashes VALUES(?1, 800000000.0)", -1, &insert, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes before the call returns.
    sqlite3_bind_blob(insert, 1, old.data(), static_cast<int>(old.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  auto store = open();
  EXPECT_TRUE(store->containsMessageHash(bytesOf("old hash")));
  // The old row has no owner, so no copy can match it and the answer is duplicate instead of
  // reopened.
  EXPECT_EQ(store->checkAndAddMessageHashForOwner(bytesOf("old hash"), std::string("copy")), HashCheck::duplicate);
  EXPECT_EQ(store->checkAndAddMessageHashForOwner(bytesOf("new hash"), std::string("copy")), HashCheck::fresh);
  // Delivered identifiers work on the converted file too: the first copy is noted, and the second
  // is a repeat.
  EXPECT_FALSE(store->noteDeliveryIsRepeat("service", "guid", "copy"));
  EXPECT_TRUE(store->noteDeliveryIsRepeat("service", "guid", "copy-2"));
}

TEST_F(MessageHashOwners, ClaimsAreTakenOnceEachInTheOrderMadeAndGoWithTheirHolder) {
  auto store = open();
  const auto bytes = bytesOf("protected bytes");
  // Nothing has been claimed for these bytes yet.
  EXPECT_EQ(store->takeStoredCopyClaim(bytes), std::nullopt);
  // The returned handles must be kept in variables, since a claim still waiting is withdrawn when
  // its handle goes.
  auto first = store->claimOpeningForStoredCopy(bytes, "copy-1");
  auto second = store->claimOpeningForStoredCopy(bytes, "copy-2");
  auto unused = store->claimOpeningForStoredCopy(bytesOf("other bytes"), "copy-3");
  // A look leaves the claim for the opening.
  EXPECT_EQ(store->storedCopyClaimedFor(bytes), std::optional<std::string>("copy-1"));
  // Claims on the same bytes queue up, so taking copy-1 brings copy-2 to the front.
  EXPECT_EQ(store->takeStoredCopyClaim(bytes), std::optional<std::string>("copy-1"));
  EXPECT_EQ(store->storedCopyClaimedFor(bytes), std::optional<std::string>("copy-2"));
  // A claim already taken goes quietly; one still waiting leaves with its holder.
  first.reset();
  // Releasing the first handle, whose claim was already used, must not remove the claim of copy-2
  // on the same bytes.
  EXPECT_EQ(store->takeStoredCopyClaim(bytes), std::optional<std::string>("copy-2"));
  EXPECT_EQ(store->takeStoredCopyClaim(bytes), std::nullopt);
  // This claim was never taken, so releasing its handle withdraws it and the next look finds
  // nothing.
  unused.reset();
  EXPECT_EQ(store->takeStoredCopyClaim(bytesOf("other bytes")), std::nullopt);
  // A claim that outlives its store does nothing when it goes.
  auto orphan = store->claimOpeningForStoredCopy(bytes, "copy-4");
  // The store goes before the handle, so the handle must not depend on the store still being
  // there.
  store.reset();
  orphan.reset();
}

namespace {

// Has the same file and clock as its base, with an empty set of delivered identifiers at the start
// of each test.
class DeliveredMessageIDs : public MessageHashStore {};

}  // namespace

TEST_F(DeliveredMessageIDs, ASecondCopyOfADeliveredMessageIsARepeatButTheSameCopyIsNot) {
  // service and guid together identify a message, and copy tells one stored copy of it from
  // another. An empty copy matches nothing, so a second delivery without one is a repeat. An empty
  // guid is not tracked and never gives a repeat.
  struct Case {
    const char* name;
    const char* service;
    const char* guid;
    const char* copy;
    bool repeat;
  };
  // In order, on one store reopened before each step.
  const Case steps[] = {
      {"first delivery", "svc", "m1", "copy-1", false},
      {"the same copy offered again", "svc", "m1", "copy-1", false},
      {"the sender's second copy", "svc", "m1", "copy-2", true},
      {"the first copy still offered", "svc", "m1", "copy-1", false},
      {"another service, same identifier", "other", "m1", "copy-3", false},
      {"first delivery without a stored copy", "svc", "m2", "", false},
      {"any later copy of it", "svc", "m2", "", true},
      {"a copy of it", "svc", "m2", "copy-4", true},
      {"no identifier", "svc", "", "copy-5", false},
      {"no identifier again", "svc", "", "copy-6", false},
  };
  for (const Case& step : steps) {
    SCOPED_TRACE(step.name);
    // Reopening before each step makes every answer depend on the file alone, while the records of
    // earlier steps build up.
    auto store = open();
    EXPECT_EQ(store->noteDeliveryIsRepeat(step.service, step.guid, step.copy), step.repeat);
  }
}

TEST_F(DeliveredMessageIDs, EachServiceKeepsItsMostRecentIdentifiersForThirtyDays) {
  auto store = open();
  const int64_t kept = HVXMessageHashStore::kDeliveredPerService;
  // Notes one identifier more than is kept, m0 up to the limit itself, so exactly one has to make
  // room.
  for (int64_t i = 0; i <= kept; ++i) {
    // Moving the clock by a second each time gives the identifiers distinct dates, so it is clear
    // that m0 is the oldest.
    engine.setWallClock(800000000.0 + static_cast<double>(i));
    ASSERT_FALSE(store->noteDeliveryIsRepeat("svc", "m" + std::to_string(i), "copy-" + std::to_string(i)));
  }
  ASSERT_FALSE(store->noteDeliveryIsRepeat("quiet", "q", "copy-q"));
  // The oldest of "svc" made room; the rest, and the other service's, are still known.
  EXPECT_FALSE(store->noteDeliveryIsRepeat("svc", "m0", "late copy"));
  // Asking about m0 noted it again, which can push out m1, now the oldest, so the check goes on
  // with m2.
  EXPECT_TRUE(store->noteDeliveryIsRepeat("svc", "m2", "late copy"));
  EXPECT_TRUE(store->noteDeliveryIsRepeat("svc", "m" + std::to_string(kept), "late copy"));
  EXPECT_TRUE(store->noteDeliveryIsRepeat("quiet", "q", "late copy"));

  // "q" was noted when the clock stood at the start plus kept seconds, so its thirty days are
  // counted from there.
  engine.setWallClock(800000000.0 + static_cast<double>(kept) + 30 * 86400.0 + 1);
  EXPECT_FALSE(store->noteDeliveryIsRepeat("quiet", "q", "late copy"));
}
