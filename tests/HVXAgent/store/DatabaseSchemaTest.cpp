// A new message database as an outside reader sees it: the sqlite3 tool reads the tables,
// columns, indexes and connection settings of a freshly set-up file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "StoreDatabaseFixture.h"

namespace {

using hvx::test::sqliteShell;

// The suite adds no set-up or members of its own; every test relies on the base fixture for them.
class DatabaseSchemaTest : public hvx::test::StoreDatabaseFixture {};

// Builds the text the sqlite3 tool prints: a newline after each row, the last one included, so
// {"a", "b"} becomes "a\nb\n" and no rows give an empty string. The tests compare whole texts, so
// a missing, extra or reordered row fails.
std::string lines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// Class D has the plain name, while A and C carry their class in the file name; the three share
// one directory.
TEST_F(DatabaseSchemaTest, FilesOfEachClassLieUnderTheLibraryDirectory) {
  EXPECT_EQ(databasePath(kHVXDataProtectionClassD), root_.path() / "Library/Halvix/hvx.db");
  EXPECT_EQ(databasePath(kHVXDataProtectionClassA), root_.path() / "Library/Halvix/hvx-ClassA.db");
  EXPECT_EQ(databasePath(kHVXDataProtectionClassC), root_.path() / "Library/Halvix/hvx-ClassC.db");
  // 3 is the number of none of the three classes above, and it has to give no path rather than
  // fall back to another class's file.
  EXPECT_FALSE(HVXDatabasePath(3));
}

TEST_F(DatabaseSchemaTest, SetUpMakesPrivateDirectoriesAndAPrivateFile) {
  // With the directory gone, set-up has to make both levels itself. Otherwise one that was already
  // there could bring its own mode, and the checks below would say nothing about set-up.
  std::filesystem::remove_all(root_.path() / "Library");
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kHVXDataProtectionClassD));
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "Library/Halvix").c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps just the nine permission bits. 0700 lets
  // the owner in and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_.path() / "Library").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(databasePath(kHVXDataProtectionClassD).c_str(), &info), 0);
  // A file needs no execute bit, hence 0600 here against 0700 for the directories.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(HVXDatabaseSchemaVersion(kHVXDataProtectionClassD), 10003);
}

// A table_info row reads position, name, type, not-null, default, primary key.
// "9|encrypt_payload|INTEGER|1|0|0" is therefore column 9, an integer that may not be null,
// defaults to 0 and is in no primary key; an empty fifth field means no default. Since the
// position is part of the text, a column added in the middle fails the test as surely as a missing
// one.
TEST_F(DatabaseSchemaTest, TheThreeTablesHaveExactlyTheirColumnsKindsAndConstraintsInOrder) {
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kHVXDataProtectionClassC));
  const std::filesystem::path file = databasePath(kHVXDataProtectionClassC);
  // The list is exact, so a helper table made by SQLite, such as the sqlite_sequence that
  // AUTOINCREMENT brings, would fail it too.
  EXPECT_EQ(sqliteShell(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            lines({"incoming_message", "outgoing_message", "outgoing_messages_to_delete"}));
  EXPECT_EQ(sqliteShell(file, "PRAGMA table_info(outgoing_message);"),
            lines({"0|guid|TEXT|1||0",
                   "1|alternate_guid|TEXT|0||0",
                   "2|account_guid|TEXT|0||0",
                   "3|from_identifier|TEXT|0||0",
                   "4|message_data|BLOB|0||0",
                   "5|data|BLOB|0||0",
                   "6|protobuf_data|BLOB|0||0",
                   "7|destinations|BLOB|0||0",
                   "8|data_to_encrypt|BLOB|0||0",
                   "9|encrypt_payload|INTEGER|1|0|0",
                   "10|compress_payload|INTEGER|1|0|0",
                   "11|use_top_level_dict|INTEGER|1|0|0",
                   "12|wants_response|INTEGER|1|0|0",
                   "13|expiration_date|INTEGER|0||0",
                   "14|command|INTEGER|0||0",
                   "15|wants_delivery_status|INTEGER|1|0|0",
                   "16|delivery_status_context|BLOB|0||0",
                   "17|message_uuid|BLOB|0||0",
                   "18|priority|INTEGER|1|0|0",
                   "19|date|INTEGER|0||0",
                   "20|is_sent|INTEGER|1|0|0",
                   "21|identifier|TEXT|0||0",
                   "22|forced_local|INTEGER|1|0|0",
                   "23|peer_response_identifier|TEXT|0||0",
                   "24|expects_peer_response|INTEGER|1|0|0",
                   "25|wants_app_ack|INTEGER|1|0|0",
                   "26|non_waking|INTEGER|1|0|0",
                   "27|fire_and_forget|INTEGER|1|0|0",
                   "28|stored_size|INTEGER|1|0|0",
                   "29|cadenz_identifiers|BLOB|0||0",
                   "30|bypass_cadenz|INTEGER|1|0|0",
                   "31|queue_one_identifier|TEXT|0||0",
                   "32|enforce_remote_timeout|INTEGER|1|0|0",
                   "33|main_account_guid|TEXT|0||0",
                   "34|pending_delete|INTEGER|1|0|0",
                   "35|local_destination_device_uuid|TEXT|0||0",
                   "36|enqueued_date|INTEGER|0||0",
                   "37|message_type|INTEGER|1|0|0",
                   "38|skip_self|INTEGER|1|0|0"}));
  EXPECT_EQ(sqliteShell(file, "PRAGMA table_info(incoming_message);"),
            lines({"0|guid|TEXT|1||0", "1|topic|TEXT|0||0", "2|from_id|TEXT|0||0", "3|message_data|BLOB|0||0",
                   "4|date|INTEGER|0||0", "5|is_local|INTEGER|1|0|0"}));
  // Both columns that must be given, the class and the GUID, are not null and have no default, so
  // an insert that leaves either out is refused.
  EXPECT_EQ(sqliteShell(file, "PRAGMA table_info(outgoing_messages_to_delete);"),
            lines({"0|data_protection_class|INTEGER|1||0", "1|guid|TEXT|1||0", "2|alternate_guid|TEXT|0||0"}));
  // incoming_message's guid is unique; the outgoing one is not (rows may share a GUID).
  EXPECT_EQ(sqliteShell(file, "SELECT COUNT(1) FROM pragma_index_list('incoming_message') WHERE \\\"unique\\\" = 1;"),
            "1\n");
  // unique is an SQL keyword and must be quoted to be read as a column name. The C++ literal
  // leaves a backslash before each quote, the form that survives inside a double-quoted shell
  // argument.
  EXPECT_EQ(sqliteShell(file, "SELECT COUNT(1) FROM pragma_index_list('outgoing_message') WHERE \\\"unique\\\" = 1;"),
            "0\n");
}

TEST_F(DatabaseSchemaTest, ANewFileHasTheThreeIndexesOnTheirColumns) {
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kHVXDataProtectionClassD));
  const std::filesystem::path file = databasePath(kHVXDataProtectionClassD);
  // Indexes that SQLite makes by itself for a UNIQUE or PRIMARY KEY constraint have a null sql
  // column. The condition drops them, leaving those made by a CREATE INDEX statement.
  EXPECT_EQ(sqliteShell(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;"),
            lines({"incoming_message_guid_idx", "outgoing_message_guid_idx", "outgoing_message_similarity_idx"}));
  // Each row is the place in the index, the column's place in the table, and its name:
  // "1|18|priority" is the second key, column 18 of outgoing_message. The key order matters,
  // because a search by account_guid alone, or by account_guid and priority, can use the front of
  // this index. Moving a column in the table changes the middle number.
  EXPECT_EQ(sqliteShell(file, "PRAGMA index_info(outgoing_message_similarity_idx);"),
            lines({"0|2|account_guid", "1|18|priority", "2|20|is_sent"}));
  EXPECT_EQ(sqliteShell(file, "PRAGMA index_info(outgoing_message_guid_idx);"), lines({"0|0|guid"}));
  EXPECT_EQ(sqliteShell(file, "PRAGMA index_info(incoming_message_guid_idx);"), lines({"0|0|guid"}));
}

// These three settings are kept in the file itself, which is why a separate process can read them
// back.
TEST_F(DatabaseSchemaTest, TheFileIsInWriteAheadModeWithIncrementalVacuumAndItsVersion) {
  ASSERT_TRUE(HVXDatabaseEnsureSetup(kHVXDataProtectionClassD));
  const std::filesystem::path file = databasePath(kHVXDataProtectionClassD);
  EXPECT_EQ(sqliteShell(file, "PRAGMA journal_mode;"), "wal\n");
  // 2 is INCREMENTAL: freed pages stay in the file until an incremental vacuum is asked for.
  // SQLite takes this setting up only before the first table exists or through a full VACUUM, so
  // set-up has to choose it early.
  EXPECT_EQ(sqliteShell(file, "PRAGMA auto_vacuum;"), "2\n");
  EXPECT_EQ(sqliteShell(file, "PRAGMA user_version;"), "10003\n");
}

// synchronous and foreign_keys belong to the connection, not the file: read on the daemon's own.
TEST_F(DatabaseSchemaTest, TheConnectionSynchronisesFullyAndEnforcesForeignKeys) {
  int64_t synchronous = -1;
  int64_t foreignKeys = -1;
  // The block writes to the two locals by reference and they are read straight afterwards, so the
  // test depends on the section having finished when the call returns.
  HVXDatabasePerformLockedSectionForConnectionForReading(
      [&](TBLOSqliteDatabase& database) {
        TBLOSqliteStatementRef sync = TBLOSqliteDatabaseStatementForReading(&database, "PRAGMA synchronous;");
        synchronous = sync->integer64Result();
        // A SQLite statement left in the middle of its rows stays active and can hold a read
        // transaction open, so each is reset as soon as its value is taken.
        sync->reset();
        TBLOSqliteStatementRef keys = TBLOSqliteDatabaseStatementForReading(&database, "PRAGMA foreign_keys;");
        foreignKeys = keys->integer64Result();
        keys->reset();
      },
      kHVXDataProtectionClassD);
  EXPECT_EQ(synchronous, 2);  // FULL
  // SQLite normally leaves foreign keys off on a new connection, so 1 has to be set again each
  // time the database is opened.
  EXPECT_EQ(foreignKeys, 1);
}

TEST_F(DatabaseSchemaTest, CloseThenSetUpReopensTheSameFile) {
  ASSERT_TRUE(hvx::_HVXOutgoingMessageRecordCreate(outgoing("g1"), kHVXDataProtectionClassD));
  HVXDatabaseClose(kHVXDataProtectionClassD);
  EXPECT_TRUE(logged("Closed database."));
  // No set-up call stands between the close and this create, so creating a record must open the
  // database by itself.
  HVXOutgoingMessageRecordRef again = hvx::_HVXOutgoingMessageRecordCreate(outgoing("g2"), kHVXDataProtectionClassD);
  ASSERT_TRUE(again);
  EXPECT_EQ(HVXOutgoingMessageRecordCopyGUID(again, kHVXDataProtectionClassD), "g2");
  // Two rows show that "g1" outlived the close and that "g2" went into the same file; a file
  // started afresh would hold one.
  EXPECT_EQ(hvx::test::countOnFile(databasePath(kHVXDataProtectionClassD), "SELECT COUNT(1) FROM outgoing_message;"), 2);
}

}  // namespace
