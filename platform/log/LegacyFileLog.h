#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/log/LogRecord.h"

namespace hvx {

// The legacy file log: one line per record (formatLegacyLogLine) appended to a file of mode
// 0600 in a directory of mode 0700. Each line is one write() on a descriptor opened with
// O_APPEND, so a crash loses nothing already logged. When a line would take the file past
// its size limit, the file is renamed to "<name>.1" (replacing an older one) and a new file
// is started. Not thread-safe: the logger serialises the calls.
class LegacyFileLog {
 public:
  static constexpr uint64_t kDefaultSizeLimit = 16 * 1024 * 1024;

  // RootDirectory::library() / "Logs" / "<program name>.log"; empty when no root is set.
  static std::filesystem::path defaultPath();

  // Opens path for appending, creating the missing directories (0700) and the file (0600).
  // Gives null and a reason when the directory or file cannot be made or opened.
  static std::unique_ptr<LegacyFileLog> open(const std::filesystem::path& path, uint64_t sizeLimit,
                                             std::string* error);
  ~LegacyFileLog();
  LegacyFileLog(const LegacyFileLog&) = delete;
  LegacyFileLog& operator=(const LegacyFileLog&) = delete;

  // Appends the record's line when it is meant for the legacy log; a failed write drops it.
  void write(const LogRecord& record);

  const std::filesystem::path& path() const { return path_; }

 private:
  LegacyFileLog(std::filesystem::path path, uint64_t sizeLimit, hvx::UniqueFd fd, uint64_t size);
  void rotate();

  std::filesystem::path path_;
  uint64_t sizeLimit_;
  hvx::UniqueFd fd_;  // empty after a rotation that could not reopen the file
  uint64_t size_;
};

}  // namespace hvx
