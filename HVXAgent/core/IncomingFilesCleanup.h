#pragma once

#include <filesystem>

namespace hvx::core {

// When the files moved aside are removed: after kDelayedIncomingFilesRemovalSeconds on a
// background queue (at start), or at once on the calling queue (a test hook's control command).
enum class ToBeDeletedRemoval { afterDelay, now };

// Empties the incoming-files directory at start without deleting on the main queue: the
// directory is moved to `toBeDeleted`/<new GUID>, and 60 s later a background global queue
// removes the whole of `toBeDeleted` (what earlier starts left there too). When the move fails
// the incoming files are removed at once instead. Then the incoming-files directory is made
// again, empty. A missing incoming-files directory is simply made.
//
// Both directories must be real directories of the daemon's own uid: each is opened without
// following a link at its name and made 0700 whatever the umask; anything else at either name
// (a symbolic link, a file, another user's directory) is refused with a warning and left alone.
// No removal follows a link: entries are removed by name inside the directory they were found
// in. Every failure is logged and skipped. Main queue.
void cleanupIncomingFilesDirectory(const std::filesystem::path& incomingFiles,
                                   const std::filesystem::path& toBeDeleted,
                                   ToBeDeletedRemoval removal = ToBeDeletedRemoval::afterDelay);

// The same on the daemon's directories under the root: Library/Halvix/IncomingFiles and
// Library/Halvix/delete. Main queue.
void cleanupDaemonIncomingFilesDirectory(ToBeDeletedRemoval removal);

// The delay before the moved files are removed.
inline constexpr double kDelayedIncomingFilesRemovalSeconds = 60.0;

}  // namespace hvx::core
