#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace platform {

// Writing files so that what a caller was told is stored survives a crash or SIGKILL. Every
// store of the daemon and of the tools writes its small files through these (preference
// domains, the credential store's key, notify states, the servers' state files).

// The system call that writes; tests replace it to make writes short, fail or write nothing.
using WriteFunction = ssize_t (*)(int fd, const void* bytes, size_t count);

// Writes all of `bytes` to the blocking descriptor `fd` (a file), retrying after short writes
// and EINTR. Success: true. Failure: false with errno set by the write that failed, or EIO for
// a write that wrote nothing (retrying it would loop for ever). `write` null means ::write.
// Any thread.
bool writeAll(int fd, std::span<const uint8_t> bytes, WriteFunction write = nullptr);

// fsyncs the directory, which makes the names created, renamed or removed in it durable,
// retrying after EINTR. Success: true. Failure: false with errno set. Any thread.
bool syncDirectory(int directoryFd);
// The same for a directory given by path (opened O_DIRECTORY for the call).
bool syncDirectory(const std::filesystem::path& directory);

// The steps of a durable write, in order. A test hook sees each one, so a test can stop (or
// kill) a write at any point and show that the old or the new file remains.
enum class DurableWriteStage {
  TemporaryCreated,        // the empty temporary file exists
  TemporaryPartlyWritten,  // half of the new contents is in the temporary file
  TemporarySynced,         // the whole temporary file is written and fsynced
  Renamed,                 // the temporary file has replaced the file (directory not yet fsynced)
};

// Called at each stage on the writing thread. Returning false before Renamed makes the write
// fail there as a failed system call would (the temporary file is removed); at Renamed the
// result is ignored, since the new file is already in place.
using DurableWriteHook = std::function<bool(DurableWriteStage stage)>;

struct DurableWriteOptions {
  mode_t mode = 0600;       // of the new file, whatever the umask
  DurableWriteHook hook;    // tests
  WriteFunction write = nullptr;  // tests; null means ::write
};

struct DurableWriteResult {
  bool written = false;   // the new contents are in place and durable
  bool replaced = false;  // the new file is in place (also when only the directory fsync failed)
  std::string error;      // why not, for the log: "<step> <name>: <system error>"
  explicit operator bool() const { return written; }
};

// Replaces the file `name` in the directory open as `directoryFd` with `bytes`: a temporary file
// `temporaryName` in the same directory (a leftover of an earlier crash removed first, created
// O_EXCL and O_NOFOLLOW with options.mode), written, fsynced, renamed over `name`, then the
// directory fsynced. Until the rename the old file is untouched; after it the new one is whole.
// On failure the temporary file is removed. Any thread; writers of one file serialise
// themselves (a lock of their own).
DurableWriteResult writeFileDurably(int directoryFd, const std::string& name, const std::string& temporaryName,
                                    std::span<const uint8_t> bytes, const DurableWriteOptions& options = {});

// The same for a file given by path, with the temporary file "<name>.tmp" beside it.
DurableWriteResult writeFileDurably(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                                    const DurableWriteOptions& options = {});

}  // namespace platform
