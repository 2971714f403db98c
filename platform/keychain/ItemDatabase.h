#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/SqliteConnection.h"

namespace platform {

// The SQLite file behind the credential store: one table of sealed rows keyed by service,
// account and access group (docs/formats.md gives the layout). Every statement is prepared once
// with bound parameters. Not thread-safe: the credential store serialises the calls.
class ItemDatabase {
 public:
  struct Row {
    std::string accessGroup;
    int64_t protectionClass = 0;  // as stored; the caller checks the range
    std::vector<uint8_t> sealed;
  };

  enum class Result {
    ok,
    notFound,
    failed,  // an SQLite error, or a row whose columns have the wrong kinds
  };

  // Opens or creates the database in `file` (mode 0600, as are its WAL and shared-memory files),
  // in WAL mode with full synchronisation so every change is on disk when the call returns.
  // Null with `error` set when the file cannot be opened, is not a database, has a newer layout,
  // or its write-ahead log is damaged or lost committed frames (findWriteAheadLogDamage,
  // findLostWriteAheadLogFrames; the log is then left untouched). With `directorySyncOwed`, the
  // name of a file made here is left for the caller to make durable (set true when it must sync
  // the directory), so that one sync can cover the names of several new files.
  static std::unique_ptr<ItemDatabase> open(const std::filesystem::path& file, std::string* error,
                                            bool* directorySyncOwed = nullptr);
  // Closes the database: its log is checkpointed into the main file and removed.
  ~ItemDatabase();
  ItemDatabase(const ItemDatabase&) = delete;
  ItemDatabase& operator=(const ItemDatabase&) = delete;

  // The row of the item. Without an access group: the row of the default group "" when there is
  // one, else the oldest row of any group.
  Result find(const std::string& service, const std::string& account, const std::optional<std::string>& accessGroup,
              Row* row);

  // Adds the row or replaces the class and sealed value of the existing one. False on an error.
  bool upsert(const std::string& service, const std::string& account, const std::string& accessGroup,
              int64_t protectionClass, const std::vector<uint8_t>& sealed);

  // Deletes the item; without an access group, the item in every group. Deleting nothing succeeds.
  bool remove(const std::string& service, const std::string& account, const std::optional<std::string>& accessGroup);

  // Deletes every item of the service. Deleting nothing succeeds.
  bool removeService(const std::string& service);

  // The number of rows; none on an error.
  std::optional<int64_t> countRows();
  // The number of rows of each service that has any; none on an error.
  std::optional<std::map<std::string, int64_t>> countRowsByService();

  // Copies the log into the main file, syncs it and empties the log, so that what was written no
  // longer hangs on the log surviving a crash. False on an error (the writes stay in the log).
  bool checkpoint();
  // Whether each commit syncs the log (synchronous FULL, the default) or leaves every sync to
  // the next checkpoint or synced commit made after turning it back on (OFF, with no automatic
  // checkpoints meanwhile). False when SQLite refuses.
  bool setSyncedCommits(bool synced);

  // The last SQLite error text, for diagnostics.
  std::string lastError() const;

 private:
  explicit ItemDatabase(SqliteConnection db);
  bool prepareAll(std::string* error);

  SqliteConnection db_;  // first: closed after every statement is finalised
  SqliteStatement findExact_;
  SqliteStatement findAnyGroup_;
  SqliteStatement upsert_;
  SqliteStatement removeExact_;
  SqliteStatement removeAnyGroup_;
  SqliteStatement removeService_;
  SqliteStatement count_;
  SqliteStatement countByService_;
};

}  // namespace platform
