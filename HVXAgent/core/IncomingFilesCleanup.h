#pragma once

#include <filesystem>

namespace hvx::core {

// Empties the incoming-files directory at start without deleting on the main queue: the
// directory is moved to `toBeDeleted`/<new GUID>, and 60 s later a background global queue
// removes the whole of `toBeDeleted` (what earlier starts left there too). When the move fails
// (the directory is missing, or cannot be moved) the incoming files are removed at once instead.
// Then the incoming-files directory is made again, empty. Every failure is logged and skipped.
// Main queue.
void cleanupIncomingFilesDirectory(const std::filesystem::path& incomingFiles,
                                   const std::filesystem::path& toBeDeleted);

// The delay before the moved files are removed.
inline constexpr double kDelayedIncomingFilesRemovalSeconds = 60.0;

}  // namespace hvx::core
