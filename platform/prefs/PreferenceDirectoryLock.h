#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

namespace platform {

// An exclusive lock on the preference directory, shared by every process that writes the same
// root (the daemon, hvxctl, a test), so that a read-modify-write of a domain file never loses
// another process's write. The lock is taken on a descriptor of the directory opened for this
// lock alone (flock locks belong to the open file), which also serves to fsync the directory
// after a rename. Threads of one process must not take two at once (the second would wait for
// ever); PreferenceStore serialises its writers first.
class PreferenceDirectoryLock {
 public:
  // Blocks until the lock is held. None, with a reason, when the directory cannot be opened
  // or locked. Any thread.
  static std::optional<PreferenceDirectoryLock> acquire(const std::filesystem::path& directory, std::string* error);

  PreferenceDirectoryLock(PreferenceDirectoryLock&&) noexcept = default;
  PreferenceDirectoryLock& operator=(PreferenceDirectoryLock&&) noexcept = default;
  ~PreferenceDirectoryLock() = default;  // closing the descriptor releases the lock

  // The locked directory's descriptor, for *at() calls and fsync.
  int directoryFd() const { return fd_.get(); }

 private:
  explicit PreferenceDirectoryLock(hvx::UniqueFd fd) : fd_(std::move(fd)) {}
  hvx::UniqueFd fd_;
};

}  // namespace platform
