#pragma once

#include <cstdint>
#include <string_view>

#include "platform/log/LogHandle.h"
#include "platform/tabulo/TBLOSqliteDatabase.h"

// What the message databases' set-up hands the wrapper: the connection settings, the tables of a
// new file, and the migration of a file at an older (or newer) schema version.

inline constexpr hvx::LogHandle kHVXMessageStoreLog = OSLogHandleForHVXCategory("MessageStore");
inline constexpr hvx::LogHandle kHVXDatabaseLog = OSLogHandleForHVXCategory("Database");

// Runs `sql` (none to run: a warning, and success). OK or done logs `successText` and is
// success; any other result logs "<failureText> SQLiteResult: <n> SQLite Message: <text>".
bool HVXDatabasePerformMigrationSQL(TBLOSqliteDatabase& database, std::string_view failureText,
                                    std::string_view successText, std::string_view sql);

namespace hvx::store {

// auto_vacuum incremental, WAL, full synchronisation, foreign keys; the last pragma's result.
int configureConnection(TBLOSqliteDatabase& database);
// A new file: the three tables, then their three indexes.
void createTables(TBLOSqliteDatabase& database);
// Logs the stored and the current version; true when the stored one is older.
bool canMigrate(int64_t storedVersion);
// Brings a file at `storedVersion` to the current version: 0 on success, 2 on failure (a newer
// file, or a step that failed; the versions of the steps that finished stay in the file).
int migrate(TBLOSqliteDatabase& database, int64_t storedVersion);
// Adds `column` of `type` to outgoing_message unless it is there already. False on failure.
bool HVXDatabaseAddColumnOfTypeToTable(TBLOSqliteDatabase& database, std::string_view column, std::string_view type);

}  // namespace hvx::store
