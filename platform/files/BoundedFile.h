#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/value/Data.h"

namespace platform {

// Reading a whole file that has no business being large (configuration, preference domains,
// state files), which people and other processes may replace or grow while it is read. Nothing
// is read past the bound, and every check is made on the descriptor that is read, never on a
// name that may change meanwhile.

struct BoundedFileOptions {
  uint64_t maxBytes = 0;        // a longer file is refused (tooLarge)
  bool followSymlinks = true;   // false: a symbolic link is unreadable ("is a symbolic link")
  // Checks of the opened file (its owner or mode) before anything is read: a reason refuses it
  // (unreadable with that reason).
  std::function<std::optional<std::string>(const struct stat& info)> check;
};

struct BoundedFile {
  enum class Status {
    missing,     // no such file
    unreadable,  // cannot be opened, is not a regular file, failed the check, or a read failed
    tooLarge,    // more than maxBytes (when the file was opened, or by the time it was read)
    read,        // `bytes` holds the whole file
  };
  Status status = Status::missing;
  hvx::Data bytes;        // when read
  struct stat info {};    // of the opened file: valid unless missing, or unreadable before fstat
  bool opened = false;    // `info` is valid
  std::string reason;     // for unreadable and tooLarge, for the log
};

// Opens `path` (O_NOFOLLOW unless following links, O_NONBLOCK so a FIFO cannot stall it), checks
// it and reads at most maxBytes + 1 bytes. Never throws. Any thread.
BoundedFile readBoundedFile(const std::filesystem::path& path, const BoundedFileOptions& options);

}  // namespace platform
