#pragma once

#include <functional>

namespace platform {

// The steps of a durable write of a domain file, in order. A test hook sees each one, so a
// test can stop (or kill) a write at any point and show that the old or the new file remains.
enum class PreferenceWriteStage {
  TemporaryCreated,        // the empty temporary file exists
  TemporaryPartlyWritten,  // half of the new contents is in the temporary file
  TemporarySynced,         // the whole temporary file is written and fsynced
  Renamed,                 // the temporary file has replaced the domain file (directory not yet fsynced)
};

// Called at each stage on the writing thread. Returning false before Renamed makes the write
// fail there as a failed system call would (the temporary file is removed); at Renamed the
// result is ignored, since the new file is already in place.
using PreferenceWriteHook = std::function<bool(PreferenceWriteStage stage)>;

}  // namespace platform
