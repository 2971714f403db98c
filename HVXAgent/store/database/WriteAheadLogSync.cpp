#include "HVXAgent/store/database/WriteAheadLogSync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "platform/tabulo/Tabulo.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kWriteAheadLogSyncLog = OSLogHandleForHVXCategory("Database");

// The inode of each class's log whose directory entry is known durable.
std::mutex& walSyncMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<uint32_t, ino_t>& walSyncedInodes() {
  static std::map<uint32_t, ino_t> inodes;
  return inodes;
}

// The class's log file and its directory, built once per root rather than at every sync.
struct LogFile {
  std::filesystem::path root;
  std::string log;
  std::string directory;
};

std::optional<LogFile> logFileFor(uint32_t dataProtectionClass) {
  static std::mutex mutex;
  static std::map<uint32_t, LogFile> known;
  const std::filesystem::path root = TBLOGetMobileUserDirectory().value_or(std::filesystem::path());
  std::lock_guard<std::mutex> lock(mutex);
  auto found = known.find(dataProtectionClass);
  if (found != known.end() && found->second.root == root) return found->second;
  const std::optional<std::filesystem::path> database = HVXDatabasePath(dataProtectionClass);
  if (!database) return std::nullopt;
  LogFile file{root, database->string() + "-wal", database->parent_path().string()};
  known[dataProtectionClass] = file;
  return file;
}

// fsync of a directory, so that a new file's name in it survives a power cut.
bool syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const int result = ::fsync(fd);
  ::close(fd);
  return result == 0;
}

}  // namespace

void HVXDatabasePerformWithRelaxedCommits(const std::function<void()>& block, uint32_t dataProtectionClass) {
  bool ran = false;
  HVXDatabasePerformLockedSectionForDatabase(
      [&](TBLORecordStore&, TBLOSqliteDatabase& database) {
        const bool relaxed = TBLOSqliteConnectionPerformSQL(database, "PRAGMA synchronous = NORMAL;") == SQLITE_OK;
        // Set before the block runs, so the fallback at the end cannot run it a second time.
        ran = true;
        block();
        if (!relaxed) return;
        // The block may have closed and reopened the connection: set back whichever is open.
        HVXDatabasePerformLockedSectionForDatabase(
            [](TBLORecordStore&, TBLOSqliteDatabase& current) {
              TBLOSqliteConnectionPerformSQL(current, "PRAGMA synchronous = FULL;");
            },
            dataProtectionClass);
      },
      dataProtectionClass);
  if (!ran) block();
}

bool HVXDatabaseSyncWriteAheadLog(uint32_t dataProtectionClass) {
  const std::optional<LogFile> file = logFileFor(dataProtectionClass);
  if (!file) return true;
  const std::string& log = file->log;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat info {};
  const bool synced = ::fstat(fd, &info) == 0 && ::fdatasync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) {
    QLWarn(kWriteAheadLogSyncLog, "Could not sync the write-ahead log %@: %s", log, std::strerror(error));
    return false;
  }
  std::lock_guard<std::mutex> lock(walSyncMutex());
  ino_t& known = walSyncedInodes()[dataProtectionClass];
  if (known == info.st_ino) return true;
  if (!syncDirectory(file->directory)) {
    QLWarn(kWriteAheadLogSyncLog, "Could not sync the directory of %@: %s", log, std::strerror(errno));
    return false;
  }
  known = info.st_ino;
  return true;
}
