#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sqlite/SqliteConnection.h"
#include "platform/tabulo/TBLORecordClass.h"
#include "platform/tabulo/TBLOSqliteStatement.h"

// Where a test's fault lands: the next statement step, or the next save of a record store
// (its first write, inside the save's transaction, which is then rolled back).
enum class TBLOFaultPoint { Step, Save };

// One open SQLite connection of a record store. Statements are prepared once per text and kept;
// values are always bound, never formatted into a text. Used inside its store's section only.
class TBLOSqliteDatabase {
 public:
  // Opens (creating it 0600 when missing) the database file. Null with `error` set when it
  // cannot be opened. The wrapper's default page cache size (TBLOSqliteSetDefaultPageCacheSize)
  // applies when one has been set.
  static std::unique_ptr<TBLOSqliteDatabase> open(const std::filesystem::path& file, std::string* error);
  ~TBLOSqliteDatabase();
  TBLOSqliteDatabase(const TBLOSqliteDatabase&) = delete;
  TBLOSqliteDatabase& operator=(const TBLOSqliteDatabase&) = delete;

  sqlite3* handle() const { return connection_.handle(); }
  const std::filesystem::path& path() const { return path_; }

  // The prepared statement of `text`, reset and ready to bind; null when the text does not
  // prepare. The same text gives the kept statement again, unless a caller still holds it
  // (a nested use), which gets a fresh one of its own.
  std::shared_ptr<TBLOSqliteStatement> statement(std::string_view text);

  // Runs every statement of `text` to the end: SQLite's result (0 OK, or the first error).
  int performSQL(std::string_view text);
  // The connection's last error text (or the text of an injected fault's code).
  std::string errorMessage() const;

  // ---- maintenance ----
  bool checkIntegrity();  // "PRAGMA integrity_check" answers "ok"
  int reindex();          // REINDEX: SQLite's result
  int vacuum();           // VACUUM: SQLite's result
  // Copies the write-ahead log into the main file and empties it, so that pages of deleted rows
  // no longer linger in the log. SQLite's result (SQLITE_BUSY while a reader holds the log).
  int checkpointTruncate();
  // Writes the schema version back unchanged, at synchronous = NORMAL for that write, into an
  // empty log: a write into an empty log starts it again, writing and syncing its header inside
  // that write, so a store that has just emptied its log does this on its worker rather than in
  // the next real write. Runs on the connection itself (a test's injected fault is left for the
  // statement it was meant for). SQLite's result.
  int startEmptyLog();

  // ---- schema version: PRAGMA user_version ----
  int64_t schemaVersion();
  bool setSchemaVersion(int32_t version);

  // ---- transactions. begin and beginTransactionType start an IMMEDIATE transaction when
  // none is open and do nothing inside one; commit and rollback do nothing outside one. ----
  int begin();
  int beginTransactionType(int type);
  int commit();
  int rollback();
  bool inTransaction() const;

  // Creates the class's table when missing. False with the error kept on failure.
  bool createTablesForClass(const TBLORecordClass& recordClass);
  // Whether the database has any table of its own (not SQLite's).
  bool hasTables();

  // ---- connection properties: named integers kept in the file (table tbl_properties, made
  // at the first write). An unset property, or one that cannot be read, reads 0. ----
  int64_t integerForProperty(std::string_view name);
  bool setIntegerForProperty(std::string_view name, int64_t value);

  // ---- faults for tests: the next step or save at `point` fails with `code` (an SQLite
  // result such as SQLITE_FULL, SQLITE_IOERR or SQLITE_BUSY). One-shot; any thread. ----
  void failNext(TBLOFaultPoint point, int code);
  std::optional<int> takeFault(TBLOFaultPoint point);
  // errorMessage reports the last injected fault until this is called (a new operation).
  void clearLastFault();

 private:
  TBLOSqliteDatabase(platform::SqliteConnection connection, std::filesystem::path path);

  platform::SqliteConnection connection_;
  std::filesystem::path path_;
  std::unordered_map<std::string, std::shared_ptr<TBLOSqliteStatement>> statements_;
  mutable std::mutex faultMutex_;
  std::atomic<bool> faultArmed_{false};
  std::optional<int> stepFault_;
  std::optional<int> saveFault_;
  int lastFault_ = 0;
};

// The default page cache size (pages) for databases opened from now on; 0 keeps SQLite's.
void TBLOSqliteSetDefaultPageCacheSize(int32_t pages);
int32_t TBLOSqliteDefaultPageCacheSize();

// The schema version stored in the database file at `file`, 0 when there is no such file or it
// cannot be read. Opens the file read-only for the call. Any thread.
int64_t TBLOSqliteUtilitiesGetSchemaVersionAtPath(const std::filesystem::path& file);
