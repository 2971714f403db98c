// Files left by earlier (and later) versions of the daemon, built with each version's SQL, and what
// set-up makes of them: the steps that run, the version reached, the rows kept, and the failures
// that keep the file and refuse the class's operations.
#include <gtest/gtest.h>

#include "HVXAgent/store/records/HVXOutgoingMessageQueries.h"
#include "StoreDatabaseFixture.h"

namespace {

using hvx::test::countOnFile;
using hvx::test::execOnFile;
using hvx::test::sqliteShell;

// Class D gets a store in every lock state, so these tests need not deal with unlocking.
constexpr uint32_t kD = kHVXDataProtectionClassD;

// outgoing_message as versions up to 8014 declared it (no enforce_remote_timeout and later).
constexpr const char* kOutgoingBefore8011 =
    "CREATE TABLE outgoing_message (guid TEXT NOT NULL, alternate_guid TEXT, account_guid TEXT, from_identifier TEXT, "
    "message_data BLOB, data BLOB, protobuf_data BLOB, destinations BLOB, data_to_encrypt BLOB, encrypt_payload INTEGER "
    "NOT NULL DEFAULT 0, compress_payload INTEGER NOT NULL DEFAULT 0, use_top_level_dict INTEGER NOT NULL DEFAULT 0, "
    "wants_response INTEGER NOT NULL DEFAULT 0, expiration_date INTEGER, command INTEGER, wants_delivery_status INTEGER "
    "NOT NULL DEFAULT 0, delivery_status_context BLOB, message_uuid BLOB, priority INTEGER NOT NULL DEFAULT 0, date "
    "INTEGER, is_sent INTEGER NOT NULL DEFAULT 0, identifier TEXT, forced_local INTEGER NOT NULL DEFAULT 0, "
    "peer_response_identifier TEXT, expects_peer_response INTEGER NOT NULL DEFAULT 0, wants_app_ack INTEGER NOT NULL "
    "DEFAULT 0, non_waking INTEGER NOT NULL DEFAULT 0, fire_and_forget INTEGER NOT NULL DEFAULT 0, stored_size INTEGER "
    "NOT NULL DEFAULT 0, cadenz_identifiers BLOB, bypass_cadenz INTEGER NOT NULL DEFAULT 0, queue_one_identifier TEXT";
// Complete up to its closing parenthesis and semicolon, unlike kOutgoingBefore8011, which is left
// open so that a test can append later columns before closing it.
constexpr const char* kIncoming =
    "CREATE TABLE incoming_message (guid TEXT NOT NULL UNIQUE, topic TEXT, from_id TEXT, message_data BLOB, date "
    "INTEGER, is_local INTEGER NOT NULL DEFAULT 0);";
// Needed in files whose version is past the step that creates this table; the builds for 9001 and
// 10002 include it.
constexpr const char* kToDelete =
    "CREATE TABLE outgoing_messages_to_delete (data_protection_class INTEGER NOT NULL, guid TEXT NOT NULL, "
    "alternate_guid TEXT);";

class DatabaseMigrationTest : public hvx::test::StoreDatabaseFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the path depends on what it prepares. SQLite creates a
    // database file but not its directories, so the parent is made here for build.
    StoreDatabaseFixture::SetUp();
    file_ = databasePath(kD);
    std::filesystem::create_directories(file_.parent_path());
  }
  // Builds the file an earlier daemon left at `version`.
  void build(int version, const std::string& sql) {
    std::string error;
    ASSERT_TRUE(execOnFile(file_, "PRAGMA journal_mode = WAL; " + sql + " PRAGMA user_version = " +
                                      std::to_string(version) + ";",
                           &error))
        << error;
  }
  // Asks the store's own function, which the tests also use after a set-up that failed or was
  // refused.
  int64_t version() const { return HVXDatabaseSchemaVersion(kD); }
  // Counts directly on the file, so it works even when the class refuses its operations.
  int64_t rows(const std::string& table) const { return countOnFile(file_, "SELECT COUNT(1) FROM " + table + ";"); }
  // The schema an outside reader sees, as a fresh file shows it.
  std::string schemaOf(const std::filesystem::path& file) const {
    // table_info shows order, type and default of the columns, so a difference in any of these
    // shows up. Indexes SQLite makes itself, as for UNIQUE, have no SQL and are left out; sorting
    // by name hides the order of creation.
    return sqliteShell(file, "PRAGMA table_info(outgoing_message);") +
           sqliteShell(file, "PRAGMA table_info(incoming_message);") +
           sqliteShell(file, "PRAGMA table_info(outgoing_messages_to_delete);") +
           sqliteShell(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;");
  }
  // Uses class C for the reference because the class D file is the one being migrated. It returns
  // a value, so it can only use EXPECT, not ASSERT.
  std::string freshSchema() {
    EXPECT_TRUE(HVXDatabaseEnsureSetup(kHVXDataProtectionClassC));
    return schemaOf(databasePath(kHVXDataProtectionClassC));
  }
  // Column names only: migrated columns keep the type the step gave them ("INTEGER DEFAULT 0").
  std::string columnNames() const {
    return sqliteShell(file_, "SELECT group_concat(name, ',') FROM pragma_table_info('outgoing_message');");
  }

  std::filesystem::path file_;
};

TEST_F(DatabaseMigrationTest, AFileAtTheCurrentVersionRunsNoMigration) {
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  // Closed so that the second set-up has to open the file again and read its version, instead of
  // going on with the open database.
  HVXDatabaseClose(kD);
  // The first set-up created the file and may have logged a migration; only lines from the second
  // one count.
  log_->clear();
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_FALSE(logged("Beginning migration.  The HVX db is currently at v10003, upgrading to v10003."));
  EXPECT_EQ(version(), 10003);
}

TEST_F(DatabaseMigrationTest, AFileAt7000IsRebuiltThroughEveryStep) {
  // A file this old has tables with only a few of the columns. Its row 'old' is not carried over,
  // hence the count of 0 below.
  build(7000, "CREATE TABLE outgoing_message (guid TEXT, account_guid TEXT); INSERT INTO outgoing_message VALUES ('old', "
              "'a'); CREATE TABLE incoming_message (guid TEXT, topic TEXT);");
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_EQ(version(), 10003);
  EXPECT_EQ(rows("outgoing_message"), 0);
  EXPECT_TRUE(logged("Adding fields to support Qalmo on HVX"));
  // Both skip_self lines are expected in one run: the step is reached, finds the column there
  // already and leaves it alone.
  EXPECT_TRUE(logged("Add skip_self column to outgoing_message"));
  EXPECT_TRUE(logged("The skip_self column already exists on outgoing_message, skipping this step."));
  // Compares the whole schema with that of a new file, so a step that forgot a column or an index
  // would be noticed.
  EXPECT_EQ(schemaOf(file_), freshSchema());
}

TEST_F(DatabaseMigrationTest, AFileAt8001RunsTheStepsFrom8001AndEndsAtTheCurrentVersion) {
  // The added parenthesis closes the table with no later columns, so everything after
  // queue_one_identifier has to come from the steps.
  build(8001, std::string(kOutgoingBefore8011) + "); " + kIncoming);
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_EQ(version(), 10003);
  // A step below the starting version must not run: the flush belongs to 8000 and the file starts
  // at 8001.
  EXPECT_FALSE(logged("Flushing stale outgoing_messages."));  // the 8000 step
  EXPECT_TRUE(logged("Beginning migration.  The HVX db is currently at v8001, upgrading to v10003."));
  EXPECT_TRUE(logged("Successfully added outgoing_message guid index"));
  EXPECT_TRUE(logged("isLocal added to incoming message record"));
  EXPECT_TRUE(logged("Successfully added outgoing_message similar message query index"));
  EXPECT_EQ(schemaOf(file_), freshSchema());
}

TEST_F(DatabaseMigrationTest, A9001FileWithPendingDeleteAlreadyAddsTheOtherColumnsAndKeepsItsRows) {
  // The file already has pending_delete although its version is below the step that adds it.
  // SQLite refuses to add a column twice, so the step has to look before it alters the table.
  build(9001, std::string(kOutgoingBefore8011) +
                  ", enforce_remote_timeout INTEGER DEFAULT 0, main_account_guid TEXT, pending_delete INTEGER DEFAULT 0); " +
                  kIncoming + kToDelete +
                  " CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid);"
                  " CREATE INDEX incoming_message_guid_idx ON incoming_message(guid);"
                  " CREATE INDEX outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent);"
                  " INSERT INTO outgoing_message (guid, account_guid, priority, expiration_date) VALUES ('kept', 'a', "
                  "200, 0), ('dated', 'a', 200, 5);");
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_EQ(version(), 10003);
  EXPECT_TRUE(logged("The pending_delete column already exists on outgoing_message, skipping this step."));
  EXPECT_TRUE(logged("Added local_destination_device_uuid column to the outgoing_message table."));
  EXPECT_TRUE(logged("Added enqueued_date column to the outgoing_message table."));
  // The file starts with 32 columns plus 3 added in the build, and four more follow:
  // local_destination_device_uuid, enqueued_date, message_type and skip_self, 39 in all. SQLite
  // appends added columns at the end, so the order here also shows the order of the steps.
  EXPECT_EQ(columnNames(),
            "guid,alternate_guid,account_guid,from_identifier,message_data,data,protobuf_data,destinations,"
            "data_to_encrypt,encrypt_payload,compress_payload,use_top_level_dict,wants_response,expiration_date,command,"
            "wants_delivery_status,delivery_status_context,message_uuid,priority,date,is_sent,identifier,forced_local,"
            "peer_response_identifier,expects_peer_response,wants_app_ack,non_waking,fire_and_forget,stored_size,"
            "cadenz_identifiers,bypass_cadenz,queue_one_identifier,enforce_remote_timeout,main_account_guid,"
            "pending_delete,local_destination_device_uuid,enqueued_date,message_type,skip_self\n");
  // Unlike the file at 7000, this one must come through with both of its rows.
  EXPECT_EQ(rows("outgoing_message"), 2);
  // Messages without an expiry get one two days from the migration; the others keep theirs.
  const int64_t now = static_cast<int64_t>(platform::TestEngine::kDefaultWallClock);
  // The row was stored with expiration 0, which counts as none. Two days are 2 * 24 * 60 * 60 =
  // 172800 seconds, and the test engine's clock makes the exact sum predictable. countOnFile
  // serves here to read a single integer.
  EXPECT_EQ(countOnFile(file_, "SELECT expiration_date FROM outgoing_message WHERE guid = 'kept';"), now + 172800);
  // The value 5 is long past but not 0, so the migration leaves it unchanged.
  EXPECT_EQ(countOnFile(file_, "SELECT expiration_date FROM outgoing_message WHERE guid = 'dated';"), 5);
  // The migrated rows read through the record functions.
  EXPECT_TRUE(HVXOutgoingMessageRecordExistsWithGUID(std::string("kept"), std::nullopt, kD));
}

TEST_F(DatabaseMigrationTest, AStepThatFailsKeepsItsVersionAndTheNextSetUpResumesThere) {
  // At 8011 the table cannot take a column: the step fails.
  build(8011, "CREATE TABLE base (guid TEXT); CREATE VIEW outgoing_message AS SELECT guid FROM base; " +
                  std::string(kIncoming));
  EXPECT_FALSE(HVXDatabaseEnsureSetup(kD));
  // The version must not move past a failed step, or the next set-up would skip it and the column
  // would be missing for good.
  EXPECT_EQ(version(), 8011);
  EXPECT_TRUE(logged("The current HVX database is v8011.  The current schema version is v10003"));
  // With set-up failed, record calls give nothing and locked sections do not run their block, so
  // no code works on a half-migrated schema.
  EXPECT_FALSE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("refused"), kD));
  bool ran = false;
  HVXDatabasePerformLockedSectionForDatabase([&](TBLORecordStore&, TBLOSqliteDatabase&) { ran = true; }, kD);
  EXPECT_FALSE(ran);

  // The cause mended, the next set-up starts again with the 8011 step and keeps the rows.
  build(8011, "DROP VIEW outgoing_message; DROP TABLE base; " + std::string(kOutgoingBefore8011) +
                  "); INSERT INTO outgoing_message (guid) VALUES ('kept');");
  log_->clear();
  // The database was not closed in between, so this also shows that a failed set-up is tried again
  // when next asked for.
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_TRUE(logged("Beginning migration.  The HVX db is currently at v8011, upgrading to v10003."));
  EXPECT_TRUE(logged("Added enforce_remote_timeout column to the outgoing_message table."));
  EXPECT_EQ(version(), 10003);
  EXPECT_EQ(rows("outgoing_message"), 1);
}

TEST_F(DatabaseMigrationTest, ANewerFileIsRefusedAndKeptAsItIs) {
  // 10005 is above the current 10003, and the extra column skip_self_v2 is one this schema does
  // not know.
  build(10005, std::string(kOutgoingBefore8011) + ", skip_self_v2 INTEGER); INSERT INTO outgoing_message (guid) "
                                                  "VALUES ('future');" +
                   kIncoming);
  EXPECT_FALSE(HVXDatabaseEnsureSetup(kD));
  EXPECT_TRUE(logged("Downgrading to a build with a different HVX database version is unsupported :("));
  // The row is in the file, as the count below shows, but the refused class does not report it.
  EXPECT_FALSE(HVXOutgoingMessageRecordExistsWithGUID(std::string("future"), std::nullopt, kD));
  // Version and row count are unchanged, so a newer daemon can go on using the file.
  EXPECT_EQ(version(), 10005);
  EXPECT_EQ(rows("outgoing_message"), 1);
}

TEST_F(DatabaseMigrationTest, AFileOlderThanEveryStepStartsAgainWithEmptyTables) {
  // The legacy column and the row 'x' must both be gone afterwards; the comparison with a fresh
  // schema would show a column left behind.
  build(500, "CREATE TABLE outgoing_message (guid TEXT, legacy BLOB); INSERT INTO outgoing_message VALUES ('x', NULL); "
             "CREATE TABLE incoming_message (guid TEXT);");
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_EQ(version(), 10003);
  EXPECT_EQ(rows("outgoing_message"), 0);
  EXPECT_EQ(schemaOf(file_), freshSchema());
}

TEST_F(DatabaseMigrationTest, AnIndexMissingRowsIsRepairedByTheMigrationsIntegrityCheck) {
  // At 10002 only skip_self is lacking, so a migration still runs, and with it the integrity check
  // this test is about. A file at 10003 would run none.
  build(10002, std::string(kOutgoingBefore8011) +
                   ", enforce_remote_timeout INTEGER DEFAULT 0, main_account_guid TEXT, pending_delete INTEGER DEFAULT "
                   "0, local_destination_device_uuid TEXT, enqueued_date INTEGER DEFAULT 0, message_type INTEGER "
                   "DEFAULT 0); " +
                   kIncoming + kToDelete + " CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid);");
  // Rows written while the schema does not name the index: the index misses them.
  std::string error;
  // Saves the index's schema row, including its root page, and then removes it. The pages of the
  // index stay in the file, and writable_schema is what lets SQLite accept the change to
  // sqlite_master.
  ASSERT_TRUE(execOnFile(file_,
                         "CREATE TABLE keep AS SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master WHERE name = "
                         "'outgoing_message_guid_idx'; PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name "
                         "= 'outgoing_message_guid_idx';",
                         &error))
      << error;
  // A call of its own, made while the index is gone from the schema, so 'a' and 'b' go into the
  // table only.
  ASSERT_TRUE(execOnFile(file_, "INSERT INTO outgoing_message (guid) VALUES ('a'), ('b');", &error)) << error;
  // Puts the saved row back with the old root page. The index is known again but still empty: two
  // rows in the table, none in the index.
  ASSERT_TRUE(execOnFile(file_,
                         "PRAGMA writable_schema = ON; INSERT INTO sqlite_master SELECT * FROM keep; PRAGMA "
                         "writable_schema = OFF;",
                         &error))
      << error;
  // The helper table must not stay behind as an extra table in the file to be migrated.
  ASSERT_TRUE(execOnFile(file_, "DROP TABLE keep;", &error)) << error;
  // Proves that the damage is real before the migration starts; on an intact file the checks below
  // would say nothing about a repair.
  ASSERT_NE(sqliteShell(file_, "PRAGMA integrity_check;"), "ok\n");

  ASSERT_TRUE(HVXDatabaseEnsureSetup(kD));
  EXPECT_TRUE(logged("Reindexing the DB worked."));
  EXPECT_TRUE(logged("Post-reindex integrity check success"));
  EXPECT_EQ(sqliteShell(file_, "PRAGMA integrity_check;"), "ok\n");
  // Reindexing builds the index anew from the table, so both rows must still be there.
  EXPECT_EQ(rows("outgoing_message"), 2);
  EXPECT_EQ(version(), 10003);
}

}  // namespace
