/*
 * Clears the incoming-files directory by renaming it out of the way, so the slow removal can run
 * later on another queue. Each of the two directories is opened through its parent and checked for
 * kind, owner and mode before use, and later steps work on those descriptors rather than on full
 * paths. Control goes from preparing the to-be-deleted directory, to the rename or its fallback,
 * to removing or scheduling the removal, and last to making the incoming directory again. The
 * delayed removal shares no state with the first pass: it gets only a path and repeats the checks.
 */
#include "HVXAgent/core/IncomingFilesCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/paths/PrivateDirectories.h"
#include "platform/paths/RootDirectory.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

namespace {

namespace fs = std::filesystem;

constexpr hvx::LogHandle kCleanupLog = OSLogHandleForTransportCategory("HVXDaemon");
// Incoming transfers are shallow; a deeper tree is left rather than holding a descriptor per level.
constexpr int kMaxRemovalDepth = 64;

// "dir/" names what a link at "dir" points to; the directory itself is wanted.
fs::path withoutTrailingSeparator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // "/a/b/" has an empty last name, so it becomes "/a/b"; "/" has no relative part, so the loop
  // stops there instead of spinning.
  return path;
}

// One of the two directories, opened through its parent without following a link at its name.
struct OwnDirectory {
  // Stays open with the result so the caller can rename or remove the directory by name in this
  // same parent.
  hvx::UniqueFd parent;
  std::string name;
  hvx::UniqueFd fd;     // the directory, when it is usable
  bool missing = false;  // nothing at the name (and not asked to make it)
  std::string refusal;   // why not usable, for the log: "is a symbolic link", ...
};

// Only words the refusal. The error of the failed open comes in as a value because fstatat may
// overwrite errno, and it is used when the name turns out to be a directory or cannot be examined.
std::string describeNonDirectory(int parent, const std::string& name, int openError) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
  }
  return std::string("cannot be opened: ") + std::strerror(openError);
}

OwnDirectory openOwnDirectory(const fs::path& path, bool create) {
  OwnDirectory dir;
  dir.name = path.filename().string();
  std::string error;
  // Makes only the levels above the directory; the last one is made below with mkdirat, inside the
  // opened parent.
  if (create && !platform::makePrivateDirectories(path.parent_path(), &error)) {
    dir.refusal = "cannot be made: " + error;
    return dir;
  }
  // O_NOFOLLOW is absent here, so links higher up in the path are followed; only the last name is
  // held to the no-link rule.
  dir.parent.reset(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.parent) {
    // An absent parent counts as an absent directory, so the caller goes on to make both.
    dir.missing = errno == ENOENT;
    dir.refusal = std::string("cannot be reached: ") + std::strerror(errno);
    return dir;
  }
  const auto openAtName = [&] {
    return hvx::UniqueFd(::openat(dir.parent.get(), dir.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  dir.fd = openAtName();
  if (!dir.fd && errno == ENOENT) {
    if (!create) {
      dir.missing = true;
      return dir;
    }
    // EEXIST means something took the name since the first open. That is no failure yet: the
    // second open decides whether it is a usable directory.
    if (::mkdirat(dir.parent.get(), dir.name.c_str(), 0700) != 0 && errno != EEXIST) {
      dir.refusal = std::string("cannot be made: ") + std::strerror(errno);
      return dir;
    }
    dir.fd = openAtName();
  }
  if (!dir.fd) {
    dir.refusal = describeNonDirectory(dir.parent.get(), dir.name, errno);
    return dir;
  }
  // Owner and mode are read from the open descriptor, not the name, so they describe the very
  // directory that later calls use. The fchmod also restores 0700 when the umask took bits away
  // from mkdirat.
  struct stat info {};
  if (::fstat(dir.fd.get(), &info) != 0) {
    dir.refusal = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (info.st_uid != ::geteuid()) {
    dir.refusal = "is owned by uid " + std::to_string(info.st_uid) + ", not by the daemon's uid " +
                  std::to_string(::geteuid());
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.fd.get(), 0700) != 0) {
    dir.refusal = std::string("cannot be made private: ") + std::strerror(errno);
  }
  // A refused directory never keeps its descriptor, so callers need to test only fd.
  if (!dir.refusal.empty()) dir.fd.reset();
  return dir;
}

// Collects all the names and closes the listing before returning, so the caller can remove entries
// without changing a directory that is still being read.
std::vector<std::string> entryNames(int directoryFd, std::string* error) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given.
  const int copy = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  // The duplicate shares its read position with directoryFd, hence the rewind before reading.
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!listing) {
    *error = std::string("cannot list a directory: ") + std::strerror(errno);
    // When fdopendir fails, the duplicate still belongs to this function and must be closed here.
    if (copy >= 0) ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything inside the directory open as `directoryFd`. Each entry is looked at and
// removed by its name in the directory it was found in, and subdirectories are opened without
// following links, so a link anywhere (or one swapped in meanwhile) is removed, never followed.
// False, with the first reason, when anything stayed.
bool removeEntries(int directoryFd, int depth, std::string* error) {
  // The top directory has depth 0, so directories down to depth 64 are emptied and one at depth 65
  // is refused, which also keeps its ancestors in place.
  if (depth > kMaxRemovalDepth) {
    *error = "nested deeper than " + std::to_string(kMaxRemovalDepth) + " directories";
    return false;
  }
  std::string listError;
  const std::vector<std::string> names = entryNames(directoryFd, &listError);
  // After a failed listing the names are empty, so the loop does nothing and the listing error is
  // returned.
  bool removedAll = listError.empty();
  if (!removedAll) *error = listError;
  const auto fail = [&](const std::string& name, const char* what) {
    if (removedAll) *error = what + name + ": " + std::strerror(errno);
    removedAll = false;
  };
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already in the wanted state, so ENOENT is not
      // a failure here or at the removals below.
      if (errno != ENOENT) fail(name, "cannot examine ");
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      hvx::UniqueFd child(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        fail(name, "cannot open ");
        continue;
      }
      std::string childError;
      if (!removeEntries(child.get(), depth + 1, &childError)) {
        if (removedAll) *error = childError;
        removedAll = false;
        // A directory that still has content cannot be removed, so its own removal is skipped
        // while its siblings are still handled.
        continue;
      }
      if (::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(name, "cannot remove ");
    } else if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      fail(name, "cannot remove ");
    }
  }
  return removedAll;
}

// Removes the to-be-deleted directory and everything in it, checking it again first: what is at
// its name now may not be what was there at start.
void removeToBeDeleted(const fs::path& toBeDeleted) {
  const double start = platform::Clock::monotonicNow();
  OwnDirectory dir = openOwnDirectory(toBeDeleted, false);
  if (dir.missing) return;
  if (!dir.fd) {
    QLWarn("Not removing to-be-deleted directory %@: it %@", toBeDeleted.string(), dir.refusal);
    return;
  }
  std::string error;
  if (!removeEntries(dir.fd.get(), 0, &error)) {
    // What stays is met again by the next run, since each run takes the whole directory and not
    // just the latest move.
    QLWarn("Could not remove everything in to-be-deleted directory %@: %@", toBeDeleted.string(), error);
  } else if (::unlinkat(dir.parent.get(), dir.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    QLWarn("Could not remove to-be-deleted directory %@: %@", toBeDeleted.string(), std::string(std::strerror(errno)));
  }
  QLLog("Delayed background file removal took %0.6lf seconds", platform::Clock::monotonicNow() - start);
}

}  // namespace

void cleanupIncomingFilesDirectory(const fs::path& incomingFiles, const fs::path& toBeDeleted,
                                   ToBeDeletedRemoval removal) {
  const double start = platform::Clock::monotonicNow();
  const fs::path incomingPath = withoutTrailingSeparator(incomingFiles);
  const fs::path toBeDeletedPath = withoutTrailingSeparator(toBeDeleted);

  // Opened first because the rename below needs its descriptor as the target.
  const OwnDirectory aside = openOwnDirectory(toBeDeletedPath, true);
  if (!aside.fd) QLWarn("Refusing to-be-deleted directory %@: it %@", toBeDeletedPath.string(), aside.refusal);

  OwnDirectory incoming = openOwnDirectory(incomingPath, false);
  bool remake = incoming.missing;
  if (incoming.fd) {
    // Starts as the reason for a refused target; only a successful rename empties it, so any text
    // left here selects the fallback.
    std::string moveError = "the to-be-deleted directory is refused";
    if (aside.fd) {
      // A fresh name for each move keeps it from colliding with directories left by earlier runs.
      const std::string guid = StringGUID();
      // Moves the whole tree in one step without copying. It fails across file systems, which
      // leads to the fallback.
      if (::renameat(incoming.parent.get(), incoming.name.c_str(), aside.fd.get(), guid.c_str()) == 0) {
        moveError.clear();
        remake = true;
      } else {
        moveError = std::strerror(errno);
      }
    }
    if (!moveError.empty()) {
      QLWarn("Failed to move incoming files to to-be-deleted directory %@ error %@ -- delete anyway",
             toBeDeletedPath.string(), moveError);
      const double removalStart = platform::Clock::monotonicNow();
      std::string error;
      // Empties the directory on the calling queue but keeps the directory itself, so remake stays
      // false.
      if (!removeEntries(incoming.fd.get(), 0, &error)) {
        QLWarn("Could not remove every incoming file in %@: %@", incomingPath.string(), error);
      }
      QLLog(kCleanupLog, "Last resort file removal took %0.6lf seconds", platform::Clock::monotonicNow() - removalStart);
    }
  } else if (!incoming.missing) {
    QLWarn("Refusing incoming files directory %@: it %@", incomingPath.string(), incoming.refusal);
  }

  // Runs even when nothing was moved this time, to remove what earlier runs left.
  if (aside.fd) {
    if (removal == ToBeDeletedRemoval::now) {
      removeToBeDeleted(toBeDeletedPath);
    } else {
      // The path is captured by value because the locals are gone when the delay ends.
      platform::Queue::global(platform::QualityOfService::Background)
          .after(kDelayedIncomingFilesRemovalSeconds, [toBeDeletedPath] { removeToBeDeleted(toBeDeletedPath); });
    }
  }

  if (remake) {
    const OwnDirectory made = openOwnDirectory(incomingPath, true);
    if (!made.fd) QLWarn("Failed to create incoming files directory %@ error %@", incomingPath.string(), made.refusal);
  }

  // Covers the removal too when it ran at once, but not a delayed one, which logs its own time.
  QLLog("HVX incoming files directory cleanup-on-init took %0.6lf seconds", platform::Clock::monotonicNow() - start);
}

void cleanupDaemonIncomingFilesDirectory(ToBeDeletedRemoval removal) {
  cleanupIncomingFilesDirectory(HVXSocketPairResourceTransferReceiver::incomingFilePath(),
                                platform::RootDirectory::library() / "delete", removal);
}

}  // namespace hvx::core
