/*
 * Opens the directory, waits for an exclusive flock on that descriptor and hands the descriptor to
 * the returned object, which keeps the lock for as long as it lives.
 */
#include "platform/prefs/PreferenceDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<PreferenceDirectoryLock> PreferenceDirectoryLock::acquire(const std::filesystem::path& directory,
                                                                        std::string* error) {
  hvx::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (error) *error = directory.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  int result;
  // A signal can end the blocking flock with EINTR before the lock is granted, so the wait starts
  // again; another error is reported.
  do {
    result = ::flock(fd.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (error) *error = "cannot lock " + directory.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return PreferenceDirectoryLock(std::move(fd));
}

}  // namespace platform
