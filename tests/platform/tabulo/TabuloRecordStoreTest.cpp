// The database wrapper on its own: records saved in one transaction or not at all, columns read
// back by name, NULL into a defaulted column, IN lists, statements kept per text, properties.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"
#include "platform/tabulo/Tabulo.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Tests address columns by position: 0 is name, 1 is count, 2 is blob. The CREATE TABLE text
// expected in the last test lists them in this same order, so moving an entry breaks both.
constexpr std::array<TBLOPropertyDescriptor, 3> kColumns = {{
    {"name", kTBLOPropertyKindText, kTBLOPropertyFlagNotNull},
    {"count", kTBLOPropertyKindInteger, kTBLOPropertyFlagNotNullDefaultZero},
    {"blob", kTBLOPropertyKindData, 0},
}};
const TBLORecordClass kThings{"things", kColumns};

class TabuloRecordStoreTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;  // before the store, whose queue it drives

  void SetUp() override {
    // Checked first because the database path below is built from the directory's path.
    ASSERT_FALSE(directory_.path().empty());
    TBLODatabaseSetup setup;
    // Nothing in this fixture creates "sub", so the setup can only succeed if the folder is made
    // on the way to opening the file.
    setup.path = [this] { return directory_.path() / "sub" / "things.db"; };
    setup.createTables = [](TBLOSqliteDatabase& database) { database.createTablesForClass(kThings); };
    setup.schemaVersion = 3;
    ASSERT_TRUE(store_->ensureDatabaseSetup(setup));
    // A plain pointer obtained from the store. The teardown test does not use it again once
    // teardownDatabase has run.
    database_ = store_->database();
  }

  // Passing nullopt as the name sets the property to NULL, which the NOT NULL column refuses at
  // save time; tests use that to make a save fail. Without a count, property 1 is never set.
  TBLORecordRef thing(const std::optional<std::string>& name, std::optional<int64_t> count = std::nullopt) {
    TBLORecordRef record = TBLORecordCreate(kThings);
    TBLORecordSetProperty(record, 0, name);
    if (count) TBLORecordSetProperty(record, 1, *count);
    return record;
  }
  int64_t countRows() {
    TBLOSqliteStatementRef statement = database_->statement("SELECT COUNT(1) FROM things;");
    const int64_t n = statement->integer64Result();
    // An SQLite SELECT that has been stepped but not reset can keep its read transaction open,
    // which would stop a later checkpoint from emptying the log.
    statement->reset();
    return n;
  }

  // Declared before the store, so members being destroyed in reverse order drops the store's
  // reference while the directory object still exists.
  hvx::test::TemporaryDirectory directory_{"hvx-tabulo"};
  TBLORecordStoreRef store_ = TBLOCreateThreadedRecordStore("tabulo-test");
  TBLOSqliteDatabase* database_ = nullptr;
};

TEST_F(TabuloRecordStoreTest, ASaveStoresEveryRecordOrNoneAndGivesRecordIDs) {
  TBLORecordRef a = thing(std::string("a"), 1);
  TBLORecordRef b = thing(std::string("b"));
  store_->addRecord(a);
  store_->addRecord(b);
  ASSERT_TRUE(store_->save());
  EXPECT_GT(a->recordID(), 0);
  // The table is new and the records were added a then b, so their row IDs are consecutive.
  EXPECT_EQ(b->recordID(), a->recordID() + 1);
  // A NULL in a NOT NULL DEFAULT 0 column stores 0.
  EXPECT_EQ(TBLORecordGetProperty(store_->copyInstanceOfClassWithUID(kThings, b->recordID()), 1), 0);

  // The second record breaks NOT NULL: the first is not stored either.
  store_->addRecord(thing(std::string("c")));
  // NULL for name is refused. "c" was added ahead of it, so the count staying at 2 shows that the
  // whole save is undone, not just the bad row.
  store_->addRecord(thing(std::nullopt));
  EXPECT_FALSE(store_->save());
  EXPECT_EQ(countRows(), 2);
  // Nothing of the failed save is left pending.
  EXPECT_TRUE(store_->save());
  EXPECT_EQ(countRows(), 2);

  // Removal is only recorded here; the save on the next line carries it out.
  store_->removeRecord(a);
  ASSERT_TRUE(store_->save());
  EXPECT_FALSE(store_->copyInstanceOfClassWithUID(kThings, a->recordID()));
}

// With the log and secure deletion on, a save that deletes rows empties the log as it returns (in
// a caller's transaction, by the worker's next work): no bytes of a deleted row are left in any
// file of the database.
TEST_F(TabuloRecordStoreTest, ASaveThatDeletesLeavesNoTraceOfTheRowsInTheFiles) {
  // Secure deletion overwrites the deleted content in database pages, but older copies of those
  // pages can remain in the write-ahead log, so the log has to be emptied too.
  ASSERT_EQ(database_->performSQL("PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;"), SQLITE_OK);
  const std::string marker = "deleted-row-marker-7d3e";
  // Searches the raw bytes of each file in the folder, the log included, and returns the names of
  // those containing the marker.
  const auto filesHolding = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path() / "sub")) {
      const std::vector<uint8_t> bytes = hvx::test::readFile(entry.path());
      if (std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end()) {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  };
  TBLORecordRef kept = thing(std::string("kept"), 1);
  TBLORecordRef gone = thing(marker, 2);
  store_->addRecord(kept);
  store_->addRecord(gone);
  ASSERT_TRUE(store_->save());
  // Proves the search can find the marker while the row exists; otherwise the empty result after
  // the deletion would mean nothing.
  ASSERT_FALSE(filesHolding().empty()) << "the row is written";

  store_->removeRecord(gone);
  ASSERT_TRUE(store_->save());
  // The log must still exist with zero length: file_size throws for a missing file.
  EXPECT_EQ(std::filesystem::file_size(directory_.path() / "sub" / "things.db-wal"), 0u)
      << "the deletion's save empties the log itself";
  EXPECT_EQ(filesHolding(), std::vector<std::string>());
  EXPECT_TRUE(store_->copyInstanceOfClassWithUID(kThings, kept->recordID()));

  // Inside the caller's transaction the checkpoint waits for the worker's next turn.
  TBLORecordRef second = thing(marker + "-2", 3);
  store_->addRecord(second);
  ASSERT_TRUE(store_->save());
  // The save below runs inside this open transaction, where SQLite cannot checkpoint, so the log
  // is still full after the commit.
  ASSERT_EQ(database_->begin(), SQLITE_OK);
  store_->removeRecord(second);
  ASSERT_TRUE(store_->save());
  ASSERT_EQ(database_->commit(), SQLITE_OK);
  // The second name is the marker plus "-2", so searching for the marker finds this row as well.
  EXPECT_FALSE(filesHolding().empty()) << "the log still holds the row";
  engine_.runReady();
  EXPECT_EQ(filesHolding(), std::vector<std::string>());
}

// A write into an empty log starts it again and syncs its new header inside that write: after a
// deletion's checkpoint the worker's next turn starts the log, so the next save appends to it. A
// save that comes first starts the log itself and the worker leaves it alone.
TEST_F(TabuloRecordStoreTest, TheWorkerStartsTheLogADeletionEmptiedAndTheNextSaveAppendsToIt) {
  ASSERT_EQ(database_->performSQL("PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;"), SQLITE_OK);
  const std::filesystem::path log = directory_.path() / "sub" / "things.db-wal";
  const std::string marker = "deleted-row-marker-90b1";
  // The first 32 bytes are the log's header, whose salt values change when SQLite starts the log
  // again. Equal headers before and after a write therefore mean it was appended. The min keeps an
  // empty log from being read past its end.
  const auto header = [&] {
    const std::vector<uint8_t> bytes = hvx::test::readFile(log);
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 32));
  };
  const auto integer = [&](const char* text) {
    TBLOSqliteStatementRef statement = database_->statement(text);
    const int64_t value = statement->integer64Result();
    statement->reset();
    return value;
  };
  // Leaves no row behind and the log at zero length, the starting state for both halves of the
  // test.
  const auto saveAndDelete = [&](const std::string& name) {
    TBLORecordRef gone = thing(name);
    store_->addRecord(gone);
    ASSERT_TRUE(store_->save());
    store_->removeRecord(gone);
    ASSERT_TRUE(store_->save());
    ASSERT_EQ(std::filesystem::file_size(log), 0u);
  };
  // Noted before the worker runs, to show that starting the log leaves the connection's setting as
  // it was.
  const int64_t synchronous = integer("PRAGMA synchronous;");

  saveAndDelete(marker);
  engine_.runReady();
  const std::vector<uint8_t> started = header();
  ASSERT_EQ(started.size(), 32u) << "the worker started the log";
  // The worker's write must not disturb the schema version, which is still the 3 given in SetUp.
  EXPECT_EQ(integer("PRAGMA user_version;"), 3);
  EXPECT_EQ(integer("PRAGMA synchronous;"), synchronous);
  const std::vector<uint8_t> bytes = hvx::test::readFile(log);
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end());
  // Same header plus a larger file is what tells an append from a restart, so both are taken
  // before the save.
  const uintmax_t size = std::filesystem::file_size(log);
  store_->addRecord(thing(std::string("next")));
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(header(), started) << "the save appended to the log rather than starting it again";
  EXPECT_GT(std::filesystem::file_size(log), size);

  // A save before the worker's turn starts the log itself; the worker then adds nothing.
  saveAndDelete(marker + "-2");
  store_->addRecord(thing(std::string("first")));
  ASSERT_TRUE(store_->save());
  const std::vector<uint8_t> byTheSave = header();
  const uintmax_t sizeByTheSave = std::filesystem::file_size(log);
  engine_.runReady();
  EXPECT_EQ(header(), byTheSave);
  EXPECT_EQ(std::filesystem::file_size(log), sizeByTheSave);
  // Only "next" and "first" remain, since each saveAndDelete removes the row it added.
  EXPECT_EQ(countRows(), 2);
}

TEST_F(TabuloRecordStoreTest, AnInjectedFaultFailsTheSaveAndRollsBackItsFirstWrite) {
  for (int code : {SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY}) {
    // The fault is armed again on each pass and is used up by one save: after the loop, "y" is
    // saved without arming and succeeds.
    database_->failNext(TBLOFaultPoint::Save, code);
    store_->addRecord(thing(std::string("x")));
    EXPECT_FALSE(store_->save()) << code;
    // Still 0 on each pass, so the refused "x" records neither reach the table nor pile up for a
    // later save.
    EXPECT_EQ(countRows(), 0) << code;
    EXPECT_EQ(database_->errorMessage(), sqlite3_errstr(code));
  }
  store_->addRecord(thing(std::string("y")));
  EXPECT_TRUE(store_->save());
}

TEST_F(TabuloRecordStoreTest, RecordsAreBuiltFromColumnsByNameWithNullAliases) {
  TBLORecordRef a = thing(std::string("a"), 7);
  TBLORecordSetProperty(a, 2, std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2}));
  store_->addRecord(a);
  ASSERT_TRUE(store_->save());
  // The columns come as count, blob, ROWID, name, unlike the order in kColumns, so values land
  // correctly only if matched by name. ROWID supplies the record's ID.
  TBLOSqliteStatementRef statement = database_->statement("SELECT count, NULL AS blob, ROWID, name FROM things;");
  std::vector<TBLORecordRef> records = store_->processStatement(kThings, *statement);
  statement->reset();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->recordID(), a->recordID());
  EXPECT_EQ(TBLORecordCopyStringProperty(records[0], 0), "a");
  EXPECT_EQ(TBLORecordGetProperty(records[0], 1), 7);
  // The stored blob is {1, 2}, but the alias selects NULL in its place. The fetch by ID below
  // still gets the two bytes.
  EXPECT_EQ(TBLORecordCopyDataProperty(records[0], 2), std::nullopt);
  EXPECT_EQ(TBLORecordCopyDataProperty(store_->copyInstanceOfClassWithUID(kThings, a->recordID()), 2),
            (std::vector<uint8_t>{1, 2}));
}

TEST_F(TabuloRecordStoreTest, AnEmptyInListMatchesNothingAndTextsBindInOrder) {
  for (const char* name : {"a", "b", "c"}) store_->addRecord(thing(std::string(name)));
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(TBLOGenerateInClauseForCount(0), "IN () ");
  EXPECT_EQ(TBLOGenerateInClauseForCount(2), "IN (?, ?) ");
  // With rows a, b and c, an empty list matches 0, {"a"} matches 1, and {"a", "c", "zz"} matches 2
  // because "zz" has no row.
  for (const auto& [names, expected] : std::vector<std::pair<std::vector<std::string>, int64_t>>{
           {{}, 0}, {{"a"}, 1}, {{"a", "c", "zz"}, 2}}) {
    TBLOSqliteStatementRef statement =
        database_->statement("SELECT COUNT(1) FROM things WHERE name " + TBLOGenerateInClauseForCount(names.size()));
    ASSERT_TRUE(statement);
    statement->bindTexts(names);
    EXPECT_EQ(statement->integer64Result(), expected);
    statement->reset();
  }
}

TEST_F(TabuloRecordStoreTest, AStatementIsKeptPerTextAndANestedUseGetsItsOwn) {
  TBLOSqliteStatementRef first = database_->statement("SELECT name FROM things;");
  TBLOSqliteStatementRef nested = database_->statement("SELECT name FROM things;");
  EXPECT_NE(first.get(), nested.get());
  sqlite3_stmt* kept = first->handle();
  // Released before the nested one, and it is this one's handle that the next request for the same
  // text receives.
  first.reset();
  nested.reset();
  EXPECT_EQ(database_->statement("SELECT name FROM things;")->handle(), kept);
  // SQL that cannot be prepared gives an empty reference, which callers can test for.
  EXPECT_FALSE(database_->statement("SELECT nothing FROM nowhere;"));
}

TEST_F(TabuloRecordStoreTest, PropertiesAndTheSchemaVersionAreKeptInTheFile) {
  // A property that was never set reads as 0, and so does the schema version of a missing file
  // below.
  EXPECT_EQ(database_->integerForProperty("InternalMigration"), 0);
  EXPECT_TRUE(database_->setIntegerForProperty("InternalMigration", 100));
  EXPECT_EQ(database_->integerForProperty("InternalMigration"), 100);
  // Torn down first, so the version is read by path from the file and not through the store's
  // connection.
  store_->teardownDatabase();
  EXPECT_EQ(TBLOSqliteUtilitiesGetSchemaVersionAtPath(directory_.path() / "sub" / "things.db"), 3);
  EXPECT_EQ(TBLOSqliteUtilitiesGetSchemaVersionAtPath(directory_.path() / "missing.db"), 0);
}

TEST(TabuloTableStatementTest, FlagWordsBecomeColumnConstraints) {
  // Flag word 0 adds no constraint, which leaves blob as a bare BLOB column.
  EXPECT_EQ(platform::tabulo::createTableStatement(kThings),
            "CREATE TABLE IF NOT EXISTS things (name TEXT NOT NULL, count INTEGER NOT NULL DEFAULT 0, blob BLOB);");
  EXPECT_EQ(TBLORecordIndexOfPropertyNamed(kColumns, "blob"), 2u);
  EXPECT_EQ(TBLORecordIndexOfPropertyNamed(kColumns, "none"), std::nullopt);
}

}  // namespace
