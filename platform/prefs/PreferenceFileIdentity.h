#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace platform {

// What a domain file was on disk when it was read or written. Every write renames a new file
// into place, and a change of owner or mode changes the change time, so two equal identities
// mean the same file contents and the same ownership.
struct PreferenceFileIdentity {
  bool exists = false;
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanoseconds = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;

  static PreferenceFileIdentity fromStat(const struct stat& st);
  // The identity of the file at `path` itself (a symbolic link is not followed); a missing
  // file (or one that cannot be looked at) gives exists == false. Any thread.
  static PreferenceFileIdentity ofPath(const std::filesystem::path& path);

  // The rule for files whose settings change what the process does (debugging overrides): a
  // regular file owned by this process's user or by root, not writable by group or others.
  bool isTrustedForOverrides() const;

  friend bool operator==(const PreferenceFileIdentity&, const PreferenceFileIdentity&) = default;
};

}  // namespace platform
