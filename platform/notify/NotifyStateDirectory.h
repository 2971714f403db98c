#pragma once

#include <filesystem>
#include <string>

#include "platform/notify/NotifyRecord.h"

namespace platform {

// The state files of run/notify/, shared by every process of one root. A file is 16 bytes: the
// state and the generation, each a little-endian u64. Every change is a read-modify-write
// under an exclusive flock of ".lock" (so two processes never lose each other's posts) and
// lands atomically: written to a temporary ".tmp-..." file, then exchanged with the state file
// (renamed onto it when it holds no whole record), which is what watchers see (IN_MOVED_TO).
// Any thread.
class NotifyStateDirectory {
 public:
  explicit NotifyStateDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Creates the directory (0700) when missing. Success: true. Failure: false with a reason.
  bool ensureExists(std::string* error = nullptr) const;

  // The file's record. A missing file, or one of another size, reads as all zeros.
  NotifyRecord read(const std::string& fileName) const;

  // Replaces the state, keeping the generation; a file that holds that state already is left as
  // it is. Success: true. Failure: false with a reason.
  bool setState(const std::string& fileName, uint64_t state, std::string* error = nullptr) const;

  // Adds one to the generation, keeping the state. Success: true. Failure: false with a reason.
  bool bumpGeneration(const std::string& fileName, std::string* error = nullptr) const;

  const std::filesystem::path& path() const { return directory_; }

 private:
  // `intact`: whether the file was there with a whole record.
  NotifyRecord read(const std::string& fileName, bool* intact) const;
  template <class Change>
  bool change(const std::string& fileName, Change&& change, std::string* error) const;
  // `replacing`: a whole record is there already (it is swapped with the new one, see the .cpp).
  bool write(const std::string& fileName, const NotifyRecord& record, bool replacing, std::string* error) const;

  std::filesystem::path directory_;
};

}  // namespace platform
