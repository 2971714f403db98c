/*
 * Brings a message database file to the current schema: it configures the connection, creates
 * tables and indexes, and upgrades older files in place. setupFor hands configureConnection,
 * createTables, canMigrate and migrate to the record store wrapper. migrate repairs the file if
 * needed, then either starts the tables afresh or walks an ordered list of steps, writing the
 * schema version around each one so that a failed run can resume where it stopped. Steps report
 * through a bool, which decides whether the walk goes on.
 */
#include "HVXAgent/store/database/HVXDatabaseMigration.h"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Clock.h"

namespace {

// IF EXISTS makes dropping an absent table a success, so a file with only some of the tables still
// passes.
constexpr std::string_view kDropOutgoing = "DROP TABLE IF EXISTS outgoing_message;";
constexpr std::string_view kDropIncoming = "DROP TABLE IF EXISTS incoming_message;";
constexpr std::string_view kDropToDelete = "DROP TABLE IF EXISTS outgoing_messages_to_delete;";
constexpr std::string_view kDropFailure = "Unable to drop legacy table";
constexpr std::string_view kDropSuccess = "Successfully dropped legacy table";

constexpr std::string_view kOutgoingGUIDIndex = "CREATE INDEX outgoing_message_guid_idx ON outgoing_message(guid);";
constexpr std::string_view kIncomingGUIDIndex = "CREATE INDEX incoming_message_guid_idx ON incoming_message(guid);";
constexpr std::string_view kOutgoingGUIDIndexIfMissing =
    "CREATE INDEX IF NOT EXISTS outgoing_message_guid_idx ON outgoing_message(guid);";
constexpr std::string_view kIncomingGUIDIndexIfMissing =
    "CREATE INDEX IF NOT EXISTS incoming_message_guid_idx ON incoming_message(guid);";
constexpr std::string_view kSimilarityIndex =
    "CREATE INDEX outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent);";
constexpr std::string_view kSimilarityIndexIfMissing =
    "CREATE INDEX IF NOT EXISTS outgoing_message_similarity_idx ON outgoing_message(account_guid, priority, is_sent);";

// Two days, the expiry given to stored messages that have none.
constexpr int64_t kMissingExpirationSeconds = 172800;

// Stored outgoing messages are lost here, and so are the table's indexes, which SQLite drops along
// with it. A failed drop returns before the create call.
bool dropAndRecreateOutgoing(TBLOSqliteDatabase& database) {
  if (!HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropOutgoing)) return false;
  TBLORecordStoreCreateTablesForClass(database, HVXOutgoingMessageRecordClass());
  return true;
}

bool dropAndRecreateIncoming(TBLOSqliteDatabase& database) {
  if (!HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropIncoming)) return false;
  TBLORecordStoreCreateTablesForClass(database, HVXIncomingMessageRecordClass());
  return true;
}

// Both drops are run before the && so that a failure of the first does not skip the second. One
// failed drop fails the step, though the other table may have been emptied by then.
bool dropAndRecreateBoth(TBLOSqliteDatabase& database) {
  const bool outgoing = HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropOutgoing);
  const bool incoming = HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropIncoming);
  TBLORecordStoreCreateTablesForClass(database, HVXOutgoingMessageRecordClass());
  TBLORecordStoreCreateTablesForClass(database, HVXIncomingMessageRecordClass());
  return outgoing && incoming;
}

// Both statements run even when the first fails, and the result is true only when both succeed.
// With onlyIfMissing an index that exists counts as success.
bool addGUIDIndexes(TBLOSqliteDatabase& database, bool onlyIfMissing) {
  const bool outgoing = HVXDatabasePerformMigrationSQL(database, "Unable to add outgoing_message guid index",
                                                       "Successfully added outgoing_message guid index",
                                                       onlyIfMissing ? kOutgoingGUIDIndexIfMissing : kOutgoingGUIDIndex);
  const bool incoming = HVXDatabasePerformMigrationSQL(database, "Unable to add incoming_message guid index",
                                                       "Successfully added incoming_message guid index",
                                                       onlyIfMissing ? kIncomingGUIDIndexIfMissing : kIncomingGUIDIndex);
  return outgoing && incoming;
}

bool addSimilarityIndex(TBLOSqliteDatabase& database, bool onlyIfMissing) {
  return HVXDatabasePerformMigrationSQL(database, "Unable to add outgoing_message similar message query index",
                                        "Successfully added outgoing_message similar message query index",
                                        onlyIfMissing ? kSimilarityIndexIfMissing : kSimilarityIndex);
}

// Only rows still at 0 are touched, so a second run leaves dates already set alone.
bool setMissingExpirationDates(TBLOSqliteDatabase& database) {
  TBLOSqliteStatementRef update = TBLOSqliteDatabaseStatementForWriting(
      &database, "UPDATE outgoing_message SET expiration_date = ? WHERE expiration_date = 0;");
  int result = update ? SQLITE_OK : sqlite3_errcode(database.handle());
  if (update) {
    // The clock reading is cut to whole seconds first: a reading of 1000.9 gives 1000, and 1000 +
    // 172800 = 173800 is stored in each matching row.
    const auto now = static_cast<int64_t>(std::floor(platform::Clock::now()));
    update->bindInt64(now + kMissingExpirationSeconds);
    result = update->perform();
    update->reset();
  }
  if (result == SQLITE_OK || result == SQLITE_DONE) {
    QLLog(kHVXMessageStoreLog, "Successfully added expiration date on messages");
    return true;
  }
  QLWarn(kHVXMessageStoreLog, "%@ SQLiteResult: %d SQLite Message: %s", std::string("Unable to set expiration date on messages"),
         result, TBLOSqliteErrMsg(database));
  return false;
}

struct MigrationStep {
  int32_t base;
  const char* text;
  std::function<bool(TBLOSqliteDatabase&)> action;
  int32_t next;
};

// The order is a rule: bases ascend, and each next equals the following base, ending at
// kHVXDatabaseSchemaVersion. Numbers may jump, as from 8014 to 9001. A new step goes last,
// together with a raised kHVXDatabaseSchemaVersion; raising the constant alone would leave files
// at 10003 with canMigrate still answering true.
const std::vector<MigrationStep>& migrationSteps() {
  using hvx::store::HVXDatabaseAddColumnOfTypeToTable;
  // Step 8010 repeats the GUID indexes of step 8001 because steps 8002 to 8009 drop the tables and
  // their indexes with them. It needs IF NOT EXISTS: a file that starts at 8009 loses only
  // outgoing_message and may still have its incoming index. The steps from 8010 on drop no table,
  // so stored messages survive them.
  static const std::vector<MigrationStep> steps = {
      {7000, "Adding fields to support Qalmo on HVX", dropAndRecreateOutgoing, 7001},
      {7001, "Adding field to support sending Qalmo from aliases", dropAndRecreateOutgoing, 7002},
      {7002, "Adding support for high priority messages", dropAndRecreateOutgoing, 7003},
      {7003, "Flushing stale messages to enable database", dropAndRecreateBoth, 7004},
      {7004, "Flushing potentially old stale messages", dropAndRecreateBoth, 7005},
      {7005, "Updating outgoing_message to have all needed fields", dropAndRecreateOutgoing, 7006},
      {7006, "Updating outgoing_message to have is_sent column", dropAndRecreateOutgoing, 7007},
      {7007, "Updating outgoing_message to have new send types and options.", dropAndRecreateOutgoing, 8000},
      {8000, "Flushing stale outgoing_messages.", dropAndRecreateOutgoing, 8001},
      {8001, "Adding indexes on message guid", [](TBLOSqliteDatabase& d) { return addGUIDIndexes(d, false); }, 8002},
      {8002, "Adding expiration date support", dropAndRecreateOutgoing, 8003},
      {8003, "Adding app level ack", dropAndRecreateOutgoing, 8004},
      {8004, "Adding compress option", dropAndRecreateOutgoing, 8005},
      {8005, "Adding nonWaking, fireAndForget, queueOneIdentifier option", dropAndRecreateOutgoing, 8006},
      {8006, "Outgoing message priority changes", dropAndRecreateOutgoing, 8007},
      {8007, "AlternateGUID support", dropAndRecreateOutgoing, 8008},
      {8008, "isLocal added to incoming message record", dropAndRecreateIncoming, 8009},
      {8009, "Cadenz columns, payload size added to outgoing message record", dropAndRecreateOutgoing, 8010},
      {8010, "Adding indexes on message guid", [](TBLOSqliteDatabase& d) { return addGUIDIndexes(d, true); }, 8011},
      {8011, "Add enforce_remote_timeout column to outgoing_message",
       [](TBLOSqliteDatabase& d) { return HVXDatabaseAddColumnOfTypeToTable(d, "enforce_remote_timeout", "INTEGER DEFAULT 0"); },
       8012},
      {8012, "Create table outgoing_messages_to_delete",
       [](TBLOSqliteDatabase& d) {
         TBLORecordStoreCreateTablesForClass(d, HVXOutgoingMessageToDeleteRecordClass());
         return true;
       },
       8013},
      {8013, "Adding indexes on account_guid, priority and is_send",
       [](TBLOSqliteDatabase& d) { return addSimilarityIndex(d, false); }, 8014},
      {8014, "Add main_account_guid column to outgoing_message",
       [](TBLOSqliteDatabase& d) { return HVXDatabaseAddColumnOfTypeToTable(d, "main_account_guid", "TEXT"); }, 9001},
      {9001, "Add pending_delete column to outgoing_message",
       [](TBLOSqliteDatabase& d) {
         // Each column is tried even when an earlier one fails. A repeat of the step skips those
         // already added, because the helper probes first.
         const bool pending = HVXDatabaseAddColumnOfTypeToTable(d, "pending_delete", "INTEGER DEFAULT 0");
         const bool device = HVXDatabaseAddColumnOfTypeToTable(d, "local_destination_device_uuid", "TEXT");
         const bool enqueued = HVXDatabaseAddColumnOfTypeToTable(d, "enqueued_date", "INTEGER DEFAULT 0");
         return pending && device && enqueued;
       },
       9002},
      {9002, "Add message_type column to outgoing_message",
       [](TBLOSqliteDatabase& d) { return HVXDatabaseAddColumnOfTypeToTable(d, "message_type", "INTEGER DEFAULT 0"); },
       10001},
      {10001, "Setting a reasonable timeout on messages which are missing them", setMissingExpirationDates, 10002},
      {10002, "Add skip_self column to outgoing_message",
       [](TBLOSqliteDatabase& d) { return HVXDatabaseAddColumnOfTypeToTable(d, "skip_self", "INTEGER DEFAULT 0"); },
       10003},
  };
  return steps;
}

// A failed check runs REINDEX, then VACUUM; the migration goes on whatever the outcome.
void repairIntegrity(TBLOSqliteDatabase& database) {
  // Repairs go from narrow to wide: REINDEX rebuilds just the indexes from the table rows, VACUUM
  // rewrites the whole file. Each is followed by a fresh check, and a passing check ends the
  // repair.
  if (TBLOSqliteDatabaseCheckIntegrity(database)) {
    QLLog(kHVXMessageStoreLog, "Initial integrity check success");
    return;
  }
  const int reindexed = TBLOSqliteDatabaseReindex(database);
  // A statement that runs to its end may report SQLITE_DONE instead of SQLITE_OK, so both count as
  // success.
  if (reindexed != SQLITE_OK && reindexed != SQLITE_DONE) {
    QLWarn(kHVXDatabaseLog, "Reindexing the DB failed with SQLite result: %d", reindexed);
  } else {
    QLLog(kHVXDatabaseLog, "Reindexing the DB worked.");
  }
  if (TBLOSqliteDatabaseCheckIntegrity(database)) {
    QLLog(kHVXMessageStoreLog, "Post-reindex integrity check success");
    return;
  }
  const int vacuumed = TBLOSqliteDatabaseVacuum(database);
  if (vacuumed != SQLITE_OK && vacuumed != SQLITE_DONE) {
    QLWarn(kHVXMessageStoreLog, "HVXDMessageStore vacuum failed!");
  } else {
    QLLog(kHVXMessageStoreLog, "Database vacuum success");
  }
  if (TBLOSqliteDatabaseCheckIntegrity(database)) {
    QLLog(kHVXMessageStoreLog, "Final integrity check success");
  } else {
    QLWarn(kHVXMessageStoreLog, "HVXDMessageStore final integrity check failed!");
  }
}

void createIndexes(TBLOSqliteDatabase& database) {
  addGUIDIndexes(database, true);
  addSimilarityIndex(database, true);
}

}  // namespace

bool HVXDatabasePerformMigrationSQL(TBLOSqliteDatabase& database, std::string_view failureText,
                                    std::string_view successText, std::string_view sql) {
  // Nothing to run counts as success, so empty text does not stop a migration.
  if (sql.empty()) {
    QLWarn(kHVXMessageStoreLog, "No migration block to execute!");
    return true;
  }
  const int result = TBLOSqliteConnectionPerformSQL(database, sql);
  if (result == SQLITE_OK || result == SQLITE_DONE) {
    QLLog(kHVXMessageStoreLog, "%@", std::string(successText));
    return true;
  }
  QLWarn(kHVXMessageStoreLog, "%@ SQLiteResult: %d SQLite Message: %s", std::string(failureText), result,
         TBLOSqliteErrMsg(database));
  return false;
}

namespace hvx::store {

int configureConnection(TBLOSqliteDatabase& database) {
  // A deleted message's text is overwritten in the file, not left in free space.
  hvx::logDebug(kHVXMessageStoreLog, "Enabling secure delete.");
  TBLOSqliteConnectionPerformSQL(database, "PRAGMA secure_delete = ON;");
  hvx::logDebug(kHVXMessageStoreLog, "Enabling auto vacuum.");
  // On a new file this has to come before the tables are created; on one that already has tables,
  // switching auto-vacuum on takes effect only at the next VACUUM.
  TBLOSqliteConnectionPerformSQL(database, "PRAGMA auto_vacuum = 2;");
  hvx::logDebug(kHVXMessageStoreLog, "Enabling WAL journal mode.");
  TBLOSqliteConnectionPerformSQL(database, "PRAGMA journal_mode = WAL;");
  // A commit that returns is on disk, so a stored message survives SIGKILL and a power cut.
  hvx::logDebug(kHVXMessageStoreLog, "Enabling full synchronisation.");
  TBLOSqliteConnectionPerformSQL(database, "PRAGMA synchronous = FULL;");
  hvx::logDebug(kHVXMessageStoreLog, "Enabling Foreign Key support.");
  return TBLOSqliteConnectionPerformSQL(database, "PRAGMA foreign_keys = ON;");
}

// Also used by migrate after it drops the tables of a very old file, so it has to work on an
// existing file as well as on a new one.
void createTables(TBLOSqliteDatabase& database) {
  TBLORecordStoreCreateTablesForClass(database, HVXOutgoingMessageRecordClass());
  TBLORecordStoreCreateTablesForClass(database, HVXIncomingMessageRecordClass());
  TBLORecordStoreCreateTablesForClass(database, HVXOutgoingMessageToDeleteRecordClass());
  // The lookups by GUID and the per-account queries need their indexes on a new file too.
  createIndexes(database);
}

// A stored 10002 gives true; 10003 and anything newer give false.
bool canMigrate(int64_t storedVersion) {
  QLWarn(kHVXMessageStoreLog, "The current HVX database is v%d.  The current schema version is v%d", storedVersion,
         kHVXDatabaseSchemaVersion);
  if (storedVersion <= kHVXDatabaseSchemaVersion - 1) QLWarn(kHVXMessageStoreLog, "This DB can be migrated.");
  return storedVersion < kHVXDatabaseSchemaVersion;
}

int migrate(TBLOSqliteDatabase& database, int64_t storedVersion) {
  const double start = platform::Clock::monotonicNow();
  QLWarn(kHVXMessageStoreLog, "Beginning migration.  The HVX db is currently at v%d, upgrading to v%d.", storedVersion,
         kHVXDatabaseSchemaVersion);
  // SQLite refuses VACUUM inside a transaction and repairIntegrity may run one, so an open
  // transaction is committed first.
  TBLOSqliteConnectionCommit(database);
  repairIntegrity(database);
  TBLOSqliteConnectionBegin(database);
  int result = 0;
  // canMigrate answers false for these files, so this branch guards against a caller that did not
  // ask.
  if (storedVersion > kHVXDatabaseSchemaVersion) {
    QLWarn(kHVXMessageStoreLog, "Downgrading to a build with a different HVX database version is unsupported :(");
    TBLOSqliteConnectionCommit(database);
    result = 2;
  } else if (storedVersion < 7000) {
    // Older than any step knows (or tables without a version): their layout is unknown, so the
    // tables start again empty.
    TBLOSqliteConnectionBeginTransactionType(database, 2);
    const bool dropped = HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropOutgoing) &&
                         HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropIncoming) &&
                         HVXDatabasePerformMigrationSQL(database, kDropFailure, kDropSuccess, kDropToDelete);
    if (dropped) createTables(database);
    // The commit comes before the failure check so that the transaction is closed on both
    // outcomes, and before the VACUUM, which cannot run inside it.
    TBLOSqliteConnectionCommit(database);
    if (!dropped) return 2;
    TBLOSqliteDatabaseVacuum(database);
  } else {
    TBLOSqliteConnectionBeginTransactionType(database, 2);
    for (const MigrationStep& step : migrationSteps()) {
      // Steps below the stored version are already in the file. A stored 9002 runs 9002, 10001 and
      // 10002; a number in a gap, such as 8500, starts at 9001.
      if (storedVersion > step.base) continue;
      // Marks where the file stands before the step runs. If step 8013 fails, the file stays at
      // 8013 and the next migration begins there.
      database.setSchemaVersion(step.base);
      QLWarn(kHVXMessageStoreLog, "%s", step.text);
      if (!step.action(database)) {
        // Committing keeps the finished steps and the version mark, along with anything the failed
        // step managed to do, so a repeat may find part of its work already done.
        TBLOSqliteConnectionCommit(database);
        return 2;
      }
      database.setSchemaVersion(step.next);
    }
    TBLOSqliteConnectionCommit(database);
    TBLOSqliteDatabaseVacuum(database);
  }
  QLWarn(kHVXMessageStoreLog, "HVX DB migration took %f seconds.", platform::Clock::monotonicNow() - start);
  return result;
}

bool HVXDatabaseAddColumnOfTypeToTable(TBLOSqliteDatabase& database, std::string_view column, std::string_view type) {
  const std::string table = "outgoing_message";
  if (column.empty() || type.empty()) {
    QLWarn(kHVXMessageStoreLog, "Cannot perform _HVXDatabaseAddColumnOfTypeToTable(%@, %@, %@)", std::string(column),
           std::string(type), table);
    return false;
  }
  // The names and types are the steps' own constants, never outside input.
  const std::string probeText = "SELECT " + std::string(column) + " FROM " + table + ";";
  // SQLite resolves column names while preparing, so a missing column yields no statement and
  // falls through to the ALTER. The column can be there already when an earlier step rebuilt
  // outgoing_message from the present record class, or when a failed step is repeated.
  if (TBLOSqliteStatementRef probe = TBLOSqliteDatabaseStatementForReading(&database, probeText)) {
    // One step is enough: it gives a row, or SQLITE_DONE on an empty table, and either shows that
    // the column exists.
    probe->step();
    const int result = probe->lastResult();
    probe->reset();
    if (result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE) {
      QLLog(kHVXMessageStoreLog, "The %@ column already exists on %@, skipping this step.", std::string(column), table);
      return true;
    }
  }
  const std::string failure = "HVX DB migration failed to add column " + std::string(column) + " to the " + table + " table.";
  const std::string success = "Added " + std::string(column) + " column to the " + table + " table.";
  // For skip_self this builds ALTER TABLE outgoing_message ADD COLUMN skip_self INTEGER DEFAULT 0;
  // and rows already stored then read as 0. A TEXT column added without a default reads as NULL in
  // them.
  return HVXDatabasePerformMigrationSQL(database, failure, success,
                                        "ALTER TABLE " + table + " ADD COLUMN " + std::string(column) + " " +
                                            std::string(type) + ";");
}

}  // namespace hvx::store
