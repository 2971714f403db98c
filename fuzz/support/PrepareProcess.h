#pragma once

// What every fuzz target does before its first input (fuzz/support/PrepareAtStart.cpp runs it
// before main in each of them): the daemon's log stays off standard error, since thousands of
// runs a second would drown the fuzzer's own lines, fill a disk on a long run and cost most of
// the executions. A failing input can show what happened: with HVX_FUZZ_LOG set (to anything
// but "" or "0") every record, down to debug, goes to standard error, e.g.
//   HVX_FUZZ_LOG=1 build/asan/fuzz-targets/NAME crash-...
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/log/LogLevel.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::fuzz {

inline constexpr const char* kFuzzLogVariable = "HVX_FUZZ_LOG";

// Whether the run asked for the log (HVX_FUZZ_LOG).
inline bool fuzzLogRequested() {
  const char* value = std::getenv(kFuzzLogVariable);
  return value && *value && std::strcmp(value, "0") != 0;
}

// Where a target keeps the files it stores: /dev/shm when the machine has it, so that a store's
// writes and syncs cost memory rather than a disk (and a run's writes stay off it), else /tmp.
inline const char* fuzzFilesParent() {
  static const char* const parent = [] {
    struct stat shm {};
    return ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                                                      : "/tmp";
  }();
  return parent;
}

// Readies the process at the first call; later calls only give the same answer. With
// `rootPrefix`, the process gets a temporary root of its own, removed at exit, for code that
// stores files (the first call's prefix names it), under fuzzFilesParent(). False when that
// root could not be made.
inline bool prepareProcess(const char* rootPrefix = nullptr) {
  static const bool prepared = [] {
    const bool requested = fuzzLogRequested();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(requested);
    if (requested) hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Debug);
    return true;
  }();
  (void)prepared;
  if (!rootPrefix) return true;
  // Made once; the directory goes with everything in it at exit.
  static const bool ready = [rootPrefix] {
    static const hvx::test::TemporaryDirectory directory(rootPrefix, fuzzFilesParent());
    if (directory.path().empty()) return false;
    platform::RootDirectory::setCurrent(directory.path());
    return platform::RootDirectory::ensureLayout();
  }();
  return ready;
}

// For a target whose paths log heavily: records below `level` are not even formatted, unless
// the run asked for the log.
inline void quietenLog(hvx::LogLevel level) {
  prepareProcess();
  if (!fuzzLogRequested()) hvx::Logger::shared().setMinimumLevel(level);
}

}  // namespace hvx::fuzz
