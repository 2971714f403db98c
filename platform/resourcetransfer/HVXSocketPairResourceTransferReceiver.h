#pragma once

#include <filesystem>

// The paired-device file receiver of the foundation library. Only where it keeps received files
// is needed so far: the daemon empties that directory at start.
class HVXSocketPairResourceTransferReceiver {
 public:
  // The directory for files received from the paired device: "IncomingFiles" under the root's
  // Library/Halvix/. Only computes the path; creating and emptying it is the caller's. Any thread.
  static std::filesystem::path incomingFilePath();
};
